import { isJsonObject, type NetworkState } from './types';

/**
 * The network snapshot stored with an outage. An empty text gives an empty
 * record; a text that does not parse gives an empty record and a console line.
 */
export function parseNetworkState(text: string): NetworkState {
  if (text.trim() === '') return {};
  try {
    const value: unknown = JSON.parse(text);
    if (isJsonObject(value)) return value;
  } catch {
    // Reported below.
  }
  console.error('Failed to parse event network state.');
  return {};
}

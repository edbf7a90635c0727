// Checks of the settings form.

export const MIN_MONITOR_INTERVAL = 2;

/** An absolute http or https URL with a host, after trimming spaces. */
export function isValidProbeUrl(text: string): boolean {
  const trimmed = text.trim();
  if (trimmed === '') return false;
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return false;
  }
  return (url.protocol === 'http:' || url.protocol === 'https:') && url.hostname !== '';
}

/** The interval in seconds when the text is a whole number of at least the minimum, else null. */
export function parseMonitorInterval(text: string): number | null {
  const trimmed = text.trim();
  if (trimmed === '') return null;
  const value = Number(trimmed);
  if (!Number.isInteger(value) || value < MIN_MONITOR_INTERVAL) return null;
  return value;
}

// Checks of the settings form.

import { probeUrlFault } from './probeUrl';

export const MIN_MONITOR_INTERVAL = 2;
// The longest the program takes (an unsigned 16-bit number of seconds).
export const MAX_MONITOR_INTERVAL = 65535;

/** A URL the program can probe, after trimming spaces (see probeUrl.ts). */
export function isValidProbeUrl(text: string): boolean {
  return probeUrlFault(text.trim()) === null;
}

/** The interval in seconds when the text is a whole number from the minimum to the maximum, else null. */
export function parseMonitorInterval(text: string): number | null {
  const trimmed = text.trim();
  if (trimmed === '') return null;
  const value = Number(trimmed);
  if (!Number.isInteger(value) || value < MIN_MONITOR_INTERVAL || value > MAX_MONITOR_INTERVAL) return null;
  return value;
}

// The longest wait before an outage is notified, in seconds (a day).
export const MAX_NOTIFY_MIN_SEC = 86400;

/** The notification delay in seconds when the text is a whole number from 0 to the maximum, else null. */
export function parseNotifyMinSec(text: string): number | null {
  const trimmed = text.trim();
  if (trimmed === '') return null;
  const value = Number(trimmed);
  if (!Number.isInteger(value) || value < 0 || value > MAX_NOTIFY_MIN_SEC) return null;
  return value;
}

// Calendar days and their display in a date locale.
import type { Zone } from './zone';

/** A local calendar day as "YYYY-MM-DD". */
export function dateKey(date: Date): string {
  const y = String(date.getFullYear()).padStart(4, '0');
  const m = String(date.getMonth() + 1).padStart(2, '0');
  const d = String(date.getDate()).padStart(2, '0');
  return `${y}-${m}-${d}`;
}

/** Local midnight of a "YYYY-MM-DD" day, or null when the text is no such day. */
export function parseDateKey(key: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(key);
  if (!m) return null;
  const date = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return dateKey(date) === key ? date : null;
}

export function startOfDay(date: Date): Date {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate());
}

export function sameDay(a: Date, b: Date): boolean {
  return dateKey(a) === dateKey(b);
}

function format(locale: string, options: Intl.DateTimeFormatOptions, date: Date): string {
  try {
    return new Intl.DateTimeFormat(locale, options).format(date);
  } catch {
    return new Intl.DateTimeFormat('en-US', options).format(date);
  }
}

// A calendar day (local midnight) is written without a zone; an instant is
// written in the zone whose days the program counts (undefined: the browser's).

/** Numeric year, short month name, numeric day: "Mar 5, 2025" / "5. März 2025". */
export function formatShortDate(date: Date, locale: string, zone?: Zone): string {
  return format(locale, { year: 'numeric', month: 'short', day: 'numeric', timeZone: zone }, date);
}

/** Numeric hour and two-digit minute of an instant: "9:05 AM" / "09:05". */
export function formatTime(date: Date, locale: string, zone?: Zone): string {
  return format(locale, { hour: 'numeric', minute: '2-digit', timeZone: zone }, date);
}

/** The locale's default date form: "3/5/2025" / "5.3.2025". */
export function formatDefaultDate(date: Date, locale: string, zone?: Zone): string {
  return format(locale, { timeZone: zone }, date);
}

/**
 * A calendar day given as a UTC timestamp (the heat map's cells), written
 * with numeric year, long month name and numeric day.
 */
export function formatCalendarDayLong(utcTimestamp: number, locale: string): string {
  return format(locale, { year: 'numeric', month: 'long', day: 'numeric', timeZone: 'UTC' }, new Date(utcTimestamp));
}

/** The instant of a Unix-seconds value. */
export function fromUnix(seconds: number): Date {
  return new Date(seconds * 1000);
}

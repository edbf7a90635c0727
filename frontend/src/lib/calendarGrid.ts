// The calendar's days as a grid for the keyboard and for screen readers:
// one row per week, one column per weekday from the locale's week start.
// Days are calendar days written as midnight UTC, as the heat map's cells
// carry them.

const DAY_MS = 86_400_000;

/** Midnight UTC of the first day of the month `offset` months after the month of `day`. */
export function monthStartUtc(day: number, offset = 0): number {
  const d = new Date(day);
  return Date.UTC(d.getUTCFullYear(), d.getUTCMonth() + offset, 1);
}

/** The last day of the month of `day`. */
export function monthEndUtc(day: number): number {
  return monthStartUtc(day, 1) - DAY_MS;
}

/** The column of `day` in a week that starts on `weekStart` (0 = Sunday). */
export function weekColumn(day: number, weekStart: number): number {
  return (new Date(day).getUTCDay() - weekStart + 7) % 7;
}

/**
 * The weeks from the week of `first` to the week of `last`, each seven days
 * from the week start; days outside first…last are null.
 */
export function gridWeeks(first: number, last: number, weekStart: number): (number | null)[][] {
  const weeks: (number | null)[][] = [];
  let day = first - weekColumn(first, weekStart) * DAY_MS;
  while (day <= last) {
    const week: (number | null)[] = [];
    for (let i = 0; i < 7; i++, day = addDays(day, 1)) week.push(day >= first && day <= last ? day : null);
    weeks.push(week);
  }
  return weeks;
}

/** `day` moved by `n` calendar days (UTC days are always 24 hours long). */
export function addDays(day: number, n: number): number {
  return day + n * DAY_MS;
}

/** The same day of the month `n` months on, or that month's last day when it is shorter. */
export function addMonths(day: number, n: number): number {
  const d = new Date(day);
  const start = Date.UTC(d.getUTCFullYear(), d.getUTCMonth() + n, 1);
  return Math.min(addDays(start, d.getUTCDate() - 1), monthEndUtc(start));
}

/**
 * The day a key moves to from `day`: the arrows by a day or a week, Home and
 * End to the week's first and last day, Page Up and Page Down by a month.
 * Null for any other key.
 */
export function dayAfterKey(day: number, key: string, weekStart: number): number | null {
  switch (key) {
    case 'ArrowLeft':
      return addDays(day, -1);
    case 'ArrowRight':
      return addDays(day, 1);
    case 'ArrowUp':
      return addDays(day, -7);
    case 'ArrowDown':
      return addDays(day, 7);
    case 'Home':
      return addDays(day, -weekColumn(day, weekStart));
    case 'End':
      return addDays(day, 6 - weekColumn(day, weekStart));
    case 'PageUp':
      return addMonths(day, -1);
    case 'PageDown':
      return addMonths(day, 1);
    default:
      return null;
  }
}

/** The locale's names of the seven weekdays from `weekStart`. */
export function weekdayNames(locale: string, weekStart: number, width: 'short' | 'long'): string[] {
  let format: Intl.DateTimeFormat;
  try {
    format = new Intl.DateTimeFormat(locale, { weekday: width, timeZone: 'UTC' });
  } catch {
    format = new Intl.DateTimeFormat('en-US', { weekday: width, timeZone: 'UTC' });
  }
  // 4 January 1970 was a Sunday.
  return Array.from({ length: 7 }, (_, i) => format.format(new Date(Date.UTC(1970, 0, 4 + ((weekStart + i) % 7)))));
}

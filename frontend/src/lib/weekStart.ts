// The first day of the week of a date locale, 0 = Sunday … 6 = Saturday.

interface WeekInfo {
  firstDay?: number; // 1 = Monday … 7 = Sunday
}
interface LocaleWithWeekInfo {
  getWeekInfo?: () => WeekInfo;
  weekInfo?: WeekInfo;
}

/** Intl's week information, when the browser offers it. */
export function intlFirstDay(locale: string): number | null {
  try {
    const loc = new Intl.Locale(locale) as Intl.Locale & LocaleWithWeekInfo;
    const info = typeof loc.getWeekInfo === 'function' ? loc.getWeekInfo() : loc.weekInfo;
    const first = info?.firstDay;
    if (typeof first === 'number' && Number.isInteger(first)) return first % 7;
  } catch {
    // An unknown or malformed tag: fall through to the next source.
  }
  return null;
}

/**
 * The week start from Intl, else from the date library's locale data
 * (its `weekStart`, absent meaning Sunday), else Sunday.
 */
export function weekStartOf(locale: string, dateLibWeekStart?: () => number | undefined): number {
  const fromIntl = intlFirstDay(locale);
  if (fromIntl !== null) return fromIntl;
  try {
    const fromLib = dateLibWeekStart?.();
    if (typeof fromLib === 'number' && Number.isInteger(fromLib)) return ((fromLib % 7) + 7) % 7;
  } catch {
    // The locale data could not be read.
  }
  return 0;
}

/** The "firstweekday" parameter of /stats. */
export function firstWeekdayParam(weekStart: number): 'sun' | 'mon' {
  return weekStart === 0 ? 'sun' : 'mon';
}

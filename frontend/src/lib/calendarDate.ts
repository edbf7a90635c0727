// The calendar heat map turns every timestamp it handles into a date of its
// date library, thousands of times per drawing: once per day of data, once
// per cell and once per label. Its own conversion goes through the library's
// time-zone plugin, which formats and parses a local time string on each
// call; for a year of cells and three years of data that alone takes most of
// a second.
//
// That conversion, `dayjs(d).tz(zone).utcOffset(0)`, ends in UTC whatever the
// zone: the same instant as a plain UTC date, with no zone attached. The
// calendar carries its own copy of the date library, so the direct
// conversion builds the date with that copy's class, taken from a date the
// calendar made itself.

interface LibraryDate {
  locale(preset: unknown): LibraryDate;
}
type LibraryDateClass = new (config: { date: unknown; utc: boolean }) => LibraryDate;

interface DateHelperLike {
  locale: unknown;
  date: (d?: unknown) => LibraryDate;
}

function isLibraryDate(d: unknown, Class: LibraryDateClass): d is LibraryDate {
  return d instanceof Class || (typeof d === 'object' && d !== null && '$isDayjsObject' in d);
}

/**
 * Gives a calendar the direct conversion. Leaves a calendar alone whose
 * helper does not look as expected.
 */
export function speedUpCalendarDates(calendar: object): void {
  const helper = (calendar as { dateHelper?: Partial<DateHelperLike> }).dateHelper;
  if (!helper || typeof helper.date !== 'function') return;
  const sample: unknown = helper.date(0);
  const Class = (sample as { constructor?: unknown } | null)?.constructor;
  if (typeof Class !== 'function' || !isLibraryDate(sample, Class as LibraryDateClass)) return;
  const DateClass = Class as LibraryDateClass;
  helper.date = function (this: DateHelperLike, d: unknown = new Date()) {
    if (isLibraryDate(d, DateClass)) return d;
    return new DateClass({ date: d, utc: true }).locale(this.locale);
  };
}

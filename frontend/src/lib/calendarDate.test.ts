import { describe, expect, it } from 'vitest';
import CalHeatmap from 'cal-heatmap';
import de from 'dayjs/locale/de';
import { speedUpCalendarDates } from './calendarDate';

interface LibDate {
  valueOf(): number;
  format(f: string): string;
  startOf(u: string): LibDate;
  endOf(u: string): LibDate;
  add(n: number, u: string): LibDate;
}
interface Helper {
  timezone: string;
  locale: unknown;
  date(d?: unknown): LibDate;
}

// The calendar's helper with its own conversion, and one with the direct one.
function helpers(locale: string) {
  const original = (new CalHeatmap() as unknown as { dateHelper: Helper }).dateHelper;
  const patchedCalendar = new CalHeatmap() as unknown as { dateHelper: Helper };
  for (const h of [original, patchedCalendar.dateHelper]) {
    h.timezone = 'UTC';
    h.locale = locale;
  }
  speedUpCalendarDates(patchedCalendar);
  return { original, fast: patchedCalendar.dateHelper };
}

describe('speedUpCalendarDates', () => {
  // The tests run in a zone with daylight saving: midnights, the leap day,
  // odd milliseconds, and the hours around both changes of the clock.
  const instants = [
    Date.UTC(2024, 2, 31, 0, 59, 59, 999),
    Date.UTC(2024, 9, 27, 0, 30),
    Date.UTC(2024, 1, 29),
    Date.UTC(2023, 11, 31, 23, 59, 59, 1),
    Date.UTC(2026, 0, 1),
    1,
  ];
  // The first hour of summer time and the repeated hour in autumn: there
  // the calendar's own conversion misses by an hour; the direct one keeps
  // the instant.
  const switchHours = [Date.UTC(2024, 2, 31, 1, 0, 0, 0), Date.UTC(2024, 9, 27, 1, 30)];
  const format = 'YYYY-MM-DD HH:mm:ss.SSS Z d MMMM';
  const iso = 'YYYY-MM-DD[T]HH:mm:ss.SSS[Z]';
  const { original, fast } = helpers('en');

  it('replaces the conversion', () => {
    // eslint-disable-next-line @typescript-eslint/unbound-method -- compares the functions, calls neither
    expect(fast.date).not.toBe(original.date);
  });

  it.each([...instants, ...switchHours])('keeps the instant %d in UTC', (t) => {
    for (const input of [t, new Date(t)]) {
      const a = fast.date(input);
      expect(a.valueOf()).toBe(t);
      expect(a.format(iso)).toBe(new Date(t).toISOString());
      // A date of the library passes through.
      expect(fast.date(a)).toBe(a);
    }
  });

  it.each(instants)('gives the calendar the dates of its own conversion for %d', (t) => {
    for (const input of [t, new Date(t)]) {
      const a = fast.date(input);
      const b = original.date(input);
      expect(a.valueOf()).toBe(b.valueOf());
      expect(a.format(format)).toBe(b.format(format));
      for (const unit of ['day', 'week', 'month', 'year']) {
        expect(a.startOf(unit).valueOf()).toBe(b.startOf(unit).valueOf());
        expect(a.endOf(unit).valueOf()).toBe(b.endOf(unit).valueOf());
      }
      expect(a.add(1, 'month').format(format)).toBe(b.add(1, 'month').format(format));
    }
  });

  it("names days and months in the calendar's locale", () => {
    // As the heat map passes it: the date library's locale under a name of its own.
    const { original: o, fast: f } = helpers('en');
    for (const h of [o, f]) h.locale = { ...de, name: 'pv-de', weekStart: 1 };
    const t = Date.UTC(2024, 4, 1);
    expect(f.date(t).format('dddd D. MMMM')).toBe('Mittwoch 1. Mai');
    expect(o.date(t).format('dddd D. MMMM')).toBe('Mittwoch 1. Mai');
    expect(f.date(t).startOf('week').valueOf()).toBe(o.date(t).startOf('week').valueOf());
  });

  it('leaves an unexpected calendar alone', () => {
    const other = { dateHelper: {} };
    speedUpCalendarDates(other);
    expect(other).toEqual({ dateHelper: {} });
  });
});

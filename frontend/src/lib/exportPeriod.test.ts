import { describe, expect, it } from 'vitest';
import { last30DaysPeriod, monthPeriod, rangePeriod, reportHref } from './exportPeriod';

const utcSeconds = (iso: string) => Date.parse(iso) / 1000;
const span = (start: string, end: string) => ({ start: utcSeconds(start), end: utcSeconds(end) });

// The test run's zone is Europe/Berlin (see vite.config.ts).
describe('report periods', () => {
  it.each([
    // a winter month: 31 days of +01:00
    [[2025, 0, 15, 12], span('2024-12-31T23:00:00Z', '2025-01-31T22:59:59Z')],
    // clocks go forward on the 30th: the month starts at +01:00, ends at +02:00
    [[2025, 2, 31, 23, 59], span('2025-02-28T23:00:00Z', '2025-03-31T21:59:59Z')],
    // clocks go back on the 26th: starts at +02:00, ends at +01:00
    [[2025, 9, 1, 0, 0], span('2025-09-30T22:00:00Z', '2025-10-31T22:59:59Z')],
    // a leap February
    [[2024, 1, 29], span('2024-01-31T23:00:00Z', '2024-02-29T22:59:59Z')],
    // December, into the next year's first second
    [[2026, 11, 17, 19], span('2026-11-30T23:00:00Z', '2026-12-31T22:59:59Z')],
  ])('the month of %j', (parts, want) => {
    const [y, m, d, h = 0, min = 0] = parts as [number, number, number, number?, number?];
    expect(monthPeriod(new Date(y, m, d, h, min), undefined)).toEqual(want);
  });

  it.each([
    // 30 days, the first of them in summer time, today in winter time
    [[2025, 10, 10, 8], span('2025-10-11T22:00:00Z', '2025-11-10T22:59:59Z')],
    // across the change to summer time
    [[2025, 3, 15, 23, 30], span('2025-03-16T23:00:00Z', '2025-04-15T21:59:59Z')],
    // across a year's end
    [[2025, 0, 5, 0, 0], span('2024-12-06T23:00:00Z', '2025-01-05T22:59:59Z')],
  ])('the last 30 days up to %j', (parts, want) => {
    const [y, m, d, h = 0, min = 0] = parts as [number, number, number, number?, number?];
    const period = last30DaysPeriod(new Date(y, m, d, h, min), undefined);
    expect(period).toEqual(want);
  });

  it('a chosen range: its days in order, one day when it has only its start, none without a start', () => {
    const a = new Date(2025, 2, 29, 14);
    const b = new Date(2025, 2, 31, 9);
    const want = span('2025-03-28T23:00:00Z', '2025-03-31T21:59:59Z');
    expect(rangePeriod(a, b, undefined)).toEqual(want);
    expect(rangePeriod(b, a, undefined)).toEqual(want);
    expect(rangePeriod(b, undefined, undefined)).toEqual(span('2025-03-30T22:00:00Z', '2025-03-31T21:59:59Z'));
    expect(rangePeriod(undefined, b, undefined)).toBeNull();
  });

  it("covers the days of the program's zone", () => {
    // Kathmandu is 5:45 ahead of UTC all year.
    expect(monthPeriod(new Date(2026, 10, 20), 'Asia/Kathmandu')).toEqual(
      span('2026-10-31T18:15:00Z', '2026-11-30T18:14:59Z'),
    );
    expect(last30DaysPeriod(new Date(2026, 10, 30), 'Asia/Kathmandu')).toEqual(
      span('2026-10-31T18:15:00Z', '2026-11-30T18:14:59Z'),
    );
  });

  it('addresses a report with start and end, everything without a query', () => {
    expect(reportHref('/pdf', { start: 10, end: 20 })).toBe('/pdf?start=10&end=20');
    expect(reportHref('/csv', null)).toBe('/csv');
  });
});

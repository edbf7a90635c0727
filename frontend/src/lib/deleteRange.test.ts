import { describe, expect, it } from 'vitest';
import { deletePeriod, deleteQuery } from './deleteRange';

const utcSeconds = (iso: string) => Date.parse(iso) / 1000;

// The test run's zone is Europe/Berlin (see vite.config.ts).
describe('deletePeriod', () => {
  it('runs in the Berlin zone', () => {
    expect(new Date(2025, 0, 15).getTimezoneOffset()).toBe(-60);
    expect(new Date(2025, 6, 15).getTimezoneOffset()).toBe(-120);
  });

  it.each([
    // one day in winter time
    [[2025, 2, 5], [2025, 2, 5], '2025-03-04T23:00:00Z', '2025-03-05T22:59:59Z'],
    // the day clocks go forward has 23 hours
    [[2025, 2, 30], [2025, 2, 30], '2025-03-29T23:00:00Z', '2025-03-30T21:59:59Z'],
    // the day clocks go back has 25 hours
    [[2025, 9, 26], [2025, 9, 26], '2025-10-25T22:00:00Z', '2025-10-26T22:59:59Z'],
    // a range over a year's end
    [[2024, 11, 30], [2025, 0, 2], '2024-12-29T23:00:00Z', '2025-01-02T22:59:59Z'],
  ])('from %j to %j covers local midnight to 23:59:59', (first, last, start, end) => {
    const [y1, m1, d1] = first as [number, number, number];
    const [y2, m2, d2] = last as [number, number, number];
    // A time of day in the inputs does not matter.
    const period = deletePeriod(new Date(y1, m1, d1, 15, 30), new Date(y2, m2, d2, 1, 2, 3), undefined);
    expect(period).toEqual({ start: utcSeconds(start), end: utcSeconds(end) });
  });

  it("covers the days of the program's zone, not the browser's", () => {
    // New York's day of 23 hours, while the browser is in Berlin.
    expect(deletePeriod(new Date(2025, 2, 9), new Date(2025, 2, 9), 'America/New_York')).toEqual({
      start: utcSeconds('2025-03-09T05:00:00Z'),
      end: utcSeconds('2025-03-10T03:59:59Z'),
    });
  });

  it('sends the period as start and end parameters', () => {
    expect(deleteQuery({ start: 1741129200, end: 1741215599 })).toBe('/outages?start=1741129200&end=1741215599');
  });
});

import { describe, expect, it } from 'vitest';
import { addMonths, dayAfterKey, gridWeeks, monthEndUtc, monthStartUtc, weekdayNames } from './calendarGrid';

const day = (y: number, m: number, d: number) => Date.UTC(y, m - 1, d);

describe('gridWeeks', () => {
  it('lays the days out in weeks from the week start, blank outside the range', () => {
    // March 2025 begins on a Saturday and ends on a Monday.
    const sunday = gridWeeks(day(2025, 3, 1), day(2025, 3, 31), 0);
    expect(sunday).toHaveLength(6);
    expect(sunday[0]).toEqual([null, null, null, null, null, null, day(2025, 3, 1)]);
    expect(sunday[5]).toEqual([day(2025, 3, 30), day(2025, 3, 31), null, null, null, null, null]);
    const monday = gridWeeks(day(2025, 3, 1), day(2025, 3, 31), 1);
    expect(monday).toHaveLength(6);
    expect(monday[0]![5]).toBe(day(2025, 3, 1));
    expect(monday[5]).toEqual([day(2025, 3, 31), null, null, null, null, null, null]);
    expect(monday.flat().filter((d) => d !== null)).toHaveLength(31);
  });
});

describe('dayAfterKey', () => {
  const wed = day(2025, 3, 5);
  it.each([
    ['ArrowLeft', 0, day(2025, 3, 4)],
    ['ArrowRight', 0, day(2025, 3, 6)],
    ['ArrowUp', 0, day(2025, 2, 26)],
    ['ArrowDown', 0, day(2025, 3, 12)],
    ['Home', 0, day(2025, 3, 2)],
    ['End', 0, day(2025, 3, 8)],
    ['Home', 1, day(2025, 3, 3)],
    ['End', 1, day(2025, 3, 9)],
    ['PageUp', 0, day(2025, 2, 5)],
    ['PageDown', 0, day(2025, 4, 5)],
    ['Tab', 0, null],
  ])('%s (week from %i) moves to %j', (key, weekStart, expected) => {
    expect(dayAfterKey(wed, key, weekStart)).toBe(expected);
  });

  it('moves across the change to summer time by whole days', () => {
    expect(dayAfterKey(day(2025, 3, 30), 'ArrowRight', 1)).toBe(day(2025, 3, 31));
  });
});

describe('months', () => {
  it('keep the day of the month, or take the last day of a shorter one', () => {
    expect(addMonths(day(2025, 1, 31), 1)).toBe(day(2025, 2, 28));
    expect(addMonths(day(2024, 3, 31), -1)).toBe(day(2024, 2, 29));
    expect(addMonths(day(2025, 1, 15), -2)).toBe(day(2024, 11, 15));
    expect(monthStartUtc(day(2025, 1, 15), -11)).toBe(day(2024, 2, 1));
    expect(monthEndUtc(day(2024, 2, 10))).toBe(day(2024, 2, 29));
  });
});

describe('weekdayNames', () => {
  it('names the week from its start in the locale', () => {
    expect(weekdayNames('en-US', 0, 'short')).toEqual(['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat']);
    expect(weekdayNames('de-DE', 1, 'long')[0]).toBe('Montag');
    expect(weekdayNames('de-DE', 1, 'long')[6]).toBe('Sonntag');
  });
});

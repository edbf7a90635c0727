// The unit tests run with the browser's zone in Europe/Berlin (vite.config.ts).
import { describe, expect, it } from 'vitest';
import { dateKey } from './dates';
import { dayOf, instantAt, today, usableZone } from './zone';

const iso = (d: Date) => d.toISOString();

describe('zone', () => {
  it('takes only zone names this browser knows', () => {
    expect(usableZone('Pacific/Kiritimati')).toBe('Pacific/Kiritimati');
    expect(usableZone('UTC')).toBe('UTC');
    for (const name of ['', 'Mars/Olympus', 'CET-1CEST,M3.5.0,M10.5.0/3', null, 42, undefined]) {
      expect(usableZone(name)).toBeUndefined();
    }
  });

  it('finds the day an instant falls on in the zone, not in the browser', () => {
    const cases: [string, string | undefined, string][] = [
      // 23:30 UTC is already the next day in Berlin and still the same day in New York.
      ['2026-11-20T23:30:00Z', 'America/New_York', '2026-11-20'],
      ['2026-11-20T23:30:00Z', undefined, '2026-11-21'],
      ['2026-11-20T23:30:00Z', 'Europe/Berlin', '2026-11-21'],
      // Fourteen hours ahead and eleven behind: the day after and the day before.
      ['2026-11-20T10:00:00Z', 'Pacific/Kiritimati', '2026-11-21'],
      ['2026-11-20T10:00:00Z', 'Pacific/Pago_Pago', '2026-11-19'],
      ['2026-12-31T23:59:59Z', 'Asia/Kathmandu', '2027-01-01'],
    ];
    for (const [instant, zone, day] of cases) {
      expect(dateKey(dayOf(new Date(instant), zone)), `${instant} in ${zone}`).toBe(day);
    }
    expect(dateKey(today('Pacific/Kiritimati', new Date('2026-12-17T12:00:00Z')))).toBe('2026-12-18');
  });

  it('turns a wall-clock time of a day into its instant, across changes of the clock', () => {
    const day = (y: number, m: number, d: number) => new Date(y, m - 1, d);
    const cases: [string, Date, string | undefined, number[], string][] = [
      ['plain winter day', day(2026, 1, 15), 'America/New_York', [0], '2026-01-15T05:00:00.000Z'],
      ['end of a day', day(2026, 1, 15), 'America/New_York', [23, 59, 59, 999], '2026-01-16T04:59:59.999Z'],
      ['the browser zone', day(2026, 1, 15), undefined, [0], '2026-01-14T23:00:00.000Z'],
      ['half-hour zone', day(2026, 7, 1), 'Asia/Kolkata', [0], '2026-06-30T18:30:00.000Z'],
      ['far east', day(2026, 7, 1), 'Pacific/Kiritimati', [0], '2026-06-30T10:00:00.000Z'],
      // New York skips 02:00-03:00 on 8 March 2026 and reads 01:00-02:00 twice on 1 November.
      ['a day with 23 hours starts', day(2026, 3, 8), 'America/New_York', [0], '2026-03-08T05:00:00.000Z'],
      ['and ends', day(2026, 3, 8), 'America/New_York', [23, 59, 59, 999], '2026-03-09T03:59:59.999Z'],
      ['a skipped time moves on by the gap', day(2026, 3, 8), 'America/New_York', [2, 30], '2026-03-08T07:30:00.000Z'],
      ['a time read twice: the first', day(2026, 11, 1), 'America/New_York', [1, 30], '2026-11-01T05:30:00.000Z'],
      ['a day with 25 hours ends', day(2026, 11, 1), 'America/New_York', [23, 59, 59], '2026-11-02T04:59:59.000Z'],
      // Santiago moves its clock at midnight: 6 September 2026 starts at 01:00.
      ['a day whose midnight is skipped', day(2026, 9, 6), 'America/Santiago', [0], '2026-09-06T04:00:00.000Z'],
    ];
    for (const [name, d, zone, time, want] of cases) {
      const [h = 0, mi = 0, s = 0, ms = 0] = time;
      expect(iso(instantAt(d, zone, h, mi, s, ms)), name).toBe(want);
    }
  });

  it('gives back the day it started from for every day of a year', () => {
    for (const zone of ['America/Santiago', 'Australia/Lord_Howe', 'Europe/Berlin', 'Asia/Tehran']) {
      for (let i = 0; i < 366; i++) {
        const d = new Date(2026, 0, 1 + i);
        expect(dateKey(dayOf(instantAt(d, zone), zone)), `${dateKey(d)} in ${zone}`).toBe(dateKey(d));
        expect(dateKey(dayOf(instantAt(d, zone, 23, 59, 59, 999), zone))).toBe(dateKey(d));
        expect(dateKey(dayOf(new Date(instantAt(d, zone).getTime() - 1), zone))).not.toBe(dateKey(d));
      }
    }
  });
});

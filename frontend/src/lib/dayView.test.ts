import { describe, expect, it } from 'vitest';
import { barPercent, dayView, dayWatchedSec } from './dayView';
import { outage, report } from './testData';

const today = new Date(2025, 2, 5, 14, 0);
const reports = [
  report('2025-03-04', [outage({ DurationSec: 100 })]),
  report('2025-03-05', [outage({ DurationSec: 40 }), outage({ DurationSec: 600 }), outage({ DurationSec: 20 })]),
];

describe('dayView', () => {
  it.each([
    // status, day, first ongoing, total, longest
    ['Offline', new Date(2025, 2, 5), true, 620, 600],
    ['Online', new Date(2025, 2, 5), false, 660, 600],
    ['', new Date(2025, 2, 5), false, 660, 600],
    ['Offline', new Date(2025, 2, 4), false, 100, 100], // not today
  ] as const)('while %j, on %s the newest is ongoing: %s', (status, day, ongoing, total, longest) => {
    const v = dayView(reports, day, status, undefined, today);
    expect(v.firstOngoing).toBe(ongoing);
    expect(v.totalSec).toBe(total);
    expect(v.longestSec).toBe(longest);
  });

  it("knows today by the program's zone", () => {
    // 02:00 UTC on 6 March: still the 5th in New York, already the 6th in the browser's Berlin.
    const now = new Date('2025-03-06T02:00:00Z');
    expect(dayView(reports, new Date(2025, 2, 5), 'Offline', 'America/New_York', now).firstOngoing).toBe(true);
    expect(dayView(reports, new Date(2025, 2, 5), 'Offline', undefined, now).firstOngoing).toBe(false);
  });

  it('counts a lone ongoing outage as nothing yet', () => {
    const v = dayView(
      [report('2025-03-05', [outage({ EndedAt: 0, DurationSec: 1800 })])],
      today,
      'Offline',
      undefined,
      today,
    );
    expect(v).toMatchObject({ firstOngoing: true, totalSec: 0, longestSec: 1 });
    expect(v.outages).toHaveLength(1);
  });

  it('has no outages and no monitoring for a day without a report', () => {
    const v = dayView(reports, new Date(2025, 1, 1), 'Offline', undefined, today);
    expect(v).toMatchObject({ outages: [], monitoringActive: false, firstOngoing: false, totalSec: 0, longestSec: 1 });
  });

  it('finds the report by the local calendar day, whatever the time of day', () => {
    const late = new Date(2025, 2, 5, 23, 59, 59);
    expect(dayView(reports, late, 'Online', undefined, today).outages).toHaveLength(3);
  });
});

describe('dayWatchedSec', () => {
  const watched = [
    { ...report('2025-03-04', []), MonitoredSec: 86_400 },
    { ...report('2025-03-05', []), MonitoredSec: 3_000 },
    report('2025-03-03', []),
  ];

  it.each([
    // day, the figures' MonitorActiveSec of today, watched
    [new Date(2025, 2, 5), 3_600, 3_600], // today: the fresher figures
    [new Date(2025, 2, 5), undefined, 3_000], // today without figures: the daily list
    [new Date(2025, 2, 5), Number.NaN, 3_000],
    [new Date(2025, 2, 4), 3_600, 86_400], // another day: its own report
    [new Date(2025, 2, 3), 3_600, undefined], // a report without the count
    [new Date(2025, 2, 1), undefined, undefined], // no report
  ])('on %s with figures %s: %s', (day, figures, expected) => {
    expect(dayWatchedSec(watched, day, undefined, figures, today)).toBe(expected);
  });

  it("takes today in the program's zone", () => {
    // 02:00 UTC on 6 March: still the 5th in New York.
    const now = new Date('2025-03-06T02:00:00Z');
    expect(dayWatchedSec(watched, new Date(2025, 2, 5), 'America/New_York', 99, now)).toBe(99);
    expect(dayWatchedSec(watched, new Date(2025, 2, 5), undefined, 99, now)).toBe(3_000);
  });
});

describe('barPercent', () => {
  it.each([
    [600, 600, 100],
    [20, 600, 3],
    [0, 600, 0],
    [0, 1, 0],
    [1, 3, 33],
    [2, 3, 67],
  ])('%i s of a longest %i s is %i%%', (d, longest, pct) => {
    expect(barPercent(d, longest)).toBe(pct);
  });
});

import { describe, expect, it } from 'vitest';
import { translator } from '../i18n/text';
import { heatmapData, heatmapTooltip, localDayOfUtc, utcOfLocalDay } from './heatmap';
import { outage, report } from './testData';

describe('heatmapData', () => {
  it('values monitored days and days with outages by their count, and leaves other days out', () => {
    const data = heatmapData([
      report('2025-03-01', [], true),
      report('2025-03-02', [], false), // not monitored, no outage: no value
      report('2025-03-03', [outage(), outage()], true),
      report('2025-03-04', [outage()], false),
      report('not a day', [outage()], true),
    ]);
    expect(data).toEqual([
      { date: Date.UTC(2025, 2, 1), value: 0 },
      { date: Date.UTC(2025, 2, 3), value: 2 },
      { date: Date.UTC(2025, 2, 4), value: 1 },
    ]);
  });

  it('keeps calendar days across the local zone in both directions', () => {
    // Berlin is ahead of UTC: local midnight is the previous UTC day.
    const day = new Date(2025, 2, 30); // the day clocks go forward
    expect(utcOfLocalDay(day)).toBe(Date.UTC(2025, 2, 30));
    expect(localDayOfUtc(Date.UTC(2025, 2, 30))).toEqual(day);
  });
});

describe('heatmapTooltip', () => {
  const day = Date.UTC(2025, 2, 5);
  it.each([
    ['en', 'en-US', undefined, 'No data on March 5, 2025'],
    ['en', 'en-US', null, 'No data on March 5, 2025'],
    ['en', 'en-US', 0, 'No outages on March 5, 2025'],
    ['en', 'en-US', 1, '1 outage on March 5, 2025'],
    ['en', 'en-US', 7, '7 outages on March 5, 2025'],
    ['de', 'de-DE', 0, 'Keine Ausfälle am 5. März 2025'],
    ['de', 'de-DE', 3, '3 Ausfälle am 5. März 2025'],
  ])('in %s (%s), value %j reads %j', (language, locale, value, text) => {
    expect(heatmapTooltip(day, value, translator(language), locale)).toBe(text);
  });
});

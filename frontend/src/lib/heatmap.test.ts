import { describe, expect, it } from 'vitest';
import { translator } from '../i18n/text';
import {
  heatmapColour,
  heatmapData,
  heatmapDayLabel,
  heatmapTooltip,
  localDayOfUtc,
  textColourOn,
  utcOfLocalDay,
} from './heatmap';
import { outage, report } from './testData';

describe('heatmapData', () => {
  it('values monitored days and days with outages by their count, and leaves other days out', () => {
    const data = heatmapData([
      report('2025-03-01', [], true),
      report('2025-03-02', [], false), // not monitored, no outage: no value
      report('2025-03-03', [outage({ DurationSec: 60 }), outage({ DurationSec: 3600 })], true),
      report('2025-03-04', [outage({ DurationSec: -5 })], false),
      report('not a day', [outage()], true),
    ]);
    expect(data).toEqual([
      { date: Date.UTC(2025, 2, 1), value: 0, downSec: 0 },
      { date: Date.UTC(2025, 2, 3), value: 2, downSec: 3660 },
      { date: Date.UTC(2025, 2, 4), value: 1, downSec: 0 },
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

describe('heatmapDayLabel', () => {
  const day = Date.UTC(2026, 10, 20);
  const datum = (value: number, downSec: number) => ({ date: day, value, downSec });
  it.each([
    ['en', 'en-US', datum(62, 11_520), 'November 20, 2026: 62 outages, 3h, 12min down'],
    ['en', 'en-US', datum(1, 45), 'November 20, 2026: 1 outage, 45s down'],
    ['en', 'en-US', datum(0, 0), 'November 20, 2026: No outages'],
    ['en', 'en-US', undefined, 'November 20, 2026: No data'],
    ['de', 'de-DE', datum(62, 11_520), '20. November 2026: 62 Ausfälle, 3Std, 12Min Ausfall'],
    ['de', 'de-DE', undefined, '20. November 2026: Keine Daten'],
  ])('in %s (%s) reads %j for %j', (language, locale, d, text) => {
    expect(heatmapDayLabel(day, d, translator(language), locale, language)).toBe(text);
  });
});

describe('heatmap colours', () => {
  it('interpolate as the calendar scale does, clamped at both ends', () => {
    // The calendar's own scale gives rgb(252, 202, 68) for 3 and rgb(216, 72, 2) for 25.
    const channels = (colour: string) =>
      (/hsl\(([\d.]+) ([\d.]+)% ([\d.]+)%\)/.exec(colour) ?? []).slice(1).map(Number);
    expect(channels(heatmapColour(0))).toEqual(channels(heatmapColour(-3)));
    expect(channels(heatmapColour(50))).toEqual(channels(heatmapColour(80)));
    const toRgb = ([h, s, l]: number[]) => {
      const a = (s! / 100) * Math.min(l! / 100, 1 - l! / 100);
      const f = (n: number) => {
        const k = (n + h! / 30) % 12;
        return Math.round(255 * (l! / 100 - a * Math.max(-1, Math.min(k - 3, 9 - k, 1))));
      };
      return [f(0), f(8), f(4)];
    };
    expect(toRgb(channels(heatmapColour(0)))).toEqual([46, 158, 91]);
    expect(toRgb(channels(heatmapColour(3)))).toEqual([252, 202, 68]);
    expect(toRgb(channels(heatmapColour(25)))).toEqual([216, 72, 2]);
  });

  it('put dark text on light cells and white text on dark ones', () => {
    expect(textColourOn('#2e9e5b')).toBe('#111827');
    expect(textColourOn('rgb(252, 211, 77)')).toBe('#111827');
    expect(textColourOn('rgb(103, 0, 13)')).toBe('#ffffff');
    expect(textColourOn('not a colour')).toBe('#111827');
  });
});

import { afterEach, describe, expect, it, vi } from 'vitest';
import { firstWeekdayParam, weekStartOf } from './weekStart';
import { dateLibLocaleName, dateLibWeekStart, loadDateLibLocale } from './dateLocale';

// An Intl.Locale that offers week information in one of the browsers' ways, or none.
function stubLocale(kind: 'method' | 'property' | 'none', firstDay = 0) {
  class FakeLocale {
    constructor(readonly tag: string) {}
  }
  if (kind === 'method') Object.assign(FakeLocale.prototype, { getWeekInfo: () => ({ firstDay }) });
  if (kind === 'property') Object.defineProperty(FakeLocale.prototype, 'weekInfo', { get: () => ({ firstDay }) });
  vi.stubGlobal('Intl', { ...Intl, Locale: FakeLocale });
}

describe('weekStartOf', () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['method', 7, 0],
    ['method', 1, 1],
    ['property', 7, 0],
    ['property', 6, 6],
  ] as const)('takes Intl week information (%s, firstDay %i) as day %i', (kind, firstDay, expected) => {
    stubLocale(kind, firstDay);
    expect(weekStartOf('xx-XX', () => 3)).toBe(expected);
  });

  it.each([
    [() => 1, 1],
    [() => 0, 0],
    [() => undefined, 0],
    [
      () => {
        throw new Error('no locale data');
      },
      0,
    ],
  ])('without Intl week information falls back to the date library, then Sunday (%#)', (lib, expected) => {
    stubLocale('none');
    expect(weekStartOf('xx-XX', lib)).toBe(expected);
  });

  it('uses the real week information of the runtime', () => {
    expect(firstWeekdayParam(weekStartOf('en-US'))).toBe('sun');
    expect(firstWeekdayParam(weekStartOf('de-DE'))).toBe('mon');
  });

  it.each([
    [0, 'sun'],
    [1, 'mon'],
    [6, 'mon'],
  ] as const)('week start %i asks /stats for %s', (start, param) => {
    expect(firstWeekdayParam(start)).toBe(param);
  });
});

describe('date library locales', () => {
  it.each([
    ['de-DE', 'de'],
    ['de-AT', 'de-at'],
    ['en-US', 'en'],
    ['en-GB', 'en-gb'],
    ['pt-BR', 'pt-br'],
    ['zh-Hans-CN', 'zh-cn'],
    ['sr-Cyrl-RS', 'sr-cyrl'],
    ['xx-YY', 'en'],
    ['', 'en'],
  ])('%s maps to %s', (tag, name) => {
    expect(dateLibLocaleName(tag)).toBe(name);
  });

  it('loads a locale chunk and reads its week start', async () => {
    expect(dateLibWeekStart(await loadDateLibLocale('de-DE'))).toBe(1);
    expect(dateLibWeekStart(await loadDateLibLocale('en-US'))).toBe(0);
  });
});

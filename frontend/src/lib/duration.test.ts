import { describe, expect, it } from 'vitest';
import { formatDuration } from './duration';

const DAY = 86_400;
const YEAR = 365.25 * DAY;
const MONTH = 30.4375 * DAY;

describe('formatDuration', () => {
  it.each([
    [3723, '1h, 2min, 3s', '1Std, 2Min, 3Sek'],
    [0, '0s', '0Sek'],
    [59, '59s', '59Sek'],
    [3600, '1h', '1Std'],
    [DAY + 1, '1d, 1s', '1T, 1Sek'],
    [8 * DAY, '1w, 1d', '1W, 1T'],
    [MONTH, '1m', '1Mon'],
    [YEAR, '1y', '1J'],
    [
      YEAR + MONTH + 7 * DAY + DAY + 3600 + 60 + 1,
      '1y, 1m, 1w, 1d, 1h, 1min, 1s',
      '1J, 1Mon, 1W, 1T, 1Std, 1Min, 1Sek',
    ],
    [30 * DAY, '4w, 2d', '4W, 2T'], // just under a month
    [2 * YEAR, '2y', '2J'],
  ])('%i s reads %j and %j', (seconds, en, de) => {
    expect(formatDuration(seconds, 'en')).toBe(en);
    expect(formatDuration(seconds, 'de')).toBe(de);
  });

  it('writes English for other languages and zero for nonsense', () => {
    expect(formatDuration(61, 'fr')).toBe('1min, 1s');
    expect(formatDuration(-5, 'en')).toBe('0s');
    expect(formatDuration(Number.NaN, 'de')).toBe('0Sek');
  });
});

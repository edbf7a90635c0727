import { describe, expect, it } from 'vitest';
import { translator } from '../i18n/text';
import { formatHoursMinutes, formatWatchedHours } from './watched';

const en = translator('en');
const de = translator('de');
const H = 3600;

describe('formatWatchedHours', () => {
  it.each([
    // seconds, English, German
    [0, '0 min', '0 min'],
    [-5, '0 min', '0 min'],
    [Number.NaN, '0 min', '0 min'],
    [29, '0 min', '0 min'],
    [45 * 60, '45 min', '45 min'],
    [59 * 60 + 29, '59 min', '59 min'],
    [59 * 60 + 30, '1.0 h', '1,0 h'], // rounds to an hour: written as hours
    [H, '1.0 h', '1,0 h'],
    [7.5 * H, '7.5 h', '7,5 h'],
    [9 * H + 56 * 60, '9.9 h', '9,9 h'],
    [9 * H + 57 * 60, '10 h', '10 h'], // rounds to 10.0: whole hours
    [10 * H, '10 h', '10 h'],
    [212.4 * H, '212 h', '212 h'],
    [744 * H, '744 h', '744 h'],
    [8784 * H, '8,784 h', '8.784 h'], // a leap year
  ])('%s s reads %j and %j', (seconds, english, german) => {
    expect(formatWatchedHours(seconds, en, 'en-US')).toBe(english);
    expect(formatWatchedHours(seconds, de, 'de-DE')).toBe(german);
  });
});

describe('formatHoursMinutes', () => {
  it.each([
    [0, '0 min'],
    [89, '1 min'],
    [45 * 60, '45 min'],
    [14 * H + 20 * 60 + 10, '14 h 20 min'],
    [24 * H - 20, '24 h'],
    [25 * H, '25 h'], // a day that turns the clocks back
  ])('%s s reads %j', (seconds, text) => {
    expect(formatHoursMinutes(seconds, en)).toBe(text);
  });

  it('speaks German', () => {
    expect(formatHoursMinutes(14 * H + 20 * 60, de)).toBe('14 h 20 min');
  });
});

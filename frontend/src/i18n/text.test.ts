import { describe, expect, it } from 'vitest';
import { MESSAGE_KEYS, MESSAGES } from './messages';
import { fillPlaceholders, lookupText } from './text';

describe('lookupText', () => {
  const tables = {
    en: { 'events.noData': 'No monitoring data', 'heatmap.outages': '{{count}} outages' },
    de: { 'events.noData': 'Keine Überwachungsdaten' },
  };

  it.each([
    ['de', 'events.noData', 'Keine Überwachungsdaten'],
    ['de', 'heatmap.outages', '3 outages'], // missing in German: English
    ['de', 'no.such.key', 'no.such.key'], // missing in both: the key
    ['fr', 'events.noData', 'No monitoring data'], // unknown language: English
    ['en', 'no.such.key', 'no.such.key'],
  ])('in %s, %s reads %j', (language, key, expected) => {
    expect(lookupText(key, language, { count: 3 }, tables)).toBe(expected);
  });

  it('fills every occurrence of a placeholder and leaves unknown ones', () => {
    expect(fillPlaceholders('{{a}} and {{a}}, {{b}} {{c}}', { a: 'x', b: 0 })).toBe('x and x, 0 {{c}}');
  });

  it('uses the real tables', () => {
    expect(lookupText('events.summaryMany', 'de', { count: 2, duration: '5Min' })).toBe('2 Ausfälle · insgesamt 5Min');
    expect(lookupText('settings.intervalError', 'en', { minimum: 2 })).toBe(
      'Enter a whole number of seconds (minimum 2).',
    );
  });
});

describe('message tables', () => {
  it('hold the same keys in both languages, none twice, none empty', () => {
    expect(new Set(MESSAGE_KEYS).size).toBe(MESSAGE_KEYS.length);
    for (const language of ['en', 'de']) {
      const table = MESSAGES[language]!;
      expect(Object.keys(table).sort()).toEqual([...MESSAGE_KEYS].sort());
      for (const key of MESSAGE_KEYS) expect(table[key], `${language} ${key}`).not.toBe('');
    }
  });

  it('use the same placeholders in both languages', () => {
    const names = (text: string | undefined) => [...(text ?? '').matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();
    for (const key of MESSAGE_KEYS) expect(names(MESSAGES.de![key]), key).toEqual(names(MESSAGES.en![key]));
  });
});

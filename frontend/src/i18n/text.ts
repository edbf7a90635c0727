import { MESSAGES, type MessageKey, type MessageTable } from './messages';

export type TextParams = Record<string, string | number>;
export type Translate = (key: MessageKey, params?: TextParams) => string;

/** Replaces every {{name}} whose name is given; unknown names stay as they are. */
export function fillPlaceholders(text: string, params?: TextParams): string {
  if (!params) return text;
  return text.replace(/\{\{(\w+)\}\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

/**
 * The text of `key` in `language`, else in English, else the key itself,
 * with its placeholders filled.
 */
export function lookupText(
  key: string,
  language: string,
  params?: TextParams,
  tables: Record<string, MessageTable> = MESSAGES,
): string {
  const own = tables[language]?.[key as MessageKey];
  const text = own ?? tables.en?.[key as MessageKey] ?? key;
  return fillPlaceholders(text, params);
}

export function translator(language: string): Translate {
  return (key, params) => lookupText(key, language, params);
}

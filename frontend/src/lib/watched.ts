// How long monitoring ran, written for the figures and the day view.
import type { Translate } from '../i18n/text';

function nonNegative(seconds: number): number {
  return Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
}

function formatNumber(value: number, locale: string, fractionDigits: number): string {
  const options: Intl.NumberFormatOptions = {
    minimumFractionDigits: fractionDigits,
    maximumFractionDigits: fractionDigits,
  };
  try {
    return new Intl.NumberFormat(locale, options).format(value);
  } catch {
    return new Intl.NumberFormat('en-US', options).format(value);
  }
}

/**
 * Hours at a glance: "212 h" from 10 h on, "7.5 h" (one decimal) below,
 * "45 min" below one hour. The rounded figure picks the form, so 59 min 40 s
 * reads "1.0 h" and 9 h 58 min "10 h".
 */
export function formatWatchedHours(seconds: number, t: Translate, locale: string): string {
  const sec = nonNegative(seconds);
  const minutes = Math.round(sec / 60);
  if (minutes < 60) return t('watched.minutes', { minutes });
  const tenths = Math.round(sec / 360);
  if (tenths < 100) return t('watched.hours', { hours: formatNumber(tenths / 10, locale, 1) });
  return t('watched.hours', { hours: formatNumber(Math.round(sec / 3600), locale, 0) });
}

/** Hours and minutes, rounded to the minute: "14 h 20 min", "24 h", "45 min". */
export function formatHoursMinutes(seconds: number, t: Translate): string {
  const total = Math.round(nonNegative(seconds) / 60);
  const hours = Math.floor(total / 60);
  const minutes = total % 60;
  if (hours === 0) return t('watched.minutes', { minutes });
  if (minutes === 0) return t('watched.hours', { hours });
  return t('watched.hoursMinutes', { hours, minutes });
}

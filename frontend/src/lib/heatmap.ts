import type { Translate } from '../i18n/text';
import { formatCalendarDayLong } from './dates';
import { formatDuration } from './duration';
import type { DailyOutageReport } from './types';

export interface HeatmapDatum {
  /** The report's calendar day as a UTC timestamp, not shifted by the local zone. */
  date: number;
  /** The number of outages. */
  value: number;
  /** The sum of the outages' durations, in seconds. */
  downSec: number;
  [key: string]: number;
}

/** Midnight UTC of a "YYYY-MM-DD" day, or null. */
export function calendarDayUtc(key: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(key);
  if (!m) return null;
  return Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
}

/** Midnight UTC of a local calendar day. */
export function utcOfLocalDay(date: Date): number {
  return Date.UTC(date.getFullYear(), date.getMonth(), date.getDate());
}

/** The local calendar day of a cell's UTC timestamp. */
export function localDayOfUtc(timestamp: number): Date {
  const d = new Date(timestamp);
  return new Date(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate());
}

/** Days that were monitored or hold outages, valued by their number of outages. */
export function heatmapData(reports: readonly DailyOutageReport[]): HeatmapDatum[] {
  const data: HeatmapDatum[] = [];
  for (const r of reports) {
    const outages = Array.isArray(r.Outages) ? r.Outages : [];
    if (!r.MonitoringActive && outages.length === 0) continue;
    const date = calendarDayUtc(r.Date);
    const downSec = outages.reduce(
      (sum, o) => sum + (Number.isFinite(o.DurationSec) ? Math.max(0, o.DurationSec) : 0),
      0,
    );
    if (date !== null) data.push({ date, value: outages.length, downSec });
  }
  return data;
}

function outageStatus(value: number | null | undefined, t: Translate): string {
  if (typeof value !== 'number') return t('heatmap.noData');
  if (value === 0) return t('heatmap.noOutages');
  if (value === 1) return t('heatmap.outage');
  return t('heatmap.outages', { count: value });
}

export function heatmapTooltip(
  timestamp: number,
  value: number | null | undefined,
  t: Translate,
  locale: string,
): string {
  return t('heatmap.tooltip', { status: outageStatus(value, t), date: formatCalendarDayLong(timestamp, locale) });
}

// The calendar labels a year of days at a time: one formatter per locale.
const dayLongFormats = new Map<string, Intl.DateTimeFormat>();
function dayLongFormat(locale: string): Intl.DateTimeFormat {
  let format = dayLongFormats.get(locale);
  if (!format) {
    const options: Intl.DateTimeFormatOptions = { year: 'numeric', month: 'long', day: 'numeric', timeZone: 'UTC' };
    try {
      format = new Intl.DateTimeFormat(locale, options);
    } catch {
      format = new Intl.DateTimeFormat('en-US', options);
    }
    dayLongFormats.set(locale, format);
  }
  return format;
}

/**
 * What a screen reader says of a day: "November 20, 2026: 62 outages,
 * 3h, 12min down", "…: No outages" or "…: No data".
 */
export function heatmapDayLabel(
  timestamp: number,
  datum: HeatmapDatum | undefined,
  t: Translate,
  locale: string,
  language: string,
): string {
  const date = dayLongFormat(locale).format(new Date(timestamp));
  const status = outageStatus(datum?.value, t);
  if (!datum || datum.value === 0) return t('heatmap.day', { date, status });
  return t('heatmap.dayDown', { date, status, duration: formatDuration(datum.downSec, language) });
}

/**
 * The cells' colours by the number of outages: a clear green for none, a
 * yellow for one that differs from it in lightness as well as hue (so that
 * the two stay apart for colour-blind eyes), darkening to a deep red at 50
 * and more. Days without data are not coloured but hatched (styles.css).
 */
export const HEATMAP_COLOURS = {
  domain: [0, 1, 50],
  range: ['#2e9e5b', '#fcd34d', '#67000d'],
};

/** The number of outages at which the scale ends. */
export const HEATMAP_SCALE_END = 50;

function channels(colour: string): [number, number, number] | null {
  const hex = /^#([0-9a-f]{6})$/i.exec(colour.trim());
  if (hex) return [0, 2, 4].map((i) => parseInt(hex[1]!.slice(i, i + 2), 16)) as [number, number, number];
  const rgb = /^rgba?\(\s*([\d.]+)[\s,]+([\d.]+)[\s,]+([\d.]+)/i.exec(colour.trim());
  if (rgb) return [Number(rgb[1]), Number(rgb[2]), Number(rgb[3])];
  return null;
}

/** The relative luminance of a "#rrggbb" or "rgb(…)" colour (WCAG 2), or null. */
export function luminance(colour: string): number | null {
  const c = channels(colour);
  if (!c) return null;
  const [r, g, b] = c.map((v) => {
    const s = v / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  }) as [number, number, number];
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export const DARK_TEXT = '#111827';
export const LIGHT_TEXT = '#ffffff';

/** Dark or light text, whichever reads better on `background`; dark when it cannot tell. */
export function textColourOn(background: string): string {
  const l = luminance(background);
  if (l === null) return DARK_TEXT;
  const dark = luminance(DARK_TEXT)!;
  return (l + 0.05) / (dark + 0.05) >= 1.05 / (l + 0.05) ? DARK_TEXT : LIGHT_TEXT;
}

function hsl([r, g, b]: [number, number, number]): [number, number, number] {
  const [rr, gg, bb] = [r / 255, g / 255, b / 255];
  const max = Math.max(rr, gg, bb);
  const min = Math.min(rr, gg, bb);
  const l = (max + min) / 2;
  if (max === min) return [NaN, 0, l];
  const d = max - min;
  const s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
  const h = max === rr ? (gg - bb) / d + (gg < bb ? 6 : 0) : max === gg ? (bb - rr) / d + 2 : (rr - gg) / d + 4;
  return [h * 60, s, l];
}

function hslText(h: number, s: number, l: number): string {
  const hue = Number.isNaN(h) ? 0 : ((h % 360) + 360) % 360;
  return `hsl(${hue.toFixed(1)} ${(s * 100).toFixed(1)}% ${(l * 100).toFixed(1)}%)`;
}

/**
 * The colour of `count` outages on the calendar's scale, interpolated in
 * HSL along the shorter way round the hue circle as the calendar does.
 */
export function heatmapColour(count: number): string {
  const { domain, range } = HEATMAP_COLOURS;
  const v = Math.min(Math.max(count, domain[0]!), domain[domain.length - 1]!);
  let i = 0;
  while (i < domain.length - 2 && v > domain[i + 1]!) i++;
  const t = (v - domain[i]!) / (domain[i + 1]! - domain[i]!);
  const a = hsl(channels(range[i]!)!);
  const b = hsl(channels(range[i + 1]!)!);
  const ha = Number.isNaN(a[0]) ? b[0] : a[0];
  const hb = Number.isNaN(b[0]) ? ha : b[0];
  let dh = hb - ha;
  if (dh > 180) dh -= 360;
  if (dh < -180) dh += 360;
  return hslText(ha + dh * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t);
}

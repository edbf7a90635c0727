import type { Translate } from '../i18n/text';
import { formatCalendarDayLong } from './dates';
import type { DailyOutageReport } from './types';

export interface HeatmapDatum {
  /** The report's calendar day as a UTC timestamp, not shifted by the local zone. */
  date: number;
  value: number;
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
    if (date !== null) data.push({ date, value: outages.length });
  }
  return data;
}

export function heatmapTooltip(
  timestamp: number,
  value: number | null | undefined,
  t: Translate,
  locale: string,
): string {
  let status: string;
  if (typeof value !== 'number') status = t('heatmap.noData');
  else if (value === 0) status = t('heatmap.noOutages');
  else if (value === 1) status = t('heatmap.outage');
  else status = t('heatmap.outages', { count: value });
  return t('heatmap.tooltip', { status, date: formatCalendarDayLong(timestamp, locale) });
}

export const HEATMAP_COLOURS = {
  domain: [0, 1, 50],
  range: ['#e1f1dc', '#fff2ea', '#67000d'],
};

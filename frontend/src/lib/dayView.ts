import { dateKey, sameDay } from './dates';
import type { ConnectionStatus, DailyOutageReport, Outage } from './types';
import { today, type Zone } from './zone';

/** The outages of one day as the day view shows them. */
export interface DayView {
  outages: Outage[];
  monitoringActive: boolean;
  /** The first (newest) outage is still going on. */
  firstOngoing: boolean;
  /** Sum of the durations, the ongoing outage left out. */
  totalSec: number;
  /** Longest duration, the ongoing outage left out; at least 1 s (the bars' scale). */
  longestSec: number;
}

export function findReport(reports: readonly DailyOutageReport[], day: Date): DailyOutageReport | undefined {
  const key = dateKey(day);
  return reports.find((r) => r.Date === key);
}

/**
 * The day's outages. While the computer is offline, the newest outage of
 * today is the one still going on: its duration is not final, so it counts
 * neither in the total nor in the longest.
 */
export function dayView(
  reports: readonly DailyOutageReport[],
  day: Date,
  status: ConnectionStatus,
  zone: Zone,
  now: Date = new Date(),
): DayView {
  const report = findReport(reports, day);
  const outages = Array.isArray(report?.Outages) ? report.Outages : [];
  const firstOngoing = status === 'Offline' && sameDay(day, today(zone, now)) && outages.length > 0;
  const counted = firstOngoing ? outages.slice(1) : outages;
  const totalSec = counted.reduce((sum, o) => sum + Math.max(0, o.DurationSec), 0);
  const longestSec = Math.max(1, ...counted.map((o) => o.DurationSec));
  return { outages, monitoringActive: report?.MonitoringActive === true, firstOngoing, totalSec, longestSec };
}

/**
 * The seconds of a day that monitoring covered, or undefined when the
 * program did not say. For today the figures' own count (MonitorActiveSec of
 * the day) is taken when given: it is computed at every refresh, while the
 * daily list may be an answer the browser held.
 */
export function dayWatchedSec(
  reports: readonly DailyOutageReport[],
  day: Date,
  zone: Zone,
  todayActiveSec: number | undefined,
  now: Date = new Date(),
): number | undefined {
  const usable = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v >= 0;
  if (usable(todayActiveSec) && sameDay(day, today(zone, now))) return todayActiveSec;
  const sec = findReport(reports, day)?.MonitoredSec;
  return usable(sec) ? sec : undefined;
}

/** The width of an outage's bar: its share of the day's longest, in whole percent. */
export function barPercent(durationSec: number, longestSec: number): number {
  return Math.round((Math.max(0, durationSec) / Math.max(1, longestSec)) * 100);
}

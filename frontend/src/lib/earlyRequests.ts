// The page's first requests start as soon as the script runs, before React
// has drawn anything: the configuration, the daily reports (the largest
// answer by far) and the statistics, which the first refresh would otherwise
// ask for only after the first drawing and the configuration. While the
// daily reports arrive the page has little time for anything else, so a
// request made after the configuration would wait for them.
//
// The statistics depend on the week start of the page's date locale, which
// the configured language can change: they are asked for with the browser
// locale's week start and used only if the first refresh needs that one.
// Each answer is taken once; later refreshes fetch anew.
import { fetchConfig, fetchDailyReports, fetchStats } from './api';
import type { Config, DailyOutageReport, StatsByPeriod } from './types';
import { firstWeekdayParam, intlFirstDay } from './weekStart';

type FirstWeekday = 'mon' | 'sun';

let config: Promise<Config | null> | null = null;
let reports: Promise<DailyOutageReport[]> | null = null;
let stats: { firstWeekday: FirstWeekday; answer: Promise<StatsByPeriod | null> } | null = null;

/** Starts the first requests. The fetchers report their own failures and never reject. */
export function startEarlyRequests(browserLocale: string): void {
  config = fetchConfig();
  reports = fetchDailyReports();
  const weekStart = intlFirstDay(browserLocale);
  if (weekStart !== null) {
    const firstWeekday = firstWeekdayParam(weekStart);
    stats = { firstWeekday, answer: fetchStats(firstWeekday) };
  }
}

/** The configuration requested at start, once; afterwards (or without a start) null. */
export function takeEarlyConfig(): Promise<Config | null> | null {
  const taken = config;
  config = null;
  return taken;
}

/** The daily reports requested at start, once; afterwards (or without a start) null. */
export function takeEarlyReports(): Promise<DailyOutageReport[]> | null {
  const taken = reports;
  reports = null;
  return taken;
}

/**
 * The statistics requested at start if they were asked for with this week
 * start, else null. Either way the early answer is gone afterwards.
 */
export function takeEarlyStats(firstWeekday: FirstWeekday): Promise<StatsByPeriod | null> | null {
  const taken = stats;
  stats = null;
  return taken?.firstWeekday === firstWeekday ? taken.answer : null;
}

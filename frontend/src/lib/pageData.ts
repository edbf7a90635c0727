// The page's data from the program: the daily list, the figures and the
// networks of each period of the figures, fetched one run at a time
// (RefreshQueue) for the week start of the newest date locale. The first run
// takes the answers the page asked for early.
import { fetchDailyReports, fetchNetworks, fetchStats } from './api';
import { dateLibWeekStart, loadDateLibLocale } from './dateLocale';
import { takeEarlyReports, takeEarlyStats } from './earlyRequests';
import { statsPeriod } from './networks';
import { RefreshQueue, type RefreshOptions } from './refresh';
import type { DailyOutageReport, NetworksByPeriod, StatsByPeriod, StatsPeriod } from './types';
import { firstWeekdayParam, intlFirstDay, weekStartOf } from './weekStart';
import type { Zone } from './zone';

export interface PageDataResults {
  reports: DailyOutageReport[];
  stats: StatsByPeriod | null;
  networks: NetworksByPeriod;
}

const PERIODS: readonly StatsPeriod[] = ['day', 'week', 'month'];

/** The networks of the figures' periods; a failed request stands for its period alone. */
async function fetchPeriodNetworks(firstWeekday: 'sun' | 'mon', zone: Zone): Promise<NetworksByPeriod> {
  const now = new Date();
  const lists = await Promise.all(PERIODS.map((p) => fetchNetworks(statsPeriod(p, firstWeekday, zone, now))));
  const networks: NetworksByPeriod = {};
  PERIODS.forEach((p, i) => {
    if (lists[i] !== undefined) networks[p] = lists[i];
  });
  return networks;
}

/** The week start of a date locale, loading the date library's data only when Intl has none. */
async function resolveWeekStart(locale: string): Promise<number> {
  const fromIntl = intlFirstDay(locale);
  if (fromIntl !== null) return fromIntl;
  const lib = await loadDateLibLocale(locale).catch(() => undefined);
  return weekStartOf(locale, () => dateLibWeekStart(lib));
}

export class PageData {
  private locale: string;
  private zone: Zone = undefined;
  private started = false;
  // The locale of the latest run's week start.
  private refreshedLocale: string;
  private readonly queue: RefreshQueue<PageDataResults>;

  constructor(locale: string, store: (results: PageDataResults) => void) {
    this.locale = locale;
    this.refreshedLocale = locale;
    this.queue = new RefreshQueue(() => this.fetchAll(), store);
  }

  /** Fetches anew; see RefreshQueue for how requests that overlap are joined. */
  request(options?: RefreshOptions): Promise<void> {
    return this.queue.request(options);
  }

  /**
   * The date locale from now on. A change may move the week start, so the
   * figures are asked for again unless the latest run already used it.
   */
  setLocale(locale: string): void {
    this.locale = locale;
    if (this.refreshedLocale !== locale) void this.request();
  }

  /**
   * The program's zone, whose days the networks' periods start on. Set
   * before the first run, it is taken by it; a change afterwards fetches anew.
   */
  setZone(zone: Zone): void {
    if (zone === this.zone) return;
    this.zone = zone;
    if (this.started) void this.request();
  }

  private async fetchAll(): Promise<PageDataResults> {
    const locale = this.locale;
    this.refreshedLocale = locale;
    this.started = true;
    const earlyReports = takeEarlyReports();
    const firstWeekday = firstWeekdayParam(await resolveWeekStart(locale));
    const [reports, stats, networks] = await Promise.all([
      earlyReports ?? fetchDailyReports(),
      takeEarlyStats(firstWeekday) ?? fetchStats(firstWeekday),
      fetchPeriodNetworks(firstWeekday, this.zone),
    ]);
    return { reports, stats, networks };
  }
}

// The page's data from the program: the daily list and the figures, fetched
// one run at a time (RefreshQueue) for the week start of the newest date
// locale. The first run takes the answers the page asked for early.
import { fetchDailyReports, fetchStats } from './api';
import { dateLibWeekStart, loadDateLibLocale } from './dateLocale';
import { takeEarlyReports, takeEarlyStats } from './earlyRequests';
import { RefreshQueue, type RefreshOptions } from './refresh';
import type { DailyOutageReport, StatsByPeriod } from './types';
import { firstWeekdayParam, intlFirstDay, weekStartOf } from './weekStart';

export interface PageDataResults {
  reports: DailyOutageReport[];
  stats: StatsByPeriod | null;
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

  private async fetchAll(): Promise<PageDataResults> {
    const locale = this.locale;
    this.refreshedLocale = locale;
    const earlyReports = takeEarlyReports();
    const firstWeekday = firstWeekdayParam(await resolveWeekStart(locale));
    const [reports, stats] = await Promise.all([
      earlyReports ?? fetchDailyReports(),
      takeEarlyStats(firstWeekday) ?? fetchStats(firstWeekday),
    ]);
    return { reports, stats };
  }
}

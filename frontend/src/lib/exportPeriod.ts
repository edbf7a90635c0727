// The periods a report can cover, each from a first day's midnight to a last
// day's 23:59:59 in the program's zone (whole Unix seconds, the server's "end" being the
// period's last second). "everything" has no bounds: the report of all data.

import { deletePeriod, type DeletePeriod } from './deleteRange';
import type { Zone } from './zone';

export type ExportPeriodKind = 'month' | 'last30' | 'range' | 'everything';

export const EXPORT_PERIOD_KINDS: readonly ExportPeriodKind[] = ['month', 'last30', 'range', 'everything'];

export type ReportPeriod = DeletePeriod;

/** The whole calendar month of `day`: the 1st at 00:00:00 to the last day at 23:59:59. */
export function monthPeriod(day: Date, zone: Zone): ReportPeriod {
  const first = new Date(day.getFullYear(), day.getMonth(), 1);
  const last = new Date(day.getFullYear(), day.getMonth() + 1, 0);
  return deletePeriod(first, last, zone);
}

/** The 30 days up to and including `today`. */
export function last30DaysPeriod(today: Date, zone: Zone): ReportPeriod {
  const first = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 29);
  return deletePeriod(first, today, zone);
}

/** The chosen days, in either order; null while the range has no start. */
export function rangePeriod(from: Date | undefined, to: Date | undefined, zone: Zone): ReportPeriod | null {
  if (!from) return null;
  const last = to ?? from;
  return from <= last ? deletePeriod(from, last, zone) : deletePeriod(last, from, zone);
}

/** A report's address for a period: `/pdf?start=…&end=…`, or the bare path for everything. */
export function reportHref(path: string, period: ReportPeriod | null): string {
  if (!period) return path;
  const q = new URLSearchParams({ start: String(period.start), end: String(period.end) });
  return `${path}?${q.toString()}`;
}

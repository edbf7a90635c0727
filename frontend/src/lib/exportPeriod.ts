// The periods a report can cover, each from a first day's local midnight to a
// last day's local 23:59:59 (whole Unix seconds, the server's "end" being the
// period's last second). "everything" has no bounds: the report of all data.

import { deletePeriod, type DeletePeriod } from './deleteRange';

export type ExportPeriodKind = 'month' | 'last30' | 'range' | 'everything';

export const EXPORT_PERIOD_KINDS: readonly ExportPeriodKind[] = ['month', 'last30', 'range', 'everything'];

export type ReportPeriod = DeletePeriod;

/** The whole calendar month of `day`: the 1st at 00:00:00 to the last day at 23:59:59. */
export function monthPeriod(day: Date): ReportPeriod {
  const first = new Date(day.getFullYear(), day.getMonth(), 1);
  const last = new Date(day.getFullYear(), day.getMonth() + 1, 0);
  return deletePeriod(first, last);
}

/** The 30 local days up to and including `today`. */
export function last30DaysPeriod(today: Date): ReportPeriod {
  const first = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 29);
  return deletePeriod(first, today);
}

/** The chosen days, in either order; null while the range has no start. */
export function rangePeriod(from: Date | undefined, to: Date | undefined): ReportPeriod | null {
  if (!from) return null;
  const last = to ?? from;
  return from <= last ? deletePeriod(from, last) : deletePeriod(last, from);
}

/** A report's address for a period: `/pdf?start=…&end=…`, or the bare path for everything. */
export function reportHref(path: string, period: ReportPeriod | null): string {
  if (!period) return path;
  const q = new URLSearchParams({ start: String(period.start), end: String(period.end) });
  return `${path}?${q.toString()}`;
}

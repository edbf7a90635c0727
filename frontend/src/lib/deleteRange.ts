// The period of a deletion: from the first day's 00:00:00.000 to the last
// day's 23:59:59.999 in the program's zone, each as whole Unix seconds
// rounded down.
import { instantAt, type Zone } from './zone';

export interface DeletePeriod {
  start: number;
  end: number;
}

export function deletePeriod(firstDay: Date, lastDay: Date, zone: Zone): DeletePeriod {
  const from = instantAt(firstDay, zone);
  const to = instantAt(lastDay, zone, 23, 59, 59, 999);
  return { start: Math.floor(from.getTime() / 1000), end: Math.floor(to.getTime() / 1000) };
}

export function deleteQuery(period: DeletePeriod): string {
  const q = new URLSearchParams({ start: String(period.start), end: String(period.end) });
  return `/outages?${q.toString()}`;
}

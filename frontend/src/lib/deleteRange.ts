// The period of a deletion: from the first day's local 00:00:00.000 to the
// last day's local 23:59:59.999, each as whole Unix seconds rounded down.

export interface DeletePeriod {
  start: number;
  end: number;
}

export function deletePeriod(firstDay: Date, lastDay: Date): DeletePeriod {
  const from = new Date(firstDay.getFullYear(), firstDay.getMonth(), firstDay.getDate(), 0, 0, 0, 0);
  const to = new Date(lastDay.getFullYear(), lastDay.getMonth(), lastDay.getDate(), 23, 59, 59, 999);
  return { start: Math.floor(from.getTime() / 1000), end: Math.floor(to.getTime() / 1000) };
}

export function deleteQuery(period: DeletePeriod): string {
  const q = new URLSearchParams({ start: String(period.start), end: String(period.end) });
  return `/outages?${q.toString()}`;
}

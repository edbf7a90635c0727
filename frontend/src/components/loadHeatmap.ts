// The heat map's code (the calendar library and its chart dependencies, the
// page's largest part) is loaded on demand, once. The page shows it by a
// plain state change when it has arrived rather than through a suspense
// boundary, which would hold the reveal back for a while to batch it.
import type HeatmapComponent from './Heatmap';

export type Heatmap = typeof HeatmapComponent;

let loading: Promise<Heatmap> | null = null;

/** The heat map component; a failed load is tried again on the next call. */
export function loadHeatmap(): Promise<Heatmap> {
  loading ??= import('./Heatmap').then(
    (module) => module.default,
    (error: unknown) => {
      loading = null;
      throw error;
    },
  );
  return loading;
}

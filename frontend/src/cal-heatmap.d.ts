// The parts of the calendar heat map's API that the dashboard uses. The
// package's own declarations are not reachable through its "exports".
declare module 'cal-heatmap' {
  export interface PluginConstructor {
    new (calendar?: CalHeatmap): unknown;
  }
  export type PluginDefinition = [PluginConstructor, Record<string, unknown>?];

  export default class CalHeatmap {
    constructor();
    paint(options?: Record<string, unknown>, plugins?: PluginDefinition[] | PluginDefinition): Promise<unknown>;
    next(n?: number): Promise<unknown>;
    previous(n?: number): Promise<unknown>;
    jumpTo(date: Date, reset?: boolean): Promise<unknown>;
    fill(dataSource?: unknown): Promise<unknown>;
    on(name: string, fn: (...args: unknown[]) => unknown): void;
    destroy(): Promise<unknown>;
  }
}

declare module 'cal-heatmap/plugins/Tooltip' {
  import type { PluginConstructor } from 'cal-heatmap';
  const Tooltip: PluginConstructor;
  export default Tooltip;
}

// The twelve-month calendar of days with and without outages. Loaded on
// demand: the calendar library and its chart dependencies are the page's
// largest part.
import { useEffect, useMemo, useRef } from 'react';
import CalHeatmap from 'cal-heatmap';
import Tooltip from 'cal-heatmap/plugins/Tooltip';
// The calendar animates through d3 transitions, which add themselves to d3's
// selections when loaded. It never imports them by name, so the bundler
// would leave them out.
import 'd3-transition';
import 'cal-heatmap/cal-heatmap.css';
import { ChevronLeft, ChevronRight } from 'lucide-react';
import type { Translate } from '../i18n/text';
import { speedUpCalendarDates } from '../lib/calendarDate';
import type { DateLibLocale } from '../lib/dateLocale';
import {
  HEATMAP_COLOURS,
  heatmapData,
  heatmapTooltip,
  localDayOfUtc,
  utcOfLocalDay,
} from '../lib/heatmap';
import type { DailyOutageReport } from '../lib/types';

interface HeatmapProps {
  t: Translate;
  locale: string;
  dateLib: DateLibLocale;
  weekStart: number;
  reports: DailyOutageReport[];
  selected: Date;
  onSelect: (day: Date) => void;
}

const SELECTED_CLASS = 'selected';

interface CellElement extends SVGRectElement {
  __data__?: { t: number };
}

export default function Heatmap({ t, locale, dateLib, weekStart, reports, selected, onSelect }: HeatmapProps) {
  const containerRef = useRef<HTMLDivElement>(null);
  const scrollRef = useRef<HTMLDivElement>(null);
  const calendarRef = useRef<CalHeatmap | null>(null);
  // Set once the calendar has been drawn; until then new data waits for the drawing.
  const readyRef = useRef(false);
  const data = useMemo(() => heatmapData(reports), [reports]);

  // The painted calendar reads these when it fills cells and shows tooltips.
  const live = useRef({ t, locale, data, onSelect, selectedUtc: utcOfLocalDay(selected) });
  live.current = { t, locale, data, onSelect, selectedUtc: utcOfLocalDay(selected) };

  const markSelected = () => {
    const root = containerRef.current;
    if (!root) return;
    for (const cell of root.querySelectorAll<CellElement>('rect.ch-subdomain-bg')) {
      cell.classList.toggle(SELECTED_CLASS, cell.__data__?.t === live.current.selectedUtc);
    }
  };

  // Draw (again) when the locale or its week start changes.
  useEffect(() => {
    const element = containerRef.current;
    if (!element) return;
    const calendar = new CalHeatmap();
    speedUpCalendarDates(calendar);
    calendarRef.current = calendar;
    const now = new Date();
    const todayUtc = utcOfLocalDay(now);
    const start = new Date(Date.UTC(now.getFullYear(), now.getMonth() - 11, 1));

    calendar.on('click', (...args: unknown[]) => {
      const timestamp = args[1];
      if (typeof timestamp !== 'number') return;
      live.current.selectedUtc = timestamp;
      markSelected();
      live.current.onSelect(localDayOfUtc(timestamp));
    });
    calendar.on('fill', markSelected);

    let disposed = false;
    readyRef.current = false;
    const painted = live.current.data;
    void calendar
      .paint(
        {
          itemSelector: element,
          range: 12,
          animationDuration: 0,
          domain: {
            type: 'month',
            gutter: 15,
            label: { text: 'MMMM', position: 'top', textAlign: 'start' },
          },
          subDomain: { type: 'day', width: 22, height: 22, radius: 2, gutter: 3, label: 'D' },
          date: {
            start,
            highlight: [new Date(todayUtc)],
            // A name of its own, so that the week start set here stays with the calendar.
            locale: { ...dateLib, name: `pv-${dateLib.name}`, weekStart },
            timezone: 'UTC',
          },
          data: {
            source: painted,
            x: 'date',
            y: 'value',
            groupY: (values: (string | number | null)[]) => values[0] ?? null,
            defaultValue: null,
          },
          scale: {
            color: {
              type: 'linear',
              domain: HEATMAP_COLOURS.domain,
              range: HEATMAP_COLOURS.range,
              interpolate: 'hsl',
            },
          },
        },
        [
          [
            Tooltip,
            {
              text: (timestamp: number, value: number | null) =>
                heatmapTooltip(timestamp, value, live.current.t, live.current.locale),
            },
          ],
        ],
      )
      .then(() => {
        if (disposed) return;
        readyRef.current = true;
        if (live.current.data !== painted) void calendar.fill(live.current.data);
        markSelected();
        const scroller = scrollRef.current;
        if (scroller) scroller.scrollLeft = scroller.scrollWidth;
      });

    return () => {
      disposed = true;
      readyRef.current = false;
      calendarRef.current = null;
      void calendar.destroy();
      element.replaceChildren();
    };
  }, [dateLib, weekStart]);

  // New data refills the cells of the drawn calendar without drawing it anew.
  useEffect(() => {
    if (readyRef.current) void calendarRef.current?.fill(data);
  }, [data]);

  useEffect(markSelected, [selected]);

  const move = (direction: 'previous' | 'next') => {
    const calendar = calendarRef.current;
    if (!calendar || !readyRef.current) return;
    void (direction === 'previous' ? calendar.previous() : calendar.next()).then(markSelected);
  };

  return (
    <div className="heatmap">
      <button
        type="button"
        className="icon-button heatmap-nav"
        aria-label={t('heatmap.previous')}
        title={t('heatmap.previous')}
        onClick={() => move('previous')}
      >
        <ChevronLeft size={18} aria-hidden="true" />
      </button>
      <div className="heatmap-scroll" ref={scrollRef}>
        <div ref={containerRef} className="heatmap-calendar" />
      </div>
      <button
        type="button"
        className="icon-button heatmap-nav"
        aria-label={t('heatmap.next')}
        title={t('heatmap.next')}
        onClick={() => move('next')}
      >
        <ChevronRight size={18} aria-hidden="true" />
      </button>
    </div>
  );
}

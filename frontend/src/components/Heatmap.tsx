// The twelve-month calendar of days with and without outages. Loaded on
// demand: the calendar library and its chart dependencies are the page's
// largest part.
//
// The library draws the calendar as a picture. For the keyboard and for
// screen readers the calendar is also a grid of its own: the scrolling box
// around the picture is the one tab stop, with role "grid"; its rows (one
// per week, out of sight) carry each day's label, and the arrow keys move
// the active day, which the picture marks and whose tooltip it shows.
import {
  useEffect,
  useLayoutEffect,
  useId,
  useMemo,
  useRef,
  useState,
  type FocusEvent,
  type KeyboardEvent,
} from 'react';
import CalHeatmap from 'cal-heatmap';
import Tooltip from 'cal-heatmap/plugins/Tooltip';
// The calendar animates through d3 transitions, which add themselves to d3's
// selections when loaded. It never imports them by name, so the bundler
// would leave them out.
import 'd3-transition';
import 'cal-heatmap/cal-heatmap.css';
import { ChevronLeft, ChevronRight } from 'lucide-react';
import { speedUpCalendarDates } from '../lib/calendarDate';
import { dayAfterKey, gridWeeks, monthEndUtc, monthStartUtc, weekdayNames } from '../lib/calendarGrid';
import { dateKey } from '../lib/dates';
import type { DateLibLocale } from '../lib/dateLocale';
import {
  HEATMAP_COLOURS,
  HEATMAP_SCALE_END,
  heatmapColour,
  heatmapData,
  heatmapDayLabel,
  heatmapTooltip,
  localDayOfUtc,
  textColourOn,
  utcOfLocalDay,
} from '../lib/heatmap';
import type { DailyOutageReport } from '../lib/types';
import { today } from '../lib/zone';
import { usePageView } from '../pageView';

interface HeatmapProps {
  dateLib: DateLibLocale;
  reports: DailyOutageReport[];
  selected: Date;
  onSelect: (day: Date) => void;
}

const MONTHS = 12;
const CELL = 22;
const GUTTER = 3;
// Room above each month's days for its name and the weekday names.
const LABEL_HEIGHT = 36;
const SVG_NS = 'http://www.w3.org/2000/svg';
const NO_DATA_TEXT = '#374151';
const FUTURE_TEXT = '#9ca3af';

interface CellElement extends SVGRectElement {
  __data__?: { t: number };
}

function cells(root: HTMLElement | null): CellElement[] {
  return root ? [...root.querySelectorAll<CellElement>('rect.ch-subdomain-bg')] : [];
}

function cellOf(root: HTMLElement | null, day: number): CellElement | undefined {
  return cells(root).find((cell) => cell.__data__?.t === day);
}

function monthsBetween(from: number, to: number): number {
  const a = new Date(from);
  const b = new Date(to);
  return (b.getUTCFullYear() - a.getUTCFullYear()) * 12 + b.getUTCMonth() - a.getUTCMonth();
}

/** Writes the weekday names above the days of one month block. */
function labelWeekdays(domain: SVGSVGElement, names: readonly string[]) {
  let group = domain.querySelector<SVGGElement>(':scope > g.heatmap-weekdays');
  if (!group) {
    group = document.createElementNS(SVG_NS, 'g');
    group.setAttribute('class', 'heatmap-weekdays');
    domain.appendChild(group);
  }
  names.forEach((name, i) => {
    let text = group.children.item(i);
    if (!text) {
      text = document.createElementNS(SVG_NS, 'text');
      text.setAttribute('x', String(i * (CELL + GUTTER) + CELL / 2));
      text.setAttribute('y', String(LABEL_HEIGHT - 6));
      text.setAttribute('text-anchor', 'middle');
      group.appendChild(text);
    }
    if (text.textContent !== name) text.textContent = name;
  });
}

export default function Heatmap({ dateLib, reports, selected, onSelect }: HeatmapProps) {
  const { t, language, locale, weekStart, zone } = usePageView();
  const containerRef = useRef<HTMLDivElement>(null);
  const scrollRef = useRef<HTMLDivElement>(null);
  const calendarRef = useRef<CalHeatmap | null>(null);
  // Set once the calendar has been drawn; until then new data waits for the drawing.
  const readyRef = useRef(false);
  const idPrefix = useId();
  const legendId = `${idPrefix}-legend`;
  const data = useMemo(() => heatmapData(reports), [reports]);
  const byDay = useMemo(() => new Map(data.map((d) => [d.date, d])), [data]);

  const todayUtc = utcOfLocalDay(today(zone));
  const selectedUtc = utcOfLocalDay(selected);
  const currentMonth = monthStartUtc(todayUtc);
  // The first month shown; the library moves by the same steps.
  const [firstMonth, setFirstMonth] = useState(() => monthStartUtc(currentMonth, 1 - MONTHS));
  const firstMonthRef = useRef(firstMonth);
  const lastDay = monthEndUtc(monthStartUtc(firstMonth, MONTHS - 1));
  const atCurrentMonth = monthStartUtc(firstMonth, MONTHS - 1) >= currentMonth;
  // The grid's active day, and whether it is shown (the grid has the keyboard's focus).
  const [active, setActive] = useState(selectedUtc);
  const [focusShown, setFocusShown] = useState(false);
  // Counts finished drawings, so that marks follow the library's new cells.
  const [painted, setPainted] = useState(0);

  const weekdaysShort = useMemo(() => weekdayNames(locale, weekStart, 'short'), [locale, weekStart]);
  const weekdaysLong = useMemo(() => weekdayNames(locale, weekStart, 'long'), [locale, weekStart]);

  // The painted calendar reads these when it fills cells and shows tooltips;
  // they are taken in before any effect of a render runs.
  const live = useRef({ t, locale, data, onSelect, selectedUtc, todayUtc, active, focusShown, weekdaysShort });
  useLayoutEffect(() => {
    live.current = { t, locale, data, onSelect, selectedUtc, todayUtc, active, focusShown, weekdaysShort };
  });

  const decorate = () => {
    const root = containerRef.current;
    if (!root) return;
    const now = live.current;
    for (const cell of cells(root)) {
      const day = cell.__data__?.t;
      cell.classList.toggle('selected', day === now.selectedUtc);
      cell.classList.toggle('future', day !== undefined && day > now.todayUtc);
      cell.classList.toggle('focused', now.focusShown && day === now.active);
    }
    for (const domain of root.querySelectorAll<SVGSVGElement>('svg.ch-domain'))
      labelWeekdays(domain, now.weekdaysShort);
  };

  const select = (day: number) => {
    if (day > live.current.todayUtc) return;
    live.current.selectedUtc = day;
    setActive(day);
    decorate();
    live.current.onSelect(localDayOfUtc(day));
  };

  // Draw (again) when the locale or its week start changes, or today (the
  // program's zone may come after the first drawing).
  useEffect(() => {
    const element = containerRef.current;
    if (!element) return;
    const calendar = new CalHeatmap();
    speedUpCalendarDates(calendar);
    calendarRef.current = calendar;
    const start = monthStartUtc(currentMonth, 1 - MONTHS);
    firstMonthRef.current = start;
    setFirstMonth(start);

    calendar.on('click', (...args: unknown[]) => {
      const timestamp = args[1];
      if (typeof timestamp === 'number') select(timestamp);
    });
    calendar.on('fill', decorate);

    let disposed = false;
    readyRef.current = false;
    const painted = live.current.data;
    void calendar
      .paint(
        {
          itemSelector: element,
          range: MONTHS,
          animationDuration: 0,
          domain: {
            type: 'month',
            gutter: 15,
            label: {
              text: 'MMMM',
              position: 'top',
              textAlign: 'start',
              height: LABEL_HEIGHT,
              // The month's name at the top; the weekday names below it.
              offset: { x: 0, y: 3 - LABEL_HEIGHT / 2 },
            },
          },
          // A week per row, a weekday per column, as the arrow keys move.
          subDomain: {
            type: 'xDay',
            width: CELL,
            height: CELL,
            radius: 2,
            gutter: GUTTER,
            label: 'D',
            color: (timestamp: number, value: number | null, background: string) =>
              timestamp > live.current.todayUtc
                ? FUTURE_TEXT
                : typeof value !== 'number'
                  ? NO_DATA_TEXT
                  : textColourOn(background),
          },
          date: {
            start: new Date(start),
            max: new Date(todayUtc),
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
        decorate();
        setPainted((n) => n + 1);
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
    // `select` and `decorate` work through refs and a state setter only, so the
    // ones of the first render serve; a new one must not draw the calendar again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [dateLib, weekStart, currentMonth, todayUtc]);

  // New data refills the cells of the drawn calendar without drawing it anew.
  useEffect(() => {
    if (readyRef.current) void calendarRef.current?.fill(data);
  }, [data]);

  useEffect(() => setActive(selectedUtc), [selectedUtc]);

  // The marks follow the selection and the active day; while the grid has
  // the keyboard's focus, the active day is scrolled into view with its tooltip.
  useEffect(() => {
    decorate();
    if (!focusShown) return;
    const cell = cellOf(containerRef.current, active);
    if (!cell) return;
    cell.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    cell.dispatchEvent(new MouseEvent('mouseover'));
  }, [active, focusShown, selectedUtc, painted, weekdaysShort]);

  /** Moves the calendar by `months` (negative: back); never past the current month. */
  const shift = (months: number) => {
    const calendar = calendarRef.current;
    if (!calendar || !readyRef.current) return;
    const latest = monthStartUtc(currentMonth, 1 - MONTHS);
    const first = Math.min(monthStartUtc(firstMonthRef.current, months), latest);
    const steps = monthsBetween(firstMonthRef.current, first);
    if (steps === 0) return;
    firstMonthRef.current = first;
    setFirstMonth(first);
    void (steps < 0 ? calendar.previous(-steps) : calendar.next(steps)).then(() => {
      decorate();
      setPainted((n) => n + 1);
    });
  };

  const goTo = (day: number) => {
    const first = firstMonthRef.current;
    if (day < first) shift(monthsBetween(first, day));
    else if (day > monthEndUtc(monthStartUtc(first, MONTHS - 1)))
      shift(monthsBetween(monthStartUtc(first, MONTHS - 1), day));
    setActive(day);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.target !== event.currentTarget || event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      setFocusShown(true);
      select(active);
      return;
    }
    const target = dayAfterKey(active, event.key, weekStart);
    if (target === null) return;
    event.preventDefault();
    setFocusShown(true);
    // Future days have nothing to show: the way ends at today.
    const day = Math.min(target, todayUtc);
    if (day !== active) goTo(day);
  };

  const onFocus = (event: FocusEvent<HTMLDivElement>) => {
    if (event.target !== event.currentTarget) return;
    const first = firstMonthRef.current;
    const last = Math.min(monthEndUtc(monthStartUtc(first, MONTHS - 1)), todayUtc);
    const inView = (day: number) => day >= first && day <= last;
    if (!inView(active)) setActive(inView(selectedUtc) ? selectedUtc : Math.min(Math.max(active, first), last));
    // A click on a day focuses the grid too; only the keyboard's focus is marked.
    if (event.currentTarget.matches(':focus-visible')) setFocusShown(true);
  };

  const onBlur = (event: FocusEvent<HTMLDivElement>) => {
    if (event.currentTarget.contains(event.relatedTarget)) return;
    setFocusShown(false);
    cellOf(containerRef.current, active)?.dispatchEvent(new MouseEvent('mouseout'));
  };

  const cellId = (day: number) => `${idPrefix}-day-${dateKey(localDayOfUtc(day))}`;
  const weeks = useMemo(() => gridWeeks(firstMonth, lastDay, weekStart), [firstMonth, lastDay, weekStart]);
  const labels = useMemo(() => {
    const map = new Map<number, string>();
    for (const week of weeks) {
      for (const day of week) if (day !== null) map.set(day, heatmapDayLabel(day, byDay.get(day), t, locale, language));
    }
    return map;
  }, [weeks, byDay, t, locale, language]);
  const activeInGrid = labels.has(active);

  return (
    <>
      <div className="heatmap">
        <button
          type="button"
          className="icon-button heatmap-nav"
          aria-label={t('heatmap.previous')}
          title={t('heatmap.previous')}
          onClick={() => shift(-1)}
        >
          <ChevronLeft size={18} aria-hidden="true" />
        </button>
        <div
          className="heatmap-scroll"
          ref={scrollRef}
          role="grid"
          tabIndex={0}
          aria-label={t('heatmap.label')}
          aria-describedby={legendId}
          aria-activedescendant={activeInGrid ? cellId(active) : undefined}
          onKeyDown={onKeyDown}
          onFocus={onFocus}
          onBlur={onBlur}
        >
          <div ref={containerRef} className="heatmap-calendar" aria-hidden="true" />
          <svg className="heatmap-defs" aria-hidden="true" focusable="false">
            <defs>
              <pattern
                id="heatmap-no-data"
                width="4"
                height="4"
                patternUnits="userSpaceOnUse"
                patternTransform="rotate(45)"
              >
                <rect width="4" height="4" fill="#ffffff" />
                <line x1="0" y1="0" x2="0" y2="4" stroke="#9ca3af" strokeWidth="1.5" />
              </pattern>
            </defs>
          </svg>
          <div role="rowgroup" className="visually-hidden">
            <div role="row">
              {weekdaysLong.map((name) => (
                <span role="columnheader" key={name}>
                  {name}
                </span>
              ))}
            </div>
            {weeks.map((week) => (
              <div role="row" key={week.find((day) => day !== null)}>
                {week.map((day, i) =>
                  day === null ? (
                    <span role="gridcell" key={`empty-${i}`} />
                  ) : (
                    <span
                      role="gridcell"
                      key={day}
                      id={cellId(day)}
                      aria-selected={day === selectedUtc}
                      aria-disabled={day > todayUtc ? true : undefined}
                    >
                      {labels.get(day)}
                    </span>
                  ),
                )}
              </div>
            ))}
          </div>
        </div>
        <button
          type="button"
          className="icon-button heatmap-nav"
          aria-label={t('heatmap.next')}
          title={t('heatmap.next')}
          disabled={atCurrentMonth}
          onClick={() => shift(1)}
        >
          <ChevronRight size={18} aria-hidden="true" />
        </button>
      </div>
      <div className="heatmap-legend" id={legendId}>
        <span className="heatmap-legend-title">{t('heatmap.legend')}:</span>
        <span className="heatmap-legend-item">
          <span className="heatmap-swatch no-data" aria-hidden="true" />
          {t('heatmap.noData')}
        </span>
        <span className="heatmap-legend-item">
          <span className="heatmap-swatch" aria-hidden="true" style={{ background: heatmapColour(0) }} />
          {t('heatmap.noOutages')}
        </span>
        <span className="heatmap-legend-item">
          <span className="heatmap-swatch" aria-hidden="true" style={{ background: heatmapColour(1) }} />
          {t('heatmap.outage')}
        </span>
        <span className="heatmap-legend-item">
          <span
            className="heatmap-swatch ramp"
            aria-hidden="true"
            style={{
              background: `linear-gradient(to right, ${[2, 7, 14, 25, 37, HEATMAP_SCALE_END].map(heatmapColour).join(', ')})`,
            }}
          />
          {t('heatmap.outages', { count: `${HEATMAP_SCALE_END}+` })}
        </span>
      </div>
    </>
  );
}

import { useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { CalendarDays, ChevronDown, Download, FileSpreadsheet, FileText, Settings, X } from 'lucide-react';
import type { MessageKey } from '../i18n/messages';
import type { Translate } from '../i18n/text';
import { downloadReport, type ReportFailure } from '../lib/api';
import { formatShortDate } from '../lib/dates';
import {
  EXPORT_PERIOD_KINDS,
  last30DaysPeriod,
  monthPeriod,
  rangePeriod,
  reportHref,
  type ExportPeriodKind,
  type ReportPeriod,
} from '../lib/exportPeriod';
import { PILL_TEXT, type LiveKind } from '../lib/liveState';
import type { DayRange } from './DeletePanel';
import { today, type Zone } from '../lib/zone';
import { usePageView } from '../pageView';
import { RangePopover } from './RangePopover';

interface HeaderProps {
  live: LiveKind;
  /** The day selected in the calendar: the export menu offers its month. */
  selected: Date;
  onOpenSettings: () => void;
}

export function Header({ live, selected, onOpenSettings }: HeaderProps) {
  const { t } = usePageView();
  return (
    <header className="header">
      <div className="brand">
        <div className="logo" aria-hidden="true">
          P
        </div>
        <div>
          <h1 className="product">
            Pulse<span className="product-accent">Vane</span>
          </h1>
          <p className="tagline">{t('app.tagline')}</p>
        </div>
      </div>
      <div className="header-actions">
        <StatusPill live={live} />
        <ExportMenu selected={selected} />
        <button
          type="button"
          className="icon-button"
          aria-label={t('settings.open')}
          title={t('settings.open')}
          onClick={onOpenSettings}
        >
          <Settings size={18} aria-hidden="true" />
        </button>
      </div>
    </header>
  );
}

export function StatusPill({ live }: { live: LiveKind }) {
  const { t } = usePageView();
  return (
    <span className={`status-pill ${live}`} role="status">
      <span className="status-dot" aria-hidden="true" />
      {t(PILL_TEXT[live])}
    </span>
  );
}

interface ExportFailure extends ReportFailure {
  file: MessageKey;
}

/** The message for a failed report download, with the server's own text. */
export function exportFailureText(t: Translate, failure: ExportFailure): string {
  const file = t(failure.file);
  if (failure.status === null) return t('export.unreachable', { file });
  const parts = [t('export.failed', { file, status: failure.status })];
  if (failure.message) parts.push(failure.message);
  if (failure.retryAfterSec !== null) parts.push(t('export.retryAfter', { seconds: failure.retryAfterSec }));
  return parts.join(' ');
}

const REPORTS = [
  {
    href: '/pdf',
    file: 'export.pdf',
    description: 'export.pdfDescription',
    fallbackName: 'pulsevane_report.pdf',
    Icon: FileText,
  },
  {
    href: '/csv',
    file: 'export.csv',
    description: 'export.csvDescription',
    fallbackName: 'pulsevane.zip',
    Icon: FileSpreadsheet,
  },
] as const;

const PERIOD_TEXT: Record<ExportPeriodKind, MessageKey> = {
  month: 'export.periodMonth',
  last30: 'export.periodLast30',
  range: 'export.periodRange',
  everything: 'export.periodEverything',
};

function monthName(date: Date, locale: string): string {
  const options: Intl.DateTimeFormatOptions = { month: 'long', year: 'numeric' };
  try {
    return new Intl.DateTimeFormat(locale, options).format(date);
  } catch {
    return new Intl.DateTimeFormat('en-US', options).format(date);
  }
}

/** The period of a choice, computed when the report is asked for; null for everything or a range without a start. */
function periodOf(kind: ExportPeriodKind, selected: Date, range: DayRange, zone: Zone): ReportPeriod | null {
  switch (kind) {
    case 'month':
      return monthPeriod(selected, zone);
    case 'last30':
      return last30DaysPeriod(today(zone), zone);
    case 'range':
      return rangePeriod(range.from, range.to, zone);
    case 'everything':
      return null;
  }
}

function ExportMenu({ selected }: { selected: Date }) {
  const { t, locale, zone } = usePageView();
  const [open, setOpen] = useState(false);
  const [kind, setKind] = useState<ExportPeriodKind>('everything');
  const [range, setRange] = useState<DayRange>({});
  const [pickerOpen, setPickerOpen] = useState(false);
  const [failure, setFailure] = useState<ExportFailure | null>(null);
  const [busy, setBusy] = useState(0);
  const rootRef = useRef<HTMLDivElement>(null);

  // A range with only its start is that one day.
  const closePicker = () => {
    setPickerOpen(false);
    setRange((r) => (r.from && !r.to ? { from: r.from, to: r.from } : r));
  };
  const rangeText = (d: Date | undefined) => (d ? formatShortDate(d, locale) : '…');

  // The link stays a plain download link for the browser's own means (open
  // in a new tab, save link as); a click fetches the file first, so that a
  // refused report is said on the page instead of a silently failed download.
  const period = periodOf(kind, selected, range, zone);
  const ready = kind !== 'range' || period !== null;

  const onChoose = (event: ReactMouseEvent<HTMLAnchorElement>, report: (typeof REPORTS)[number]) => {
    if (!ready) {
      event.preventDefault();
      return;
    }
    setOpen(false);
    setPickerOpen(false);
    if (event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
    event.preventDefault();
    setFailure(null);
    setBusy((n) => n + 1);
    void downloadReport(reportHref(report.href, periodOf(kind, selected, range, zone)), report.fallbackName)
      .then((failed) => {
        if (failed) setFailure({ ...failed, file: report.file });
      })
      .finally(() => setBusy((n) => n - 1));
  };

  useEffect(() => {
    if (!open) return;
    const onPointerDown = (event: MouseEvent) => {
      if (rootRef.current && !rootRef.current.contains(event.target as Node)) {
        setOpen(false);
        setPickerOpen(false);
      }
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        setOpen(false);
        setPickerOpen(false);
      }
    };
    document.addEventListener('mousedown', onPointerDown);
    document.addEventListener('keydown', onKeyDown);
    return () => {
      document.removeEventListener('mousedown', onPointerDown);
      document.removeEventListener('keydown', onKeyDown);
    };
  }, [open]);

  return (
    <div className="menu-root" ref={rootRef}>
      <button
        type="button"
        className="button secondary"
        title={t('export.report')}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-busy={busy > 0}
        onClick={() => {
          setOpen((v) => !v);
          setPickerOpen(false);
        }}
      >
        <Download size={16} aria-hidden="true" />
        <span>{t('export.label')}</span>
        <ChevronDown size={14} aria-hidden="true" />
      </button>
      {open && (
        <div className="menu">
          <fieldset className="export-periods">
            <legend className="export-periods-title">{t('export.period')}</legend>
            {EXPORT_PERIOD_KINDS.map((k) => (
              <label key={k} className="choice">
                <input
                  type="radio"
                  name="export-period"
                  value={k}
                  checked={kind === k}
                  onChange={() => {
                    setKind(k);
                    if (k === 'range' && !range.from) {
                      setRange({ from: selected, to: selected });
                    }
                  }}
                />
                <span>{t(PERIOD_TEXT[k], { month: monthName(selected, locale) })}</span>
              </label>
            ))}
            {kind === 'range' && (
              <div className="range-picker">
                <button
                  type="button"
                  className="button secondary range-button"
                  aria-haspopup="dialog"
                  aria-expanded={pickerOpen}
                  aria-label={`${t('export.rangeButton')}: ${rangeText(range.from)} – ${rangeText(range.to)}`}
                  onClick={() => {
                    if (pickerOpen) closePicker();
                    else setPickerOpen(true);
                  }}
                >
                  <CalendarDays size={16} aria-hidden="true" />
                  <span>
                    {rangeText(range.from)} – {rangeText(range.to)}
                  </span>
                </button>
                {pickerOpen && <RangePopover range={range} loading={t('events.loading')} onChange={setRange} />}
              </div>
            )}
          </fieldset>
          <div role="menu" aria-label={t('export.report')}>
            {REPORTS.map((report) => (
              <a
                key={report.href}
                className="menu-item"
                role="menuitem"
                href={ready ? reportHref(report.href, period) : undefined}
                aria-disabled={ready ? undefined : true}
                download
                onClick={(event) => onChoose(event, report)}
              >
                <report.Icon size={18} aria-hidden="true" />
                <span>
                  <span className="menu-item-title">{t(report.file)}</span>
                  <span className="menu-item-description">{t(report.description)}</span>
                </span>
              </a>
            ))}
          </div>
        </div>
      )}
      {failure && (
        <div className="export-error" role="alert">
          <span>{exportFailureText(t, failure)}</span>
          <button
            type="button"
            className="icon-button small"
            aria-label={t('export.dismiss')}
            title={t('export.dismiss')}
            onClick={() => setFailure(null)}
          >
            <X size={14} aria-hidden="true" />
          </button>
        </div>
      )}
    </div>
  );
}

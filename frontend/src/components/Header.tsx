import { useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { ChevronDown, Download, FileSpreadsheet, FileText, Settings, X } from 'lucide-react';
import type { MessageKey } from '../i18n/messages';
import type { Translate } from '../i18n/text';
import { downloadReport, type ReportFailure } from '../lib/api';
import { PILL_TEXT, type LiveKind } from '../lib/liveState';

interface HeaderProps {
  t: Translate;
  live: LiveKind;
  onOpenSettings: () => void;
}

export function Header({ t, live, onOpenSettings }: HeaderProps) {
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
        <StatusPill t={t} live={live} />
        <ExportMenu t={t} />
        <button type="button" className="icon-button" aria-label={t('settings.open')} title={t('settings.open')} onClick={onOpenSettings}>
          <Settings size={18} aria-hidden="true" />
        </button>
      </div>
    </header>
  );
}

export function StatusPill({ t, live }: { t: Translate; live: LiveKind }) {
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
  { href: '/pdf', file: 'export.pdf', description: 'export.pdfDescription', fallbackName: 'pulsevane_report.pdf', Icon: FileText },
  { href: '/csv', file: 'export.csv', description: 'export.csvDescription', fallbackName: 'pulsevane.zip', Icon: FileSpreadsheet },
] as const;

function ExportMenu({ t }: { t: Translate }) {
  const [open, setOpen] = useState(false);
  const [failure, setFailure] = useState<ExportFailure | null>(null);
  const [busy, setBusy] = useState(0);
  const rootRef = useRef<HTMLDivElement>(null);

  // The link stays a plain download link for the browser's own means (open
  // in a new tab, save link as); a click fetches the file first, so that a
  // refused report is said on the page instead of a silently failed download.
  const onChoose = (event: ReactMouseEvent<HTMLAnchorElement>, report: (typeof REPORTS)[number]) => {
    setOpen(false);
    if (event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
    event.preventDefault();
    setFailure(null);
    setBusy((n) => n + 1);
    void downloadReport(report.href, report.fallbackName)
      .then((failed) => {
        if (failed) setFailure({ ...failed, file: report.file });
      })
      .finally(() => setBusy((n) => n - 1));
  };

  useEffect(() => {
    if (!open) return;
    const onPointerDown = (event: MouseEvent) => {
      if (rootRef.current && !rootRef.current.contains(event.target as Node)) setOpen(false);
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape') setOpen(false);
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
        onClick={() => setOpen((v) => !v)}
      >
        <Download size={16} aria-hidden="true" />
        <span>{t('export.label')}</span>
        <ChevronDown size={14} aria-hidden="true" />
      </button>
      {open && (
        <div className="menu" role="menu">
          {REPORTS.map((report) => (
            <a
              key={report.href}
              className="menu-item"
              role="menuitem"
              href={report.href}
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

import { useEffect, useRef, useState } from 'react';
import { ChevronDown, Download, FileSpreadsheet, FileText, Settings } from 'lucide-react';
import type { Translate } from '../i18n/text';
import type { ConnectionStatus } from '../lib/types';

interface HeaderProps {
  t: Translate;
  status: ConnectionStatus;
  onOpenSettings: () => void;
}

export function Header({ t, status, onOpenSettings }: HeaderProps) {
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
        <StatusPill t={t} status={status} />
        <ExportMenu t={t} />
        <button type="button" className="icon-button" aria-label={t('settings.open')} title={t('settings.open')} onClick={onOpenSettings}>
          <Settings size={18} aria-hidden="true" />
        </button>
      </div>
    </header>
  );
}

export function StatusPill({ t, status }: { t: Translate; status: ConnectionStatus }) {
  const [style, text] =
    status === 'Online'
      ? ['online', t('status.online')]
      : status === 'Offline'
        ? ['offline', t('status.offline')]
        : ['pending', t('status.connecting')];
  return (
    <span className={`status-pill ${style}`} role="status">
      <span className="status-dot" aria-hidden="true" />
      {text}
    </span>
  );
}

function ExportMenu({ t }: { t: Translate }) {
  const [open, setOpen] = useState(false);
  const rootRef = useRef<HTMLDivElement>(null);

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
        onClick={() => setOpen((v) => !v)}
      >
        <Download size={16} aria-hidden="true" />
        <span>{t('export.label')}</span>
        <ChevronDown size={14} aria-hidden="true" />
      </button>
      {open && (
        <div className="menu" role="menu">
          <a className="menu-item" role="menuitem" href="/pdf" download onClick={() => setOpen(false)}>
            <FileText size={18} aria-hidden="true" />
            <span>
              <span className="menu-item-title">{t('export.pdf')}</span>
              <span className="menu-item-description">{t('export.pdfDescription')}</span>
            </span>
          </a>
          <a className="menu-item" role="menuitem" href="/csv" download onClick={() => setOpen(false)}>
            <FileSpreadsheet size={18} aria-hidden="true" />
            <span>
              <span className="menu-item-title">{t('export.csv')}</span>
              <span className="menu-item-description">{t('export.csvDescription')}</span>
            </span>
          </a>
        </div>
      )}
    </div>
  );
}

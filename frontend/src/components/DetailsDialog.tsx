import { useEffect, useId, useMemo, useRef, useState } from 'react';
import { Check, Copy, X } from 'lucide-react';
import { eventDetails, eventSummaryText } from '../lib/eventDetails';
import type { Outage } from '../lib/types';
import { usePageView } from '../pageView';
import { Modal } from './Modal';

interface DetailsDialogProps {
  outage: Outage;
  ongoing: boolean;
  onClose: () => void;
}

const COPIED_MS = 1600;

export function DetailsDialog({ outage, ongoing, onClose }: DetailsDialogProps) {
  const titleId = useId();
  const view = usePageView();
  const { t } = view;
  const details = useMemo(() => eventDetails(outage, view), [outage, view]);
  const durationText = ongoing ? t('events.ongoing') : details.duration;
  const [copied, setCopied] = useState(false);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(eventSummaryText({ ...details, duration: durationText }, t));
      setCopied(true);
      window.clearTimeout(timer.current);
      timer.current = window.setTimeout(() => setCopied(false), COPIED_MS);
    } catch {
      console.error('Failed to copy event details.');
    }
  };

  const rows: [string, string][] = [
    [t('details.gateway'), details.gateway],
    ['SSID', details.ssid],
    ['ISP', details.isp],
    [t('details.publicIp'), details.publicIp],
  ];

  return (
    <Modal titleId={titleId} onClose={onClose} className="details-dialog">
      <div className="modal-header">
        <h2 id={titleId}>{t('details.title')}</h2>
        <button
          type="button"
          className="icon-button"
          aria-label={t('details.close')}
          title={t('details.close')}
          onClick={onClose}
        >
          <X size={18} aria-hidden="true" />
        </button>
      </div>
      <div className="modal-body">
        <div className="details-reason">
          <p className="details-short">{details.short}</p>
          {details.long && <p className="details-long">{details.long}</p>}
        </div>
        <dl className="details-grid">
          <div>
            <dt>{t('events.started')}</dt>
            <dd>
              {details.date} · {details.time}
            </dd>
          </div>
          <div>
            <dt>{t('events.duration')}</dt>
            <dd>{durationText}</dd>
          </div>
          {details.cause && (
            <div className="details-cause">
              <dt>{t('details.cause')}</dt>
              <dd>{details.cause}</dd>
            </div>
          )}
        </dl>
        <h3 className="details-section">{t('details.connection')}</h3>
        <dl className="details-list">
          {rows.map(([label, value]) => (
            <div key={label}>
              <dt>{label}</dt>
              <dd>{value}</dd>
            </div>
          ))}
          <div>
            <dt>{t('details.vpnActive')}</dt>
            <dd>
              <span className={details.vpnActive ? 'vpn-dot on' : 'vpn-dot'} aria-hidden="true">
                ●
              </span>{' '}
              {details.vpnActive ? t('details.yes') : t('details.no')}
            </dd>
          </div>
        </dl>
        <h3 className="details-section">{t('details.interface')}</h3>
        <dl className="details-list">
          <div>
            <dt>{t('details.name')}</dt>
            <dd>{details.interfaceName}</dd>
          </div>
          <div>
            <dt>{t('details.hardwareAddress')}</dt>
            <dd className="mono">{details.hardwareAddress}</dd>
          </div>
        </dl>
      </div>
      <div className="modal-footer">
        <button type="button" className="button secondary" onClick={() => void copy()}>
          {copied ? <Check size={16} aria-hidden="true" /> : <Copy size={16} aria-hidden="true" />}
          <span aria-live="polite">{copied ? t('details.copied') : t('details.copy')}</span>
        </button>
      </div>
    </Modal>
  );
}

import { useState } from 'react';
import { CircleCheck, Trash2 } from 'lucide-react';
import { formatShortDate, formatTime, fromUnix } from '../lib/dates';
import { barPercent, dayView, dayWatchedSec } from '../lib/dayView';
import { formatDuration } from '../lib/duration';
import type { ConnectionStatus, DailyOutageReport, Outage } from '../lib/types';
import { formatHoursMinutes } from '../lib/watched';
import { DeletePanel } from './DeletePanel';
import { DetailsDialog } from './DetailsDialog';
import { usePageView } from '../pageView';

interface DayViewProps {
  reports: DailyOutageReport[];
  date: Date;
  status: ConnectionStatus;
  dataReady: boolean;
  /** Today's monitored seconds from the figures (MonitorActiveSec of the day), when they have come. */
  todayWatchedSec?: number;
  onDeleted: () => void;
}

const REASON_CLASSES: Record<string, string> = {
  DNSFailed: 'reason-dns',
  ConnectivityFailure: 'reason-connectivity',
  LocalNetworkFailure: 'reason-local-failure',
  LocalNetworkUnavailable: 'reason-local-unavailable',
  CaptivePortal: 'reason-captive',
  WebBlocked: 'reason-web',
  BriefInterruption: 'reason-brief',
};

export function reasonClass(diagnostics: string): string {
  return REASON_CLASSES[diagnostics] ?? 'reason-unknown';
}

export function DayView({ reports, date, status, dataReady, todayWatchedSec, onDeleted }: DayViewProps) {
  const { t, language, locale, zone } = usePageView();
  const [deleting, setDeleting] = useState(false);
  const [details, setDetails] = useState<{ outage: Outage; ongoing: boolean } | null>(null);
  const view = dayView(reports, date, status, zone);
  const dateText = formatShortDate(date, locale);
  const count = view.outages.length;
  const total = formatDuration(view.totalSec, language);
  const watchedSec = dayWatchedSec(reports, date, zone, todayWatchedSec);

  return (
    <section className="card day-card" aria-labelledby="day-title">
      <div className="card-header day-header">
        <div>
          <h2 id="day-title">{dateText}</h2>
          {dataReady && (
            <p className="day-summary">
              {count === 1
                ? t('events.summaryOne', { duration: total })
                : t('events.summaryMany', { count, duration: total })}
            </p>
          )}
          {dataReady && watchedSec !== undefined && watchedSec > 0 && (
            <p className="day-watched">{t('events.watched', { duration: formatHoursMinutes(watchedSec, t) })}</p>
          )}
        </div>
        <button
          type="button"
          className="icon-button danger"
          title={t('events.deleteData')}
          aria-label={t('events.deleteData')}
          aria-expanded={deleting}
          onClick={() => setDeleting(true)}
        >
          <Trash2 size={18} aria-hidden="true" />
        </button>
      </div>

      {deleting ? (
        <DeletePanel
          date={date}
          dateText={dateText}
          onCancel={() => setDeleting(false)}
          onDeleted={() => {
            setDeleting(false);
            onDeleted();
          }}
        />
      ) : !dataReady ? (
        <p className="day-empty">{t('events.loading')}</p>
      ) : count === 0 ? (
        view.monitoringActive ? (
          <div className="day-empty stable">
            <CircleCheck size={28} aria-hidden="true" className="stable-icon" />
            <p className="day-empty-title">{t('events.noOutages')}</p>
            <p>{t('events.stable')}</p>
          </div>
        ) : (
          <div className="day-empty">
            <p className="day-empty-title">{t('events.noData')}</p>
            <p>{t('events.notRunning')}</p>
          </div>
        )
      ) : (
        <div className="table-scroll">
          <table className="events">
            <thead>
              <tr>
                <th scope="col">{t('events.started')}</th>
                <th scope="col">{t('events.reason')}</th>
                <th scope="col">{t('events.duration')}</th>
                <th scope="col" className="details-col">
                  {t('events.details')}
                </th>
              </tr>
            </thead>
            <tbody>
              {view.outages.map((outage, index) => {
                const ongoing = view.firstOngoing && index === 0;
                const time = formatTime(fromUnix(outage.StartedAt), locale, zone);
                const longest = !ongoing && outage.DurationSec > 0 && outage.DurationSec === view.longestSec;
                return (
                  <tr key={`${outage.StartedAt}-${index}`}>
                    <td className="time">{time}</td>
                    <td className="reason-cell">
                      <span className={`reason ${reasonClass(outage.Diagnostics)}`}>
                        {outage.DiagnosticsShort || t('reason.unknown')}
                      </span>
                      {outage.CauseText && <span className="cause-note">{outage.CauseText}</span>}
                    </td>
                    <td className="duration-cell">
                      {ongoing ? (
                        <span className="ongoing">{t('events.ongoing')}</span>
                      ) : (
                        <div className="duration">
                          <div className="duration-bar" aria-hidden="true">
                            <div
                              className={longest ? 'duration-bar-fill longest' : 'duration-bar-fill'}
                              style={{ width: `${barPercent(outage.DurationSec, view.longestSec)}%` }}
                            />
                          </div>
                          <span className="duration-text">{formatDuration(outage.DurationSec, language)}</span>
                        </div>
                      )}
                    </td>
                    <td className="details-col">
                      <button
                        type="button"
                        className="button link"
                        aria-label={t('events.viewDetailsAt', { time })}
                        onClick={() => setDetails({ outage, ongoing })}
                      >
                        {t('events.viewDetails')}
                      </button>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}

      {details && <DetailsDialog outage={details.outage} ongoing={details.ongoing} onClose={() => setDetails(null)} />}
    </section>
  );
}

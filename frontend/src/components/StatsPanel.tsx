import { useState } from 'react';
import type { MessageKey } from '../i18n/messages';
import type { Translate } from '../i18n/text';
import { formatDefaultDate } from '../lib/dates';
import { formatDuration } from '../lib/duration';
import { MISSING } from '../lib/eventDetails';
import { networkName } from '../lib/networks';
import type { ConnState, NetworksByPeriod, NetworkUsage, Stats, StatsByPeriod, StatsPeriod } from '../lib/types';
import { formatWatchedHours } from '../lib/watched';
import type { Zone } from '../lib/zone';
import { usePageView } from '../pageView';

interface StatsPanelProps {
  statistics: StatsByPeriod | null;
  /** The networks of each period; null before the first figures. */
  networks?: NetworksByPeriod | null;
  connectionState: ConnState | null;
}

const PERIODS: { period: StatsPeriod; tab: MessageKey; uptime: MessageKey; outages: MessageKey }[] = [
  { period: 'day', tab: 'stats.today', uptime: 'stats.uptimeToday', outages: 'stats.outagesToday' },
  { period: 'week', tab: 'stats.week', uptime: 'stats.uptimeWeek', outages: 'stats.outagesWeek' },
  { period: 'month', tab: 'stats.month', uptime: 'stats.uptimeMonth', outages: 'stats.outagesMonth' },
];

export function StatsPanel({ statistics, networks, connectionState }: StatsPanelProps) {
  const { t, language, locale, zone } = usePageView();
  const [period, setPeriod] = useState<StatsPeriod>('day');
  const current = PERIODS.find((p) => p.period === period) ?? PERIODS[0]!;
  const stats = statistics?.[period];
  const longest = stats?.LongestDownTime;
  const watched = stats ? watchedText(stats, t, locale) : '';

  const connection: { label: MessageKey; value: string | undefined }[] = [
    { label: 'stats.connection', value: connectionState?.Connection },
    { label: 'stats.network', value: connectionState?.ISP },
    { label: 'stats.publicIp', value: connectionState?.PublicIP },
  ];

  return (
    <section className="card stats-card" aria-labelledby="stats-title">
      <div className="card-header">
        <h2 id="stats-title">{t('stats.connectivity')}</h2>
        <div className="tabs" role="tablist">
          {PERIODS.map((p) => (
            <button
              key={p.period}
              type="button"
              role="tab"
              id={`stats-tab-${p.period}`}
              aria-selected={p.period === period}
              aria-controls="stats-figures"
              className={p.period === period ? 'tab active' : 'tab'}
              onClick={() => setPeriod(p.period)}
            >
              {t(p.tab)}
            </button>
          ))}
        </div>
      </div>

      <dl className="connection-facts">
        {connection.map(({ label, value }) =>
          value ? (
            <div key={label} className="fact">
              <dt>{t(label)}</dt>
              <dd>{value}</dd>
            </div>
          ) : null,
        )}
      </dl>

      <div id="stats-figures" role="tabpanel" aria-labelledby={`stats-tab-${period}`}>
        {stats && (
          <>
            <div className="availability">
              <span className="availability-value">{stats.Availability}</span>
              <span className="availability-label">{t(current.uptime)}</span>
            </div>
            <div className="uptime-bar" aria-hidden="true">
              <div className="uptime-bar-fill" style={{ width: stats.Availability }} />
            </div>
            <p className="downtime-line">
              {formatDuration(stats.TotalDownTimeDurationSec, language)} {t('stats.downtime')}
              {watched && <span className="watched-share"> · {watched}</span>}
            </p>
            <div className="figures">
              <div className="figure">
                <span className="figure-value">{stats.Outages}</span>
                <span className="figure-label">{t(current.outages)}</span>
              </div>
              <div className="figure">
                <span className="figure-value">{formatDuration(stats.TotalDownTimeDurationSec, language)}</span>
                <span className="figure-label">{t('stats.totalDowntime')}</span>
              </div>
              <div className="figure">
                <span className="figure-value">{longest ? formatDuration(longest.DurationSec, language) : '-'}</span>
                <span className="figure-label">{t('stats.longestDowntime')}</span>
                {longest && <span className="figure-note">{formatLongestDate(longest.Tm, locale, zone)}</span>}
              </div>
            </div>
          </>
        )}
        {networks?.[period] !== undefined && <NetworkList networks={networks[period]} />}
      </div>
    </section>
  );
}

/** The networks of the period, each with its availability; a note when there are none or they failed to load. */
function NetworkList({ networks }: { networks: NetworkUsage[] | null }) {
  const { t, language, locale } = usePageView();
  return (
    <div className="networks">
      <h3 id="networks-title" className="networks-title">
        {t('networks.title')}
      </h3>
      {networks === null ? (
        <p className="networks-note">{t('networks.failed')}</p>
      ) : networks.length === 0 ? (
        <p className="networks-note">{t('networks.empty')}</p>
      ) : (
        <ul className="network-list" aria-labelledby="networks-title">
          {networks.map((n, index) => {
            const facts = [
              n.ISP,
              n.Outages === 0
                ? t('networks.noOutages')
                : n.Outages === 1
                  ? t('networks.outageOne')
                  : t('networks.outageMany', { count: n.Outages }),
              n.Outages > 0 || n.DownTimeSec > 0
                ? t('networks.down', { duration: formatDuration(n.DownTimeSec, language) })
                : '',
              t('networks.watched', { duration: formatWatchedHours(n.MonitoredSec, t, locale) }),
            ];
            return (
              <li key={index} className="network">
                <span className="network-name">{networkName(n, t)}</span>
                <span className="network-availability">{n.Availability || MISSING}</span>
                <span className="network-facts">{facts.filter((f) => f !== '').join(' · ')}</span>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

/** "watched 212 h of 744 h"; "" when the program does not tell the period's length. */
function watchedText(stats: Stats, t: Translate, locale: string): string {
  const period = stats.PeriodSec;
  if (typeof period !== 'number' || !Number.isFinite(period) || period <= 0) return '';
  // Rounded alike, the watched part never reads as more than the whole.
  const active = Math.min(Math.max(0, stats.MonitorActiveSec), period);
  return t('stats.watched', {
    watched: formatWatchedHours(active, t, locale),
    period: formatWatchedHours(period, t, locale),
  });
}

function formatLongestDate(tm: string, locale: string, zone: Zone): string {
  const date = new Date(tm);
  return Number.isNaN(date.getTime()) ? '' : formatDefaultDate(date, locale, zone);
}

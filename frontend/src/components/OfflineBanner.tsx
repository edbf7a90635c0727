import { useEffect, useState } from 'react';
import { PlugZap, WifiOff } from 'lucide-react';
import { offlineSince, openOutage, type LiveKind } from '../lib/liveState';
import type { DailyOutageReport } from '../lib/types';
import { usePageView } from '../pageView';

interface OfflineBannerProps {
  live: LiveKind;
  reports: DailyOutageReport[];
}

/**
 * While offline: since when (the open outage's start, from the daily list
 * that a change to Offline refreshes), for how long, and the diagnosis.
 * While PulseVane is not running: that nothing is recorded.
 */
export function OfflineBanner({ live, reports }: OfflineBannerProps) {
  const { t, locale, zone } = usePageView();
  const now = useMinuteClock(live === 'offline');

  if (live === 'down') {
    return (
      <div className="live-banner down" role="alert">
        <PlugZap size={20} aria-hidden="true" />
        <p className="live-banner-title">{t('banner.notRunning')}</p>
      </div>
    );
  }
  if (live !== 'offline') return null;
  const outage = openOutage(reports);
  // The long diagnosis begins with the short one.
  const diagnosis = outage ? outage.DiagnosticsLong || outage.DiagnosticsShort : '';
  return (
    <div className="live-banner offline" role="alert">
      <WifiOff size={20} aria-hidden="true" />
      <div>
        <p className="live-banner-title">
          {outage ? offlineSince(t, locale, zone, outage.StartedAt, now) : t('banner.offline')}
        </p>
        {diagnosis && <p className="live-banner-detail">{diagnosis}</p>}
      </div>
    </div>
  );
}

/** The time now, renewed every few seconds while `running` (the banner counts whole minutes). */
function useMinuteClock(running: boolean): Date {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    if (!running) return;
    setNow(new Date());
    const timer = setInterval(() => setNow(new Date()), 10_000);
    return () => clearInterval(timer);
  }, [running]);
  return now;
}

// What the page says about the present: the status pill, the page's title
// and icon, and the offline banner, from the last status and the state of
// the status stream.
import type { MessageKey } from '../i18n/messages';
import type { Translate } from '../i18n/text';
import { formatShortDate, formatTime, fromUnix, sameDay } from './dates';
import type { StreamState } from './statusStream';
import type { ConnectionStatus, DailyOutageReport, Outage } from './types';
import { dayOf, type Zone } from './zone';

export type LiveKind = 'online' | 'offline' | 'pending' | 'reconnecting' | 'down';

/** A broken stream overrides the last status: that status may be stale. */
export function liveKind(status: ConnectionStatus, stream: StreamState): LiveKind {
  if (stream === 'reconnecting') return 'reconnecting';
  if (stream === 'down') return 'down';
  if (status === 'Online') return 'online';
  if (status === 'Offline') return 'offline';
  return 'pending';
}

export const PILL_TEXT: Record<LiveKind, MessageKey> = {
  online: 'status.online',
  offline: 'status.offline',
  pending: 'status.connecting',
  reconnecting: 'status.reconnecting',
  down: 'status.notRunning',
};

const TITLE_TEXT: Record<LiveKind, MessageKey> = { ...PILL_TEXT, down: 'status.notRunningShort' };

/** "PulseVane — Online": the state first visible in a tab's title. */
export function pageTitle(t: Translate, kind: LiveKind): string {
  return `PulseVane — ${t(TITLE_TEXT[kind])}`;
}

const ICON_COLOUR: Record<LiveKind, string> = {
  online: '#0f9d76',
  offline: '#c5283d',
  pending: '#b7791f',
  reconnecting: '#b7791f',
  down: '#6b7280',
};

/** A round icon in the state's colour with the product's initial, as a data URL. */
export function faviconUrl(kind: LiveKind): string {
  const svg =
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">' +
    `<circle cx="16" cy="16" r="15" fill="${ICON_COLOUR[kind]}"/>` +
    '<text x="16" y="22" font-family="Arial,Helvetica,sans-serif" font-size="18" font-weight="700" ' +
    'fill="#ffffff" text-anchor="middle">P</text></svg>';
  return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}

/** Shows `kind` in the document's title and icon. */
export function showInDocument(t: Translate, kind: LiveKind, doc: Document = document): void {
  doc.title = pageTitle(t, kind);
  let link = doc.querySelector<HTMLLinkElement>('link[rel="icon"]');
  if (!link) {
    link = doc.createElement('link');
    link.rel = 'icon';
    doc.head.appendChild(link);
  }
  link.type = 'image/svg+xml';
  link.href = faviconUrl(kind);
}

/** The outage still going on: the newest one without an end, if any. */
export function openOutage(reports: DailyOutageReport[]): Outage | null {
  let found: Outage | null = null;
  for (const report of reports) {
    for (const outage of report.Outages ?? []) {
      if (outage.EndedAt === 0 && (!found || outage.StartedAt > found.StartedAt)) found = outage;
    }
  }
  return found;
}

/** "4 min", "1 h 5 min": how long an outage has gone on, in whole minutes. */
export function offlineFor(t: Translate, startedAt: number, now: Date): string {
  const minutes = Math.max(0, Math.floor((now.getTime() / 1000 - startedAt) / 60));
  if (minutes < 60) return t('banner.minutes', { minutes });
  return t('banner.hours', { hours: Math.floor(minutes / 60), minutes: minutes % 60 });
}

/** "Offline since 13:27 (4 min)"; the start's date comes first when it is not today. */
export function offlineSince(t: Translate, locale: string, zone: Zone, startedAt: number, now: Date): string {
  const start = fromUnix(startedAt);
  const time = sameDay(dayOf(start, zone), dayOf(now, zone))
    ? formatTime(start, locale, zone)
    : `${formatShortDate(start, locale, zone)}, ${formatTime(start, locale, zone)}`;
  return t('banner.offlineSince', { time, duration: offlineFor(t, startedAt, now) });
}

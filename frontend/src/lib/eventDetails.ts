import type { Translate } from '../i18n/text';
import { formatDuration } from './duration';
import { formatShortDate, formatTime, fromUnix } from './dates';
import type { Zone } from './zone';
import { parseNetworkState } from './networkState';
import type { Outage } from './types';

export const MISSING = '—';

/** What the details dialog shows of one outage, in display form. */
export interface EventDetails {
  short: string;
  long: string;
  /** What set the outage off, in the program's words; "" when it named nothing. */
  cause: string;
  date: string;
  time: string;
  duration: string;
  gateway: string;
  ssid: string;
  isp: string;
  publicIp: string;
  vpnActive: boolean;
  interfaceName: string;
  hardwareAddress: string;
}

function orMissing(value: unknown): string {
  return typeof value === 'string' && value !== '' ? value : MISSING;
}

/** How the details are written: the page's texts, language, locale and the program's zone. */
export interface DetailsView {
  t: Translate;
  language: string;
  locale: string;
  zone: Zone;
}

export function eventDetails(
  outage: Outage,
  { t, language, locale, zone }: DetailsView,
  durationSec: number = outage.DurationSec,
): EventDetails {
  const net = parseNetworkState(outage.NetworkState);
  const after = outage.NetworkStateAfter ? parseNetworkState(outage.NetworkStateAfter) : {};
  // A value the snapshot at recovery holds otherwise: "before → after". One
  // it lacks (not looked up again) is no change.
  const shown = (before: unknown, then: unknown): string =>
    typeof then === 'string' && then !== '' && then !== before
      ? t('details.changed', { before: orMissing(before), after: then })
      : orMissing(before);
  const started = fromUnix(outage.StartedAt);
  return {
    short: outage.DiagnosticsShort || t('reason.unknown'),
    long: outage.DiagnosticsLong ?? '',
    cause: typeof outage.CauseText === 'string' ? outage.CauseText : '',
    date: formatShortDate(started, locale, zone),
    time: formatTime(started, locale, zone),
    duration: formatDuration(durationSec, language),
    gateway: shown(net.DefaultGateway, after.DefaultGateway),
    ssid: shown(net.SSID, after.SSID),
    isp: shown(net.ISP, after.ISP),
    publicIp: shown(net.PublicIP, after.PublicIP),
    vpnActive: net.VPNActive === true,
    interfaceName: shown(net.DefaultIface?.Name, after.DefaultIface?.Name),
    hardwareAddress: shown(net.DefaultIface?.HardwareAddr, after.DefaultIface?.HardwareAddr),
  };
}

/** The plain-text summary that "copy" puts on the clipboard. */
export function eventSummaryText(d: EventDetails, t: Translate): string {
  const yesNo = d.vpnActive ? t('details.yes') : t('details.no');
  const lines = [t('details.title'), d.short];
  if (d.long !== '') lines.push(`${t('details.detailLabel')}: ${d.long}`);
  if (d.cause !== '') lines.push(`${t('details.cause')}: ${d.cause}`);
  lines.push(
    `${d.date} · ${d.time}`,
    `${t('events.duration')}: ${d.duration}`,
    '',
    t('details.connection').toUpperCase(),
    `${t('details.gateway')}: ${d.gateway}`,
    `SSID: ${d.ssid}`,
    `ISP: ${d.isp}`,
    `${t('details.publicIp')}: ${d.publicIp}`,
    `${t('details.vpnActive')}: ${yesNo}`,
    '',
    t('details.interface').toUpperCase(),
    `${t('details.name')}: ${d.interfaceName}`,
    `${t('details.hardwareAddress')}: ${d.hardwareAddress}`,
  );
  return lines.join('\n');
}

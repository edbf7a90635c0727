// The networks of a period: what GET /networks answers, the periods of the
// figures it is asked for, and how a network is named on the page.
import type { MessageKey } from '../i18n/messages';
import type { Translate } from '../i18n/text';
import { isJsonObject, type NetworkUsage, type StatsPeriod } from './types';
import { instantAt, today, type Zone } from './zone';

export interface UnixPeriod {
  start: number;
  end: number; // inclusive
}

/**
 * The period of a tab of the figures, as /stats counts it: from the first
 * midnight of today, of this week (starting on `firstWeekday`) or of this
 * month in the program's zone, up to now. Whole Unix seconds.
 */
export function statsPeriod(
  period: StatsPeriod,
  firstWeekday: 'sun' | 'mon',
  zone: Zone,
  now: Date = new Date(),
): UnixPeriod {
  const day = today(zone, now);
  let first = day;
  if (period === 'week') {
    const back = (day.getDay() - (firstWeekday === 'mon' ? 1 : 0) + 7) % 7;
    first = new Date(day.getFullYear(), day.getMonth(), day.getDate() - back);
  } else if (period === 'month') {
    first = new Date(day.getFullYear(), day.getMonth(), 1);
  }
  return { start: Math.floor(instantAt(first, zone).getTime() / 1000), end: Math.floor(now.getTime() / 1000) };
}

export function networksQuery({ start, end }: UnixPeriod): string {
  const q = new URLSearchParams({ start: String(start), end: String(end) });
  return `/networks?${q.toString()}`;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);

/**
 * The list of an answer, or null when it is no list. A row that is no
 * object is left out; a field missing or of another type reads as empty.
 */
export function parseNetworks(value: unknown): NetworkUsage[] | null {
  if (!Array.isArray(value)) return null;
  return value.filter(isJsonObject).map((row) => ({
    Kind: text(row.Kind),
    SSID: text(row.SSID),
    VPN: row.VPN === true,
    ISP: text(row.ISP),
    MonitoredSec: count(row.MonitoredSec),
    Outages: count(row.Outages),
    DownTimeSec: count(row.DownTimeSec),
    Availability: text(row.Availability),
  }));
}

const KIND_NAMES = new Map<string, MessageKey>([
  ['wifi', 'networks.wifi'],
  ['ethernet', 'networks.wired'],
  ['cellular', 'networks.mobile'],
  ['vpn', 'networks.vpn'],
  ['bridge', 'networks.bridge'],
  ['virtual', 'networks.virtual'],
  ['tunnel', 'networks.tunnel'],
]);

/** A Wi-Fi network's name, else the name of its kind; " · VPN" when a VPN ran over it. */
export function networkName(network: NetworkUsage, t: Translate): string {
  const ssid = network.Kind === 'wifi' ? network.SSID.trim() : '';
  const name = ssid !== '' ? ssid : t(KIND_NAMES.get(network.Kind) ?? 'networks.unknown');
  return network.VPN && network.Kind !== 'vpn' ? t('networks.withVpn', { name }) : name;
}

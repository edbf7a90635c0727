// The JSON forms that the program's own server sends and accepts.

export interface Outage {
  StartedAt: number; // Unix seconds
  EndedAt: number; // Unix seconds, 0 while open
  DurationSec: number;
  EndReason: string;
  NetworkState: string; // the network snapshot as indented JSON text
  Diagnostics: string;
  DiagnosticsShort: string;
  DiagnosticsLong: string;
  /** What set the outage off: "ProviderReconnected", "RouterReset", "SwitchedNetworks", "RouterRestarted", "" for none (absent in an older program's answer). */
  Cause?: string;
  /** The program's text for the cause in the page's language ("" for none). */
  CauseText?: string;
  /** The network snapshot at recovery, in the form of NetworkState ("" when none was taken). */
  NetworkStateAfter?: string;
}

export interface DailyOutageReport {
  Date: string; // YYYY-MM-DD, local
  Outages: Outage[]; // newest first
  MonitoringActive: boolean;
  /** Seconds of the day that monitoring covered, as of the answer (absent in an older program's answer). */
  MonitoredSec?: number;
}

export interface ConnState {
  State: number;
  PublicIP: string;
  ISP: string;
  Connection: string;
}

export interface Config {
  MonitorInterval: number;
  ProbeURLs: string[] | null;
  ResolveExternalInfo: boolean;
  Language: string;
  /** Desktop notifications of outages (absent in an older program's answer: on). */
  Notifications?: boolean;
  /** Seconds an outage lasts before it is notified (absent: 30). */
  NotifyMinSec?: number;
  /** The folder of the metrics file for a node exporter ("" none); not shown in the form, kept as it is. */
  MetricsTextfile?: string;
  /** Whether the metrics name the Wi-Fi network; not shown in the form, kept as it is. */
  MetricsNetworkNames?: boolean;
  /** GET only: the IANA zone the program counts days in ("" when it has no name). */
  TimeZone?: string;
}

export interface LongestDownTime {
  Tm: string; // RFC 3339
  DurationSec: number;
}

export interface Stats {
  Outages: number;
  TotalDownTimeDurationSec: number;
  LongestDownTime?: LongestDownTime;
  MonitorActiveSec: number;
  /** Seconds of the period that have passed: its start to the earlier of its end and now (absent in an older program's answer). */
  PeriodSec?: number;
  Availability: string; // e.g. "99.95%"
}

export type StatsPeriod = 'day' | 'week' | 'month';
export type StatsByPeriod = Partial<Record<StatsPeriod, Stats>>;

/** One network's share of a period, as GET /networks answers (most watched first). */
export interface NetworkUsage {
  /** "wifi", "ethernet", "cellular", "vpn", "bridge", "virtual", "tunnel" or "unknown". */
  Kind: string;
  /** The Wi-Fi network's name; "" for other kinds or when unknown. */
  SSID: string;
  VPN: boolean;
  /** The provider; "" when unknown. */
  ISP: string;
  MonitoredSec: number;
  Outages: number;
  DownTimeSec: number;
  Availability: string; // e.g. "99.97%"
}

/**
 * The networks of each period of the figures. A period without an entry has
 * no list (the program does not offer one); null: the request failed.
 */
export type NetworksByPeriod = Partial<Record<StatsPeriod, NetworkUsage[] | null>>;

export interface NetworkInterface {
  Index?: number;
  MTU?: number;
  Name?: string;
  Flags?: number;
  HardwareAddr?: string;
}

export interface NetworkState {
  DefaultGateway?: string;
  SSID?: string;
  ISP?: string;
  PublicIP?: string;
  VPNActive?: boolean;
  IfaceType?: string;
  DefaultIface?: NetworkInterface | null;
}

export type ConnectionStatus = 'Online' | 'Offline' | '';

export const STATE_ONLINE = 3;
export const STATE_OFFLINE = 4;

export function isJsonObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

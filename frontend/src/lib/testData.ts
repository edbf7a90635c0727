// Records in the server's JSON forms, for the tests.
import type { DailyOutageReport, Outage } from './types';

export function outage(fields: Partial<Outage> = {}): Outage {
  return {
    StartedAt: 1741170000,
    EndedAt: 1741170300,
    DurationSec: 300,
    EndReason: 'recovered',
    NetworkState: '',
    Diagnostics: 'ConnectivityFailure',
    DiagnosticsShort: 'Connectivity failure',
    DiagnosticsLong: 'Connectivity failure. Your computer could not reach the Internet during this outage.',
    ...fields,
  };
}

export function report(date: string, outages: Outage[], monitoringActive = true): DailyOutageReport {
  return { Date: date, Outages: outages, MonitoringActive: monitoringActive };
}

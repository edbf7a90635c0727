import { describe, expect, it } from 'vitest';
import { translator } from '../i18n/text';
import { networkName, networksQuery, parseNetworks, statsPeriod } from './networks';
import type { NetworkUsage, StatsPeriod } from './types';

const unix = (iso: string) => Date.parse(iso) / 1000;

describe('statsPeriod', () => {
  it.each<[string, string | undefined, StatsPeriod, 'sun' | 'mon', string]>([
    // now, program zone (undefined: the browser's Berlin), period, week start, first instant
    ['2025-03-05T13:00:00Z', undefined, 'day', 'sun', '2025-03-04T23:00:00Z'], // a Wednesday
    ['2025-03-05T13:00:00Z', undefined, 'week', 'sun', '2025-03-01T23:00:00Z'],
    ['2025-03-05T13:00:00Z', undefined, 'week', 'mon', '2025-03-02T23:00:00Z'],
    ['2025-03-05T13:00:00Z', undefined, 'month', 'mon', '2025-02-28T23:00:00Z'],
    // A Sunday: the first day of a Sunday week, the last of a Monday week.
    ['2025-03-09T10:00:00Z', undefined, 'week', 'sun', '2025-03-08T23:00:00Z'],
    ['2025-03-09T10:00:00Z', undefined, 'week', 'mon', '2025-03-02T23:00:00Z'],
    // The Monday after the change to summer time: the week began in winter time.
    ['2025-03-31T10:00:00Z', undefined, 'week', 'sun', '2025-03-29T23:00:00Z'],
    ['2025-03-31T10:00:00Z', undefined, 'day', 'sun', '2025-03-30T22:00:00Z'],
    // 02:00 UTC on 1 April: still 31 March in New York, already April in Berlin.
    ['2025-04-01T02:00:00Z', 'America/New_York', 'day', 'sun', '2025-03-31T04:00:00Z'],
    ['2025-04-01T02:00:00Z', 'America/New_York', 'month', 'sun', '2025-03-01T05:00:00Z'],
    ['2025-04-01T02:00:00Z', undefined, 'month', 'sun', '2025-03-31T22:00:00Z'],
  ])('at %s in %s, the %s (weeks from %s) starts at %s', (now, zone, period, firstWeekday, start) => {
    expect(statsPeriod(period, firstWeekday, zone, new Date(now))).toEqual({ start: unix(start), end: unix(now) });
  });

  it('ends at the whole second of now', () => {
    const now = new Date('2025-03-05T13:00:00.900Z');
    expect(statsPeriod('day', 'sun', undefined, now).end).toBe(unix('2025-03-05T13:00:00Z'));
    expect(networksQuery({ start: 1, end: 2 })).toBe('/networks?start=1&end=2');
  });
});

describe('parseNetworks', () => {
  it('keeps the rows, reading missing or odd fields as empty', () => {
    const answer = [
      {
        Kind: 'wifi',
        SSID: 'Home',
        VPN: true,
        ISP: 'Example Net',
        MonitoredSec: 7200,
        Outages: 2,
        DownTimeSec: 60,
        Availability: '99.17%',
      },
      { Kind: 'ethernet', VPN: 'yes', MonitoredSec: -3, Outages: null },
      'no row',
      null,
    ];
    expect(parseNetworks(answer)).toEqual([
      answer[0],
      {
        Kind: 'ethernet',
        SSID: '',
        VPN: false,
        ISP: '',
        MonitoredSec: 0,
        Outages: 0,
        DownTimeSec: 0,
        Availability: '',
      },
    ]);
  });

  it.each([[{}], [null], ['[]']])('%j is no list', (value) => {
    expect(parseNetworks(value)).toBeNull();
  });
});

describe('networkName', () => {
  const network = (Kind: string, SSID = '', VPN = false): NetworkUsage => ({
    Kind,
    SSID,
    VPN,
    ISP: '',
    MonitoredSec: 0,
    Outages: 0,
    DownTimeSec: 0,
    Availability: '',
  });

  it.each([
    // kind, SSID, VPN, English, German
    ['wifi', 'Café Müller', false, 'Café Müller', 'Café Müller'],
    ['wifi', '  ', false, 'Wi-Fi', 'WLAN'], // a hidden network
    ['wifi', 'Home Wi-Fi', true, 'Home Wi-Fi · VPN', 'Home Wi-Fi · VPN'],
    ['ethernet', 'stale', false, 'Wired', 'Kabelgebunden'], // an SSID names only Wi-Fi
    ['ethernet', '', true, 'Wired · VPN', 'Kabelgebunden · VPN'],
    ['cellular', '', false, 'Mobile', 'Mobilfunk'],
    ['vpn', '', true, 'VPN', 'VPN'], // not "VPN · VPN"
    ['bridge', '', false, 'Network bridge', 'Netzwerkbrücke'],
    ['virtual', '', false, 'Virtual network', 'Virtuelles Netzwerk'],
    ['tunnel', '', false, 'Tunnel', 'Tunnel'],
    ['unknown', '', false, 'Unknown network', 'Unbekanntes Netzwerk'],
    ['', '', false, 'Unknown network', 'Unbekanntes Netzwerk'],
    ['constructor', '', false, 'Unknown network', 'Unbekanntes Netzwerk'], // a kind of a later program
  ])('%s %j (VPN %s) is %j / %j', (kind, ssid, vpn, english, german) => {
    expect(networkName(network(kind, ssid, vpn), translator('en'))).toBe(english);
    expect(networkName(network(kind, ssid, vpn), translator('de'))).toBe(german);
  });
});

import { describe, expect, it, vi } from 'vitest';
import { translator } from '../i18n/text';
import { eventDetails, eventSummaryText, type EventDetails } from './eventDetails';
import { outage } from './testData';

const NETWORK_STATE = `{
 "DefaultGateway": "192.168.1.1",
 "SSID": "Home",
 "ISP": "Example ISP",
 "PublicIP": "203.0.113.7",
 "VPNActive": true,
 "IfaceType": "wifi",
 "DefaultIface": {
  "Index": 2,
  "MTU": 1500,
  "Name": "wlan0",
  "Flags": 51,
  "HardwareAddr": "a4:83:e7:01:02:03"
 }
}`;

const full: EventDetails = {
  short: 'DNS failure',
  long: 'DNS problem detected.',
  cause: 'Router restarted',
  date: 'Mar 5, 2025',
  time: '11:20 AM',
  duration: '5min',
  gateway: '192.168.1.1',
  ssid: 'Home',
  isp: 'Example ISP',
  publicIp: '203.0.113.7',
  vpnActive: true,
  interfaceName: 'wlan0',
  hardwareAddress: 'a4:83:e7:01:02:03',
};

describe('eventSummaryText', () => {
  it('writes the English summary line by line', () => {
    expect(eventSummaryText(full, translator('en')).split('\n')).toEqual([
      'Outage details',
      'DNS failure',
      'Detail: DNS problem detected.',
      'Cause: Router restarted',
      'Mar 5, 2025 · 11:20 AM',
      'Duration: 5min',
      '',
      'CONNECTION',
      'Gateway: 192.168.1.1',
      'SSID: Home',
      'ISP: Example ISP',
      'Public IP: 203.0.113.7',
      'VPN active: Yes',
      '',
      'INTERFACE',
      'Name: wlan0',
      'Hardware address: a4:83:e7:01:02:03',
    ]);
  });

  it('leaves out the detail and cause lines without their texts, and speaks German', () => {
    const text = eventSummaryText({ ...full, long: '', cause: '', vpnActive: false }, translator('de'));
    expect(text).not.toContain('Einzelheiten');
    expect(text).not.toContain('Auslöser');
    expect(text.split('\n').slice(0, 4)).toEqual([
      'Ausfalldetails',
      'DNS failure',
      'Mar 5, 2025 · 11:20 AM',
      'Dauer: 5min',
    ]);
    expect(text).toContain('\nVERBINDUNG\n');
    expect(text).toContain('\nVPN aktiv: Nein\n');
    expect(text).toContain('\nSCHNITTSTELLE\nName: wlan0\nHardware-Adresse: a4:83:e7:01:02:03');
  });
});

describe('eventDetails', () => {
  const t = translator('en');

  it('reads the stored network snapshot', () => {
    const d = eventDetails(outage({ NetworkState: NETWORK_STATE, StartedAt: 1741170000, DurationSec: 3723 }), {
      t,
      language: 'en',
      locale: 'en-US',
      zone: undefined,
    });
    expect(d).toMatchObject({
      gateway: '192.168.1.1',
      ssid: 'Home',
      isp: 'Example ISP',
      publicIp: '203.0.113.7',
      vpnActive: true,
      interfaceName: 'wlan0',
      hardwareAddress: 'a4:83:e7:01:02:03',
      duration: '1h, 2min, 3s',
      date: 'Mar 5, 2025',
    });
  });

  it('takes the cause and tells what the snapshot at recovery changed', () => {
    const after = NETWORK_STATE.replace('203.0.113.7', '198.51.100.4')
      .replace('"Home"', '"Café Müller"')
      .replace('"wlan0"', '"eth0"')
      .replace('"Example ISP"', '""'); // not looked up again: no change
    const d = eventDetails(
      outage({
        NetworkState: NETWORK_STATE,
        NetworkStateAfter: after,
        Cause: 'ProviderReconnected',
        CauseText: 'Provider reconnected (new public address)',
      }),
      { t, language: 'en', locale: 'en-US', zone: undefined },
    );
    expect(d).toMatchObject({
      cause: 'Provider reconnected (new public address)',
      gateway: '192.168.1.1',
      ssid: 'Home → Café Müller',
      isp: 'Example ISP',
      publicIp: '203.0.113.7 → 198.51.100.4',
      interfaceName: 'wlan0 → eth0',
      hardwareAddress: 'a4:83:e7:01:02:03',
    });
    expect(eventSummaryText(d, t)).toContain('\nPublic IP: 203.0.113.7 → 198.51.100.4\n');
  });

  it.each([
    // NetworkState, NetworkStateAfter, public IP shown
    ['{}', '{"PublicIP": "198.51.100.4"}', '— → 198.51.100.4'], // unknown before
    [NETWORK_STATE, '', '203.0.113.7'], // no snapshot at recovery
    [NETWORK_STATE, undefined, '203.0.113.7'], // an older program
    [NETWORK_STATE, NETWORK_STATE, '203.0.113.7'],
  ])('with %j before and %j after shows %j', (before, after, publicIp) => {
    const d = eventDetails(outage({ NetworkState: before, NetworkStateAfter: after }), {
      t,
      language: 'en',
      locale: 'en-US',
      zone: undefined,
    });
    expect(d.publicIp).toBe(publicIp);
    expect(d.cause).toBe('');
  });

  it("tells the start in the program's zone", () => {
    // 10:20 UTC is 00:20 of the next day fourteen hours east.
    const view = { t, language: 'en', locale: 'en-US', zone: 'Pacific/Kiritimati' };
    expect(eventDetails(outage({ StartedAt: 1741170000 }), view)).toMatchObject({
      date: 'Mar 6, 2025',
      time: '12:20 AM',
    });
  });

  it.each([
    ['', false],
    ['{"SSID": "", "DefaultIface": {"HardwareAddr": ""}}', false],
    ['not json', true],
    ['null', true],
  ])('shows "—" for what the snapshot %j lacks', (state, logged) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const d = eventDetails(outage({ NetworkState: state, DiagnosticsShort: '' }), {
      t,
      language: 'en',
      locale: 'en-US',
      zone: undefined,
    });
    expect([d.gateway, d.ssid, d.isp, d.publicIp, d.interfaceName, d.hardwareAddress]).toEqual(Array(6).fill('—'));
    expect(d.vpnActive).toBe(false);
    expect(d.short).toBe('Unknown');
    expect(error.mock.calls.some((c) => c[0] === 'Failed to parse event network state.')).toBe(logged);
    error.mockRestore();
  });
});

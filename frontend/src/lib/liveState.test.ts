import { describe, expect, it } from 'vitest';
import { translator } from '../i18n/text';
import { liveKind, offlineSince, openOutage, pageTitle } from './liveState';
import { outage, report } from './testData';

const en = translator('en');
const de = translator('de');

describe('liveKind', () => {
  it.each([
    ['Online', 'live', 'online'],
    ['Offline', 'live', 'offline'],
    ['', 'live', 'pending'],
    ['', 'opening', 'pending'],
    // A broken stream: the last status may be stale.
    ['Online', 'reconnecting', 'reconnecting'],
    ['Offline', 'down', 'down'],
  ] as const)('%j with the stream %s is %s', (status, stream, kind) => {
    expect(liveKind(status, stream)).toBe(kind);
  });

  it('names the state in the title, in the page language', () => {
    expect(pageTitle(en, 'online')).toBe('PulseVane — Online');
    expect(pageTitle(en, 'down')).toBe('PulseVane — not running');
    expect(pageTitle(de, 'reconnecting')).toBe('PulseVane — Verbindung wird wiederhergestellt…');
    expect(pageTitle(de, 'down')).toBe('PulseVane — läuft nicht');
  });
});

describe('the offline banner', () => {
  it('finds the newest outage without an end, on any day', () => {
    const open = outage({ StartedAt: 1741170000, EndedAt: 0 });
    const reports = [
      report('2025-03-04', [outage({ StartedAt: 1741100000 })]),
      report('2025-03-05', [open, outage({ StartedAt: 1741160000 })]),
    ];
    expect(openOutage(reports)).toBe(open);
    expect(openOutage([report('2025-03-05', [outage()])])).toBeNull();
    expect(openOutage([])).toBeNull();
  });

  it('says since when and for how long, in whole minutes', () => {
    const start = new Date(2025, 2, 5, 13, 27, 10);
    const startedAt = start.getTime() / 1000;
    const after = (seconds: number) => new Date(start.getTime() + seconds * 1000);
    expect(offlineSince(en, 'de-DE', undefined, startedAt, after(4 * 60 + 59))).toBe('Offline since 13:27 (4 min)');
    expect(offlineSince(de, 'de-DE', undefined, startedAt, after(30))).toBe('Offline seit 13:27 (0 Min.)');
    expect(offlineSince(en, 'de-DE', undefined, startedAt, after(65 * 60))).toBe('Offline since 13:27 (1 h 5 min)');
    expect(offlineSince(de, 'de-DE', undefined, startedAt, after(2 * 3600))).toBe('Offline seit 13:27 (2 Std. 0 Min.)');
    // Begun on an earlier day: its date comes first.
    expect(offlineSince(en, 'en-US', undefined, startedAt, after(12 * 3600))).toBe(
      'Offline since Mar 5, 2025, 1:27 PM (12 h 0 min)',
    );
    // Told in the program's zone: there, 12 hours later is still the same day.
    expect(offlineSince(en, 'en-US', 'America/New_York', startedAt, after(12 * 3600))).toBe(
      'Offline since 7:27 AM (12 h 0 min)',
    );
  });
});

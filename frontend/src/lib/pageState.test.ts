import { describe, expect, it } from 'vitest';
import { dateKey } from './dates';
import { initialPageState, pageReducer, reducePage, type PageAction, type PageState } from './pageState';
import { STATE_OFFLINE, STATE_ONLINE, type Config } from './types';

// 23:30 UTC on 20 November: the 21st in Berlin (the tests' browser zone), the 20th in New York.
const NOW = new Date('2026-11-20T23:30:00Z');
const config = (over: Partial<Config> = {}): Config => ({
  MonitorInterval: 5,
  ProbeURLs: null,
  ResolveExternalInfo: false,
  Language: 'en',
  ...over,
});
const run = (actions: PageAction[], state: PageState = initialPageState(NOW)) =>
  actions.reduce((s, a) => reducePage(s, a, NOW), state);

describe('page state', () => {
  it("shows today in the program's zone until the user picks a day", () => {
    expect(dateKey(run([]).selectedDate)).toBe('2026-11-21');
    const loaded = run([{ type: 'configLoaded', config: config({ TimeZone: 'America/New_York' }) }]);
    expect(loaded.zone).toBe('America/New_York');
    expect(dateKey(loaded.selectedDate)).toBe('2026-11-20');

    // A day the user picked stays picked when the settings come or change.
    const picked = run([
      { type: 'daySelected', date: new Date(2026, 10, 3) },
      { type: 'configLoaded', config: config({ TimeZone: 'America/New_York' }) },
    ]);
    expect(dateKey(picked.selectedDate)).toBe('2026-11-03');
  });

  it("keeps the program's zone across a save, and uses the browser's for a name it does not know", () => {
    const saved = run([
      { type: 'configLoaded', config: config({ TimeZone: 'America/New_York' }) },
      { type: 'dialogOpened', dialog: 'settings' },
      { type: 'settingsSaved', config: config({ Language: 'de' }) },
    ]);
    expect(saved).toMatchObject({ zone: 'America/New_York', dialog: null });
    expect(saved.config).toMatchObject({ Language: 'de', TimeZone: 'America/New_York' });

    for (const TimeZone of ['', 'CET-1CEST', 'Mars/Olympus']) {
      const s = run([{ type: 'configLoaded', config: config({ TimeZone }) }]);
      expect(s.zone, TimeZone).toBeUndefined();
      expect(dateKey(s.selectedDate)).toBe('2026-11-21');
    }
  });

  it('forgets the last status while the stream is broken', () => {
    const online = run([
      { type: 'streamChanged', state: 'live' },
      { type: 'statusReceived', state: { State: STATE_ONLINE, PublicIP: '', ISP: '', Connection: '' } },
    ]);
    expect(online.status).toBe('Online');
    for (const broken of ['reconnecting', 'down'] as const) {
      expect(pageReducer(online, { type: 'streamChanged', state: broken })).toMatchObject({
        status: '',
        streamState: broken,
      });
    }
    const offline = run(
      [{ type: 'statusReceived', state: { State: STATE_OFFLINE, PublicIP: '', ISP: '', Connection: '' } }],
      online,
    );
    expect(offline.status).toBe('Offline');
    expect(offline.connectionState?.State).toBe(STATE_OFFLINE);
  });
});

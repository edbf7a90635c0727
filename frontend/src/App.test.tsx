// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { App } from './App';
import { startEarlyRequests } from './lib/earlyRequests';
import { resetVersionCheck } from './lib/version';
import type { Config } from './lib/types';

// The calendar draws SVG that jsdom cannot measure; the page's flow is tested without it.
vi.mock('./components/Heatmap', () => ({ default: () => null }));

class FakeEventSource {
  static last: FakeEventSource | null = null;
  onmessage: ((event: MessageEvent<string>) => void) | null = null;
  closed = false;
  constructor(readonly url: string) {
    FakeEventSource.last = this;
  }
  close() {
    this.closed = true;
  }
  emit(data: string) {
    act(() => this.onmessage?.(new MessageEvent('message', { data })));
  }
}

const CONFIG: Config = {
  MonitorInterval: 5,
  ProbeURLs: ['http://p.example/204'],
  ResolveExternalInfo: true,
  Language: 'en',
};
const STATS = {
  day: { Outages: 2, TotalDownTimeDurationSec: 3723, MonitorActiveSec: 86400, Availability: '95.69%' },
  week: { Outages: 0, TotalDownTimeDurationSec: 0, MonitorActiveSec: 1000, Availability: '100.00%' },
  month: { Outages: 0, TotalDownTimeDurationSec: 0, MonitorActiveSec: 1000, Availability: '100.00%' },
};

let config: Config;
let versionAnswer: unknown;
let networksAnswer: () => Response;
// The address a fetch was asked for, also when it was given a Request.
const urlOf = (input: RequestInfo | URL | undefined) => (input instanceof Request ? input.url : String(input));
const fetchMock = vi.fn(async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
  const url = urlOf(input);
  if (url === '/config' && !init?.method) return Response.json(config);
  if (url.startsWith('/stats?')) return Response.json(STATS);
  if (url === '/dailyoutages') return Response.json([]);
  if (url.startsWith('/networks?')) return networksAnswer();
  if (url.includes('/version/1?ver=2.3')) return Response.json(versionAnswer);
  if (url.includes('/feedback/1')) return new Response(null, { status: 204 });
  return new Response('not found', { status: 404 });
});
const calls = (prefix: string) => fetchMock.mock.calls.filter(([u]) => urlOf(u).startsWith(prefix));
const online = JSON.stringify({ State: 3, PublicIP: '203.0.113.7', ISP: 'Example ISP', Connection: 'Wi-Fi' });
const offline = JSON.stringify({ State: 4, PublicIP: '', ISP: '', Connection: '' });

async function start() {
  render(<App />);
  await waitFor(() => expect(FakeEventSource.last).not.toBeNull());
  await waitFor(() => expect(calls('/dailyoutages')).toHaveLength(1));
  return FakeEventSource.last!;
}

beforeEach(() => {
  config = { ...CONFIG };
  versionAnswer = { latest_version: '2.3', download_url: 'https://dl.example/2.3' };
  networksAnswer = () => new Response('not found', { status: 404 });
  FakeEventSource.last = null;
  fetchMock.mockClear();
  resetVersionCheck();
  vi.stubGlobal('fetch', fetchMock);
  vi.stubGlobal('EventSource', FakeEventSource);
});

// The stubs stay in place after each test: a refresh that a test started may
// still be running after it, and beforeEach installs fresh ones.
afterEach(() => {
  cleanup();
});

describe('App', () => {
  it('refreshes on a change of status, not on the first status', async () => {
    const stream = await start();
    expect(stream.url).toBe('/connstatus');
    expect(screen.getByRole('status').textContent).toBe('Connecting');

    stream.emit(online);
    expect(screen.getByRole('status').textContent).toBe('Online');
    expect(screen.getByText('Example ISP')).toBeTruthy();
    stream.emit(online);
    await act(async () => {});
    expect(calls('/dailyoutages')).toHaveLength(1);

    stream.emit(offline);
    expect(screen.getByRole('status').textContent).toBe('Offline');
    await waitFor(() => expect(calls('/dailyoutages')).toHaveLength(2));
    expect(calls('/stats?')).toHaveLength(2);
  });

  it('logs and ignores an event that is no status', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const stream = await start();
    stream.emit('goodbuy');
    expect(error).toHaveBeenCalledWith('Failed to parse connection status event.');
    expect(screen.getByRole('status').textContent).toBe('Connecting');
    error.mockRestore();
  });

  it('speaks German with German dates and Monday weeks when so configured', async () => {
    config = { ...CONFIG, Language: 'de' };
    await start();
    expect(await screen.findByText('Überwachen Sie Ihre Internetverbindung')).toBeTruthy();
    expect(document.documentElement.lang).toBe('de');
    expect(calls('/stats?').map(([u]) => u)).toContain('/stats?firstweekday=mon');
    expect(screen.getByText('95.69%')).toBeTruthy();
    expect(screen.getAllByText('1Std, 2Min, 3Sek').length).toBeGreaterThan(0);
  });

  it('asks for the Sunday week of an American browser', async () => {
    await start();
    expect(calls('/stats?').map(([u]) => u)).toEqual(['/stats?firstweekday=sun']);
  });

  it("asks with each refresh for the networks of today, this week and this month in the program's zone", async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    // A Wednesday, 22:00 in Tokyo.
    vi.setSystemTime(new Date('2025-03-05T13:00:00Z'));
    try {
      config = { ...CONFIG, TimeZone: 'Asia/Tokyo' };
      networksAnswer = () =>
        Response.json([
          { Kind: 'wifi', SSID: 'Home Wi-Fi', ISP: 'Example Net', MonitoredSec: 7200, Availability: '99.97%' },
        ]);
      const stream = await start();
      const end = Date.parse('2025-03-05T13:00:00Z') / 1000;
      const query = (from: string) => `/networks?start=${Date.parse(from) / 1000}&end=${end}`;
      await waitFor(() =>
        expect(calls('/networks?').map(([u]) => u)).toEqual([
          query('2025-03-04T15:00:00Z'),
          query('2025-03-01T15:00:00Z'), // Sunday, as the week of the figures
          query('2025-02-28T15:00:00Z'),
        ]),
      );
      expect(await screen.findByText('Home Wi-Fi')).toBeTruthy();

      stream.emit(online);
      stream.emit(offline);
      await waitFor(() => expect(calls('/networks?')).toHaveLength(6));
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows the rest of the page when the networks fail', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    networksAnswer = () => new Response('boom', { status: 500 });
    try {
      await start();
      expect(await screen.findByText('The networks of this period could not be loaded.')).toBeTruthy();
      expect(screen.getByText('95.69%')).toBeTruthy();
      expect(screen.getByText('0 outages · 0s total')).toBeTruthy();
    } finally {
      vi.restoreAllMocks();
    }
  });

  it('offers a newer version once online', async () => {
    versionAnswer = { latest_version: '2.10', download_url: 'https://dl.example/2.10' };
    const stream = await start();
    expect(calls('https://')).toHaveLength(0);
    stream.emit(online);
    const link = await screen.findByRole('link', { name: 'New version available' });
    expect(link.getAttribute('href')).toBe('https://dl.example/2.10');
    expect(link.getAttribute('target')).toBe('_blank');
    stream.emit(offline);
    stream.emit(online);
    expect(calls('https://').filter(([u]) => urlOf(u).includes('/version/'))).toHaveLength(1);
  });

  it('sends feedback at once and closes the dialog', async () => {
    await start();
    const opener = screen.getByRole('button', { name: 'Submit feedback' });
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole('dialog', { name: 'Send feedback' });
    fireEvent.change(screen.getByLabelText('Email (optional)'), { target: { value: '  me@example.com ' } });
    fireEvent.change(screen.getByLabelText('How can we make PulseVane better?'), { target: { value: 'More graphs' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send' }));

    expect(dialog.isConnected).toBe(false);
    expect(document.activeElement).toBe(opener);
    const [url, init] = calls('https://').find(([u]) => urlOf(u).includes('/feedback/1'))!;
    expect(urlOf(url)).toMatch(/^https:\/\/[^/]+\/feedback\/1$/);
    expect(init).toMatchObject({ method: 'POST', headers: { 'Content-Type': 'text/plain' } });
    expect(init!.body).toBe('email: me@example.com\nMore graphs\n\nApp version: 2.3');
  });

  it('applies saved settings at once and refreshes', async () => {
    fetchMock.mockImplementationOnce(async () => Response.json(config));
    await start();
    fireEvent.click(screen.getByRole('button', { name: 'Open settings' }));
    fetchMock.mockImplementationOnce(async () => new Response(null, { status: 200 }));
    fireEvent.change(screen.getByLabelText('Language'), { target: { value: 'de' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));

    expect(await screen.findByText('Überwachen Sie Ihre Internetverbindung')).toBeTruthy();
    expect(screen.queryByRole('dialog')).toBeNull();
    await waitFor(() => expect(calls('/dailyoutages').length).toBeGreaterThanOrEqual(2));
  });

  it.each([
    ['en', 'en-US', 1],
    ['de', 'de-DE', 1],
    // A German page has Monday weeks: the Sunday figures asked for the
    // browser's locale are not used.
    ['de', 'en-US', 2],
  ])(
    'uses the answers requested before it started, once (%s page, %s browser)',
    async (language, browser, statsCalls) => {
      config = { ...CONFIG, Language: language };
      const browserLanguage = vi.spyOn(navigator, 'language', 'get').mockReturnValue(browser);
      try {
        startEarlyRequests(browser);
        expect(calls('/config')).toHaveLength(1);
        expect(calls('/dailyoutages')).toHaveLength(1);
        expect(calls('/stats?')).toHaveLength(1);
        const stream = await start();
        await waitFor(() => expect(calls('/stats?')).toHaveLength(statsCalls));
        expect(calls('/config')).toHaveLength(1);
        expect(calls('/dailyoutages')).toHaveLength(1);
        expect(urlOf(calls('/stats?').at(-1)?.[0])).toBe(`/stats?firstweekday=${language === 'de' ? 'mon' : 'sun'}`);

        // A later refresh asks anew.
        stream.emit(online);
        stream.emit(offline);
        await waitFor(() => expect(calls('/dailyoutages')).toHaveLength(2));
        await waitFor(() => expect(calls('/stats?')).toHaveLength(statsCalls + 1));
      } finally {
        browserLanguage.mockRestore();
      }
    },
  );
});

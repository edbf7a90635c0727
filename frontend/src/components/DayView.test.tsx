// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { outage, report } from '../lib/testData';
import type { ConnectionStatus, DailyOutageReport } from '../lib/types';
import { pageView, PageViewContext } from '../pageView';
import { DayView } from './DayView';

const today = new Date();
const todayKey = `${today.getFullYear()}-${String(today.getMonth() + 1).padStart(2, '0')}-${String(today.getDate()).padStart(2, '0')}`;

function show(
  reports: DailyOutageReport[],
  options: {
    date?: Date;
    status?: ConnectionStatus;
    dataReady?: boolean;
    zone?: string;
    todayWatchedSec?: number;
  } = {},
) {
  const onDeleted = vi.fn();
  render(
    <PageViewContext value={pageView({ zone: options.zone })}>
      <DayView
        reports={reports}
        date={options.date ?? new Date(today.getFullYear(), today.getMonth(), today.getDate())}
        status={options.status ?? 'Online'}
        dataReady={options.dataReady ?? true}
        todayWatchedSec={options.todayWatchedSec}
        onDeleted={onDeleted}
      />
    </PageViewContext>,
  );
  return { onDeleted };
}

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe('DayView', () => {
  it('shows a lone ongoing outage without a duration and sums nothing', () => {
    show([report(todayKey, [outage({ EndedAt: 0, DurationSec: 1800 })])], { status: 'Offline' });
    expect(screen.getByText('1 outage · 0s total')).toBeTruthy();
    expect(screen.getByText('ongoing')).toBeTruthy();
    expect(screen.queryByText('30min')).toBeNull();
  });

  it('tells a day without a report from a stable day', () => {
    show([]);
    expect(screen.getByText('No monitoring data')).toBeTruthy();
    expect(screen.getByText('PulseVane was not running during this period.')).toBeTruthy();
    expect(screen.getByText('0 outages · 0s total')).toBeTruthy();
    cleanup();

    show([report(todayKey, [])]);
    expect(screen.getByText('No outages recorded')).toBeTruthy();
    expect(screen.getByText('Your connection has been stable during this period.')).toBeTruthy();
  });

  it.each([
    // the day's MonitoredSec, today's figures, the line (null: none)
    [14 * 3600 + 20 * 60, undefined, 'Watched 14 h 20 min'],
    // Today the figures count, fresher than a daily list the browser held.
    [14 * 3600, 15 * 3600 + 5 * 60, 'Watched 15 h 5 min'],
    [undefined, undefined, null], // an older program
    [0, undefined, null],
  ])("tells today's watched time (report %s s, figures %s s): %s", (monitored, figures, line) => {
    show([{ ...report(todayKey, []), MonitoredSec: monitored }], { todayWatchedSec: figures });
    expect(document.querySelector('.day-watched')?.textContent ?? null).toBe(line);
  });

  it("takes another day's watched time from its report, in German too", () => {
    const day = new Date(2025, 2, 5);
    render(
      <PageViewContext value={pageView({ language: 'de', locale: 'de-DE' })}>
        <DayView
          reports={[{ ...report('2025-03-05', []), MonitoredSec: 86_400 }]}
          date={day}
          status="Online"
          dataReady
          todayWatchedSec={60}
          onDeleted={vi.fn()}
        />
      </PageViewContext>,
    );
    expect(screen.getByText('Überwacht 24 h')).toBeTruthy();
  });

  it('names the cause in the row and in the details, with what changed at recovery', () => {
    const at = (h: number) => new Date(today.getFullYear(), today.getMonth(), today.getDate(), h).getTime() / 1000;
    const state = (ip: string) => JSON.stringify({ SSID: 'Home', PublicIP: ip }, null, 1);
    show([
      report(todayKey, [
        outage({
          StartedAt: at(9),
          NetworkState: state('203.0.113.7'),
          NetworkStateAfter: state('198.51.100.4'),
          Cause: 'ProviderReconnected',
          CauseText: 'Provider reconnected (new public address)',
        }),
        outage({ StartedAt: at(8), Cause: '', CauseText: '' }),
      ]),
    ]);
    const rows = screen.getAllByRole('row').slice(1);
    expect(rows[0]!.querySelector('.cause-note')?.textContent).toBe('Provider reconnected (new public address)');
    expect(rows[1]!.querySelector('.cause-note')).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'View details for event at 9:00 AM' }));
    const dialog = within(screen.getByRole('dialog', { name: 'Outage details' }));
    expect(dialog.getByText('Cause').nextElementSibling?.textContent).toBe('Provider reconnected (new public address)');
    expect(dialog.getByText('Public IP').nextElementSibling?.textContent).toBe('203.0.113.7 → 198.51.100.4');
    expect(dialog.getByText('SSID').nextElementSibling?.textContent).toBe('Home');
    fireEvent.click(dialog.getByRole('button', { name: 'Close details' }));

    fireEvent.click(screen.getByRole('button', { name: 'View details for event at 8:00 AM' }));
    expect(within(screen.getByRole('dialog')).queryByText('Cause')).toBeNull();
  });

  it('shows only the loading line until data is ready', () => {
    show([report(todayKey, [outage()])], { dataReady: false });
    expect(screen.getByText('Loading…')).toBeTruthy();
    expect(screen.queryByText(/total/)).toBeNull();
    expect(screen.queryByRole('table')).toBeNull();
  });

  it('opens the details of an outage as a labelled dialog that Escape closes, returning focus', () => {
    const started = new Date(today.getFullYear(), today.getMonth(), today.getDate(), 9, 5).getTime() / 1000;
    show([
      report(todayKey, [outage({ StartedAt: started, DiagnosticsShort: 'DNS failure', Diagnostics: 'DNSFailed' })]),
    ]);
    const open = screen.getByRole('button', { name: 'View details for event at 9:05 AM' });
    open.focus();
    fireEvent.click(open);

    const dialog = screen.getByRole('dialog', { name: 'Outage details' });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(dialog.contains(document.activeElement)).toBe(true);

    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(open);
  });
});

describe('the delete panel', () => {
  const day = new Date(2025, 2, 5);

  beforeEach(() => {
    vi.stubGlobal('fetch', vi.fn());
  });

  it('deletes the selected day from local midnight to 23:59:59', async () => {
    vi.mocked(fetch).mockResolvedValue(new Response(null, { status: 200 }));
    const { onDeleted } = show([report('2025-03-05', [outage()])], { date: day });
    fireEvent.click(screen.getByRole('button', { name: 'Delete data' }));
    expect(screen.getByLabelText('Delete Mar 5, 2025 only')).toHaveProperty('checked', true);
    expect(screen.getByText(/All outages affecting the selected day are deleted/)).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Delete outages' }));
    await waitFor(() => expect(onDeleted).toHaveBeenCalledTimes(1));
    // Berlin: 5 March 2025 00:00 is 4 March 23:00 UTC.
    expect(vi.mocked(fetch).mock.calls[0]).toEqual([
      `/outages?start=${Date.UTC(2025, 2, 4, 23) / 1000}&end=${Date.UTC(2025, 2, 5, 22, 59, 59) / 1000}`,
      { method: 'DELETE' },
    ]);
    expect(screen.queryByText('Delete outages')).toBeNull();
  });

  it("shows times and deletes days in the program's zone, not the browser's", async () => {
    vi.mocked(fetch).mockResolvedValue(new Response(null, { status: 200 }));
    // 14:20 UTC: 3:20 PM in the browser's Berlin, 9:20 AM in New York.
    const started = Date.UTC(2025, 2, 5, 14, 20) / 1000;
    const { onDeleted } = show([report('2025-03-05', [outage({ StartedAt: started })])], {
      date: day,
      zone: 'America/New_York',
    });
    expect(screen.getByRole('button', { name: 'View details for event at 9:20 AM' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Delete data' }));
    fireEvent.click(screen.getByRole('button', { name: 'Delete outages' }));
    await waitFor(() => expect(onDeleted).toHaveBeenCalledTimes(1));
    expect(vi.mocked(fetch).mock.calls[0]?.[0]).toBe(
      `/outages?start=${Date.UTC(2025, 2, 5, 5) / 1000}&end=${Date.UTC(2025, 2, 6, 4, 59, 59) / 1000}`,
    );
  });

  it('keeps the panel open with the error when the deletion fails', async () => {
    vi.mocked(fetch).mockResolvedValue(new Response('boom', { status: 500 }));
    const { onDeleted } = show([report('2025-03-05', [outage()])], { date: day });
    fireEvent.click(screen.getByRole('button', { name: 'Delete data' }));
    fireEvent.click(screen.getByRole('button', { name: 'Delete outages' }));

    expect(await screen.findByRole('alert')).toHaveProperty(
      'textContent',
      'Could not delete the selected outages. Please try again.',
    );
    expect(onDeleted).not.toHaveBeenCalled();
    expect(screen.getByRole('button', { name: 'Delete outages' })).toHaveProperty('disabled', false);
  });

  it('switches to the range wording and starts the range at the selected day', () => {
    show([], { date: day });
    fireEvent.click(screen.getByRole('button', { name: 'Delete data' }));
    fireEvent.click(screen.getByLabelText('Delete a date range'));
    expect(screen.getByText(/All outages affecting the selected date range are deleted/)).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Delete a date range: Mar 5, 2025 – Mar 5, 2025' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Delete outages' })).toHaveProperty('disabled', false);
  });

  it('takes a range with only its start as that one day when the picker closes', async () => {
    show([], { date: day });
    fireEvent.click(screen.getByRole('button', { name: 'Delete data' }));
    fireEvent.click(screen.getByLabelText('Delete a date range'));
    fireEvent.click(screen.getByRole('button', { name: /^Delete a date range:/ }));

    const grid = await screen.findByRole('grid');
    fireEvent.click(within(grid).getByText('3'));
    expect(screen.getByRole('button', { name: 'Delete a date range: Mar 3, 2025 – …' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Delete outages' })).toHaveProperty('disabled', true);

    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(screen.queryByRole('grid')).toBeNull();
    expect(screen.getByRole('button', { name: 'Delete a date range: Mar 3, 2025 – Mar 3, 2025' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Delete outages' })).toHaveProperty('disabled', false);
  });
});

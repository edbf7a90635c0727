// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import type { NetworksByPeriod, NetworkUsage, Stats, StatsByPeriod } from '../lib/types';
import { pageView, PageViewContext } from '../pageView';
import { StatsPanel } from './StatsPanel';

const H = 3600;
const stats = (over: Partial<Stats> = {}): Stats => ({
  Outages: 1,
  TotalDownTimeDurationSec: 300,
  MonitorActiveSec: 212 * H,
  PeriodSec: 744 * H,
  Availability: '99.92%',
  ...over,
});

function show(statistics: StatsByPeriod | null, language = 'en', networks?: NetworksByPeriod | null) {
  render(
    <PageViewContext value={pageView({ language, locale: language === 'de' ? 'de-DE' : 'en-US' })}>
      <StatsPanel statistics={statistics} networks={networks} connectionState={null} />
    </PageViewContext>,
  );
}
const downtimeLine = () => document.querySelector('.downtime-line')?.textContent;

afterEach(cleanup);

describe('StatsPanel', () => {
  it('tells beside the downtime how much of the chosen period was watched', () => {
    show({ day: stats({ MonitorActiveSec: 45 * 60, PeriodSec: 7.5 * H }), month: stats() });
    expect(downtimeLine()).toBe('5min downtime · watched 45 min of 7.5 h');
    fireEvent.click(screen.getByRole('tab', { name: 'This month' }));
    expect(screen.getByText('99.92%')).toBeTruthy();
    expect(downtimeLine()).toBe('5min downtime · watched 212 h of 744 h');
  });

  it('speaks German', () => {
    show({ day: stats({ MonitorActiveSec: 5.25 * H, PeriodSec: 9.5 * H }) }, 'de');
    expect(downtimeLine()).toBe('5Min Ausfallzeit · überwacht 5,3 h von 9,5 h');
  });

  it.each([
    ['an older program (no period length)', { PeriodSec: undefined }, '5min downtime'],
    ['a period not begun', { PeriodSec: 0, MonitorActiveSec: 0 }, '5min downtime'],
    // Never more watched than the period itself.
    [
      'more watched than passed',
      { PeriodSec: 2 * H, MonitorActiveSec: 3 * H },
      '5min downtime · watched 2.0 h of 2.0 h',
    ],
  ])('for %s reads %j', (_, over, line) => {
    show({ day: stats(over) });
    expect(downtimeLine()).toBe(line);
  });
});

describe('the networks of the period', () => {
  const network = (over: Partial<NetworkUsage>): NetworkUsage => ({
    Kind: 'wifi',
    SSID: '',
    VPN: false,
    ISP: '',
    MonitoredSec: 0,
    Outages: 0,
    DownTimeSec: 0,
    Availability: '100.00%',
    ...over,
  });
  const home = network({
    SSID: 'Home Wi-Fi',
    ISP: 'Example Net',
    MonitoredSec: 212 * H,
    Outages: 2,
    DownTimeSec: 230,
    Availability: '99.97%',
  });
  const office = network({ Kind: 'ethernet', VPN: true, MonitoredSec: 7.5 * H });
  const phone = network({
    Kind: 'cellular',
    MonitoredSec: 45 * 60,
    Outages: 1,
    DownTimeSec: 30,
    Availability: '98.88%',
  });
  const rows = () => screen.queryAllByRole('listitem').map((li) => [...li.children].map((c) => c.textContent));

  it('lists each network of the chosen tab in the order given', () => {
    show({ day: stats() }, 'en', { day: [phone], week: [home, office, phone], month: [] });
    const list = screen.getByRole('list', { name: 'Availability by network' });
    expect(within(list).getAllByRole('listitem')).toHaveLength(1);
    expect(rows()).toEqual([['Mobile', '98.88%', '1 outage · 30s down · watched 45 min']]);

    fireEvent.click(screen.getByRole('tab', { name: 'This week' }));
    expect(rows()).toEqual([
      ['Home Wi-Fi', '99.97%', 'Example Net · 2 outages · 3min, 50s down · watched 212 h'],
      ['Wired · VPN', '100.00%', 'no outages · watched 7.5 h'],
      ['Mobile', '98.88%', '1 outage · 30s down · watched 45 min'],
    ]);

    fireEvent.click(screen.getByRole('tab', { name: 'This month' }));
    expect(screen.queryByRole('list')).toBeNull();
    expect(screen.getByText('No network recorded in this period')).toBeTruthy();
  });

  it('speaks German', () => {
    show({ day: stats() }, 'de', { day: [home, office] });
    expect(screen.getByRole('list', { name: 'Verfügbarkeit nach Netzwerk' })).toBeTruthy();
    expect(rows()).toEqual([
      ['Home Wi-Fi', '99.97%', 'Example Net · 2 Ausfälle · 3Min, 50Sek Ausfallzeit · überwacht 212 h'],
      ['Kabelgebunden · VPN', '100.00%', 'keine Ausfälle · überwacht 7,5 h'],
    ]);
  });

  it('says when the list failed, and shows nothing without one', () => {
    show({ day: stats(), week: stats() }, 'en', { day: null });
    expect(screen.getByText('The networks of this period could not be loaded.')).toBeTruthy();
    // The figures are there all the same.
    expect(screen.getByText('99.92%')).toBeTruthy();

    // A program without the list, and the page before the first figures.
    fireEvent.click(screen.getByRole('tab', { name: 'This week' }));
    expect(screen.queryByText(/network/i)).toBeNull();
    cleanup();
    show(null, 'en', null);
    expect(screen.queryByText(/network/i)).toBeNull();
  });
});

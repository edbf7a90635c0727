// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import type { Stats, StatsByPeriod } from '../lib/types';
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

function show(statistics: StatsByPeriod | null, language = 'en') {
  render(
    <PageViewContext value={pageView({ language, locale: language === 'de' ? 'de-DE' : 'en-US' })}>
      <StatsPanel statistics={statistics} connectionState={null} />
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

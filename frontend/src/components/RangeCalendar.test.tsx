// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen } from '@testing-library/react';
import { MESSAGES } from '../i18n/messages';
import RangeCalendar, { PICKER_LOCALES } from './RangeCalendar';

afterEach(cleanup);

const today = new Date(2025, 2, 18);

function show(language: string) {
  render(
    <RangeCalendar
      language={language}
      weekStart={1}
      range={{ from: today, to: today }}
      today={today}
      onChange={() => {}}
    />,
  );
}

describe('RangeCalendar', () => {
  it('has its texts for every language the page has', () => {
    expect(Object.keys(PICKER_LOCALES).sort()).toEqual(Object.keys(MESSAGES).sort());
  });

  it.each([
    ['en', 'March 2025', 'Monday'],
    ['de', 'März 2025', 'Montag'],
    // A language the page does not have falls back to English, as the page does.
    ['fr', 'March 2025', 'Monday'],
  ])('writes the month and the day names in the page language (%s)', (language, month, weekday) => {
    show(language);
    expect(screen.getByText(month)).toBeTruthy();
    const days = screen.getAllByRole('button').map((b) => b.getAttribute('aria-label') ?? '');
    expect(days.filter((label) => label.startsWith(`${weekday},`)).length).toBeGreaterThan(0);
  });
});

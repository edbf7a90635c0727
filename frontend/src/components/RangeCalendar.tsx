// The date-range picker of the delete panel and the export menu, loaded when
// it is first opened. Its month and weekday names are in the page's language.
import { DayPicker, type DateRange, type Locale } from 'react-day-picker';
import { de } from 'react-day-picker/locale/de';
import { enUS } from 'react-day-picker/locale/en-US';
import 'react-day-picker/style.css';
import type { DayRange } from './DeletePanel';

/** The picker's texts for each language the page has. */
export const PICKER_LOCALES: Record<string, Locale> = { en: enUS, de };

interface RangeCalendarProps {
  /** The page's language. */
  language: string;
  weekStart: number;
  range: DayRange;
  today: Date;
  onChange: (range: DayRange) => void;
}

export default function RangeCalendar({ language, weekStart, range, today, onChange }: RangeCalendarProps) {
  const selected: DateRange | undefined = range.from ? { from: range.from, to: range.to } : undefined;
  return (
    <DayPicker
      mode="range"
      locale={PICKER_LOCALES[language] ?? enUS}
      weekStartsOn={weekStart as 0 | 1 | 2 | 3 | 4 | 5 | 6}
      selected={selected}
      defaultMonth={range.from ?? today}
      disabled={{ after: today }}
      endMonth={today}
      resetOnSelect
      onSelect={(next) => onChange({ from: next?.from, to: next?.to })}
    />
  );
}

// The range picker in its pop-over, loaded when it is first opened: the
// delete panel and the export menu show it alike.
import { lazy, Suspense } from 'react';
import { startOfDay } from '../lib/dates';
import type { DayRange } from './DeletePanel';

const RangeCalendar = lazy(() => import('./RangeCalendar'));

interface RangePopoverProps {
  /** The page's language. */
  language: string;
  weekStart: number;
  range: DayRange;
  /** Shown while the picker loads. */
  loading: string;
  onChange: (range: DayRange) => void;
}

export function RangePopover({ language, weekStart, range, loading, onChange }: RangePopoverProps) {
  return (
    <div className="range-popover">
      <Suspense fallback={<div className="range-loading">{loading}</div>}>
        <RangeCalendar
          language={language}
          weekStart={weekStart}
          range={range}
          today={startOfDay(new Date())}
          onChange={onChange}
        />
      </Suspense>
    </div>
  );
}

// The range picker in its pop-over, loaded when it is first opened: the
// delete panel and the export menu show it alike.
import { lazy, Suspense } from 'react';
import { today } from '../lib/zone';
import { usePageView } from '../pageView';
import type { DayRange } from './DeletePanel';

const RangeCalendar = lazy(() => import('./RangeCalendar'));

interface RangePopoverProps {
  range: DayRange;
  /** Shown while the picker loads. */
  loading: string;
  onChange: (range: DayRange) => void;
}

export function RangePopover({ range, loading, onChange }: RangePopoverProps) {
  const { language, weekStart, zone } = usePageView();
  return (
    <div className="range-popover">
      <Suspense fallback={<div className="range-loading">{loading}</div>}>
        <RangeCalendar
          language={language}
          weekStart={weekStart}
          range={range}
          today={today(zone)}
          onChange={onChange}
        />
      </Suspense>
    </div>
  );
}

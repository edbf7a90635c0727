import { useEffect, useRef, useState } from 'react';
import { CalendarDays, TriangleAlert } from 'lucide-react';
import { deleteOutages } from '../lib/api';
import { formatShortDate } from '../lib/dates';
import { deletePeriod } from '../lib/deleteRange';
import { usePageView } from '../pageView';
import { RangePopover } from './RangePopover';

export interface DayRange {
  from?: Date;
  to?: Date;
}

interface DeletePanelProps {
  date: Date;
  dateText: string;
  onCancel: () => void;
  onDeleted: () => void;
}

export function DeletePanel({ date, dateText, onCancel, onDeleted }: DeletePanelProps) {
  const { t, locale, zone } = usePageView();
  const [mode, setMode] = useState<'day' | 'range'>('day');
  const [range, setRange] = useState<DayRange>({ from: date, to: date });
  const [pickerOpen, setPickerOpen] = useState(false);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState(false);
  const pickerRoot = useRef<HTMLDivElement>(null);
  const pickerButton = useRef<HTMLButtonElement>(null);

  const closePicker = () => {
    setPickerOpen(false);
    // A range with only its start is that one day.
    setRange((r) => (r.from && !r.to ? { from: r.from, to: r.from } : r));
  };

  useEffect(() => {
    if (!pickerOpen) return;
    const onPointerDown = (event: MouseEvent) => {
      if (pickerRoot.current && !pickerRoot.current.contains(event.target as Node)) closePicker();
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        closePicker();
        pickerButton.current?.focus();
      }
    };
    document.addEventListener('mousedown', onPointerDown);
    document.addEventListener('keydown', onKeyDown);
    return () => {
      document.removeEventListener('mousedown', onPointerDown);
      document.removeEventListener('keydown', onKeyDown);
    };
  }, [pickerOpen]);

  const rangeComplete = range.from !== undefined && range.to !== undefined;
  const canDelete = !running && (mode === 'day' || rangeComplete);

  const confirm = async () => {
    const first = mode === 'day' ? date : range.from;
    const last = mode === 'day' ? date : range.to;
    if (!first || !last) return;
    setRunning(true);
    setError(false);
    const ok = await deleteOutages(deletePeriod(first, last, zone));
    setRunning(false);
    if (ok) onDeleted();
    else setError(true);
  };

  const rangeText = (d: Date | undefined) => (d ? formatShortDate(d, locale) : '…');

  return (
    <div className="delete-panel">
      <h3 className="delete-title">{t('events.deleteData')}</h3>
      <fieldset className="delete-choices" disabled={running}>
        <label className="choice">
          <input type="radio" name="delete-scope" checked={mode === 'day'} onChange={() => setMode('day')} />
          <span>{t('events.deleteDayOnly', { date: dateText })}</span>
        </label>
        <label className="choice">
          <input type="radio" name="delete-scope" checked={mode === 'range'} onChange={() => setMode('range')} />
          <span>{t('events.deleteRange')}</span>
        </label>
        {mode === 'range' && (
          <div className="range-picker" ref={pickerRoot}>
            <button
              ref={pickerButton}
              type="button"
              className="button secondary range-button"
              aria-haspopup="dialog"
              aria-expanded={pickerOpen}
              aria-label={`${t('events.deleteRange')}: ${rangeText(range.from)} – ${rangeText(range.to)}`}
              onClick={() => (pickerOpen ? closePicker() : setPickerOpen(true))}
            >
              <CalendarDays size={16} aria-hidden="true" />
              <span>
                {rangeText(range.from)} – {rangeText(range.to)}
              </span>
            </button>
            {pickerOpen && <RangePopover range={range} loading={t('events.loading')} onChange={setRange} />}
          </div>
        )}
      </fieldset>

      <div className="warning" role="note">
        <TriangleAlert size={18} aria-hidden="true" className="warning-icon" />
        <div>
          <p className="warning-title">{t('events.deleteWarningTitle')}</p>
          <p>{t('events.deleteWarning')}</p>
          <p>{mode === 'day' ? t('events.deleteDayScope') : t('events.deleteRangeScope')}</p>
        </div>
      </div>

      {error && (
        <p className="form-error" role="alert">
          {t('events.deleteError')}
        </p>
      )}

      <div className="actions">
        <button type="button" className="button secondary" onClick={onCancel} disabled={running}>
          {t('common.cancel')}
        </button>
        <button type="button" className="button danger" disabled={!canDelete} onClick={() => void confirm()}>
          {running ? t('events.deleting') : t('events.deleteOutages')}
        </button>
      </div>
    </div>
  );
}

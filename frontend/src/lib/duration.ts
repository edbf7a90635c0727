import humanizeDuration from 'humanize-duration';

type UnitLabels = Record<humanizeDuration.Unit, string>;

// Short unit labels; the number is written directly before its label.
const EN: UnitLabels = { y: 'y', mo: 'm', w: 'w', d: 'd', h: 'h', m: 'min', s: 's', ms: 'ms' };
const DE: UnitLabels = { y: 'J', mo: 'Mon', w: 'W', d: 'T', h: 'Std', m: 'Min', s: 'Sek', ms: 'ms' };

function unitNames(labels: UnitLabels): humanizeDuration.UnitTranslationOptions {
  return {
    y: () => labels.y,
    mo: () => labels.mo,
    w: () => labels.w,
    d: () => labels.d,
    h: () => labels.h,
    m: () => labels.m,
    s: () => labels.s,
    ms: () => labels.ms,
  };
}

const DAY_MS = 86_400_000;

const humanizer = humanizeDuration.humanizer({
  languages: { pv_en: unitNames(EN), pv_de: unitNames(DE) },
  units: ['y', 'mo', 'w', 'd', 'h', 'm', 's'],
  unitMeasures: {
    y: 365.25 * DAY_MS,
    mo: 30.4375 * DAY_MS,
    w: 7 * DAY_MS,
    d: DAY_MS,
    h: 3_600_000,
    m: 60_000,
    s: 1_000,
    ms: 1,
  },
  spacer: '',
  delimiter: ', ',
  round: true,
});

/** Whole seconds as "1h, 2min, 3s" (English) or "1Std, 2Min, 3Sek" (German). */
export function formatDuration(seconds: number, language: string): string {
  const whole = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  return humanizer(whole * 1000, { language: language === 'de' ? 'pv_de' : 'pv_en' });
}

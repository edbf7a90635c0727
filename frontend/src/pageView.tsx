// How the page speaks and counts, for every component below the app: the
// language and its texts, the date locale, the first day of the week, and
// the zone whose days the program counts.
import { createContext, useContext } from 'react';
import { translator, type Translate } from './i18n/text';
import type { Zone } from './lib/zone';

export interface PageView {
  /** The texts of the page's language. */
  t: Translate;
  /** The page's language: "en" or "de". */
  language: string;
  /** The locale dates and numbers are written in. */
  locale: string;
  /** The first day of the week, 0 = Sunday. */
  weekStart: number;
  /** The program's zone; undefined for the browser's own. */
  zone: Zone;
}

export function pageView(view: Partial<PageView> = {}): PageView {
  const language = view.language ?? 'en';
  return {
    t: view.t ?? translator(language),
    language,
    locale: view.locale ?? 'en-US',
    weekStart: view.weekStart ?? 0,
    zone: view.zone,
  };
}

export const PageViewContext = createContext<PageView>(pageView());

export function usePageView(): PageView {
  return useContext(PageViewContext);
}

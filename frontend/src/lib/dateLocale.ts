import dayjs from 'dayjs';

export type DateLibLocale = (typeof dayjs.Ls)[string];
type ILocale = DateLibLocale;

// The date library's locales, one on-demand chunk each.
const LOADERS = import.meta.glob<ILocale>('../../node_modules/dayjs/locale/*.js', { import: 'default' });

const BY_NAME = new Map<string, () => Promise<ILocale>>();
for (const [path, load] of Object.entries(LOADERS)) {
  const name = /([^/]+)\.js$/.exec(path)?.[1];
  if (name) BY_NAME.set(name, load);
}

/** The date library's name for a BCP 47 tag: "de-DE" → "de", "en-GB" → "en-gb", else "en". */
export function dateLibLocaleName(
  tag: string,
  available: ReadonlySet<string> | Map<string, unknown> = BY_NAME,
): string {
  const parts = tag.toLowerCase().replace(/_/g, '-').split('-').filter(Boolean);
  const [lang, ...rest] = parts;
  if (!lang) return 'en';
  const region = rest.find((p) => /^([a-z]{2}|\d{3})$/.test(p));
  const script = rest.find((p) => /^[a-z]{4}$/.test(p));
  const candidates = [parts.join('-'), region ? `${lang}-${region}` : '', script ? `${lang}-${script}` : '', lang];
  for (const c of candidates) if (c && available.has(c)) return c;
  return 'en';
}

const cache = new Map<string, Promise<ILocale>>();

/** Loads the date library's locale for a tag; English when there is none or loading fails. */
export function loadDateLibLocale(tag: string): Promise<ILocale> {
  const name = dateLibLocaleName(tag);
  let pending = cache.get(name);
  if (!pending) {
    const load = BY_NAME.get(name);
    pending = (load ? load() : Promise.resolve(dayjs.Ls.en as ILocale))
      .then((locale) => locale ?? (dayjs.Ls.en as ILocale))
      .catch((error: unknown) => {
        console.error('Failed to load date locale.', error);
        cache.delete(name);
        return dayjs.Ls.en as ILocale;
      });
    cache.set(name, pending);
  }
  return pending;
}

/** The week start of a loaded locale (0 = Sunday when the data names none). */
export function dateLibWeekStart(locale: ILocale | undefined): number | undefined {
  if (!locale) return undefined;
  const start = locale.weekStart;
  return typeof start === 'number' ? start : 0;
}

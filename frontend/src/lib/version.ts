import { APP_VERSION, VERSION_CHECK_URL } from './constants';
import { isJsonObject } from './types';

const VERSION_RE = /^(\d+)(?:\.(\d+))?$/;

/**
 * Compares two "major[.minor]" versions: <0, 0 or >0, or null when either is
 * not of that form. The parts are compared as numbers, a missing minor as 0.
 */
export function compareVersions(a: string, b: string): number | null {
  const ma = VERSION_RE.exec(a);
  const mb = VERSION_RE.exec(b);
  if (!ma || !mb) return null;
  const major = compareDigits(ma[1]!, mb[1]!);
  if (major !== 0) return major;
  return compareDigits(ma[2] ?? '0', mb[2] ?? '0');
}

// Digit strings of any length, compared by value.
function compareDigits(a: string, b: string): number {
  const x = a.replace(/^0+(?=\d)/, '');
  const y = b.replace(/^0+(?=\d)/, '');
  if (x.length !== y.length) return x.length - y.length;
  return x < y ? -1 : x > y ? 1 : 0;
}

/** The download link when the answer names a newer version than ours. */
export function newerVersionUrl(answer: unknown, current: string = APP_VERSION): string | null {
  if (!isJsonObject(answer)) return null;
  const latest = answer.latest_version;
  const url = answer.download_url;
  if (typeof latest !== 'string' || typeof url !== 'string' || url === '') return null;
  const order = compareVersions(latest, current);
  return order !== null && order > 0 ? url : null;
}

let pending: Promise<string | null> | null = null;

/** Asks the maker's version service once per page load; later calls share the answer. */
export function checkForNewVersion(fetcher: typeof fetch = fetch): Promise<string | null> {
  pending ??= (async () => {
    try {
      const res = await fetcher(VERSION_CHECK_URL);
      if (!res.ok) throw new Error(`version check answered ${res.status}`);
      return newerVersionUrl(await res.json());
    } catch (error) {
      console.error('Version check failed.', error);
      return null;
    }
  })();
  return pending;
}

/** For tests: forget the answer of this page load. */
export function resetVersionCheck(): void {
  pending = null;
}

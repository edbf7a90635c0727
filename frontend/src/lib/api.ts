// Requests to the program's own server and to the maker's feedback service.
import { APP_VERSION, FEEDBACK_URL } from './constants';
import { deleteQuery, type DeletePeriod } from './deleteRange';
import { networksQuery, parseNetworks, type UnixPeriod } from './networks';
import {
  isJsonObject,
  type Config,
  type ConnState,
  type ConnectionStatus,
  type DailyOutageReport,
  type NetworkUsage,
  type StatsByPeriod,
  STATE_OFFLINE,
  STATE_ONLINE,
} from './types';

// Every answer is asked for again each time, but with the tag of the one
// the browser holds: the daily list (years of history) comes anew only
// when the records have changed, and 304 otherwise.
async function getJson(path: string): Promise<unknown> {
  const res = await fetch(path, { cache: 'no-cache' });
  if (!res.ok) throw new Error(`GET ${path} answered ${res.status}`);
  return res.json();
}

/** The configuration, or null when the request fails or the answer is no object. */
export async function fetchConfig(): Promise<Config | null> {
  try {
    const value = await getJson('/config');
    if (isJsonObject(value)) return value as unknown as Config;
    console.error('Unexpected answer of /config.');
  } catch (error) {
    console.error('Failed to read the configuration.', error);
  }
  return null;
}

/** How a save ended: stored, or refused with the server's own reason ("" when it gave none or could not be reached). */
export type SaveResult = { ok: true } | { ok: false; message: string };

/** Stores the configuration. */
export async function saveConfig(config: Config): Promise<SaveResult> {
  try {
    const res = await fetch('/config', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(config),
    });
    if (res.ok) return { ok: true };
    // A refused setting is explained in the answer's text; a server error
    // (5xx) says nothing the user could act on.
    const message = res.status === 400 ? (await res.text().catch(() => '')).trim().slice(0, 500) : '';
    return { ok: false, message };
  } catch (error) {
    console.error('Failed to save the configuration.', error);
    return { ok: false, message: '' };
  }
}

export async function fetchStats(firstWeekday: 'mon' | 'sun'): Promise<StatsByPeriod | null> {
  try {
    const value = await getJson(`/stats?firstweekday=${firstWeekday}`);
    if (isJsonObject(value)) return value;
    console.error('Unexpected answer of /stats.');
  } catch (error) {
    console.error('Failed to read the statistics.', error);
  }
  return null;
}

export async function fetchDailyReports(): Promise<DailyOutageReport[]> {
  try {
    const value = await getJson('/dailyoutages');
    if (Array.isArray(value)) return value as DailyOutageReport[];
    console.error('Unexpected answer of /dailyoutages.');
  } catch (error) {
    console.error('Failed to read the daily outages.', error);
  }
  return [];
}

/**
 * The networks of a period, most watched first; null when the request
 * fails, undefined when the program has no such answer (404).
 */
export async function fetchNetworks(period: UnixPeriod): Promise<NetworkUsage[] | null | undefined> {
  const path = networksQuery(period);
  try {
    const res = await fetch(path, { cache: 'no-cache' });
    if (res.status === 404) return undefined;
    if (!res.ok) throw new Error(`GET ${path} answered ${res.status}`);
    const networks = parseNetworks(await res.json());
    if (networks) return networks;
    console.error('Unexpected answer of /networks.');
  } catch (error) {
    console.error('Failed to read the networks.', error);
  }
  return null;
}

/** Deletes every outage that touches the period; true on success. */
export async function deleteOutages(period: DeletePeriod): Promise<boolean> {
  try {
    const res = await fetch(deleteQuery(period), { method: 'DELETE' });
    return res.ok;
  } catch (error) {
    console.error('Failed to delete outages.', error);
    return false;
  }
}

/** The feedback message as the service expects it. */
export function feedbackBody(email: string, message: string): string {
  const address = email.trim();
  const head = address !== '' ? `email: ${address}\n` : '';
  return `${head}${message}\n\nApp version: ${APP_VERSION}`;
}

/** Posts feedback without waiting for the answer. */
export function sendFeedback(email: string, message: string): void {
  fetch(FEEDBACK_URL, {
    method: 'POST',
    headers: { 'Content-Type': 'text/plain' },
    body: feedbackBody(email, message),
  }).catch((error: unknown) => console.error('Failed to send feedback.', error));
}

/** One event of the status stream, or null when its data is no status. */
export function parseStatusEvent(data: string): ConnState | null {
  try {
    const value: unknown = JSON.parse(data);
    if (isJsonObject(value)) return value as unknown as ConnState;
  } catch {
    // Not JSON, such as the farewell event of a stopping server.
  }
  return null;
}

export function statusOf(state: ConnState): ConnectionStatus {
  if (state.State === STATE_ONLINE) return 'Online';
  if (state.State === STATE_OFFLINE) return 'Offline';
  return '';
}

/** Why a report download failed: the server's answer, or none at all. */
export interface ReportFailure {
  status: number | null; // null: the server could not be reached
  message: string; // the server's own text, trimmed ("" when none)
  retryAfterSec: number | null;
}

/** The file name of a Content-Disposition "attachment;filename=…", or `fallback`. */
export function attachmentName(disposition: string | null, fallback: string): string {
  const m = /filename\s*=\s*"?([^";]+)"?/i.exec(disposition ?? '');
  const name = m?.[1]?.trim().replace(/[/\\]/g, '_');
  return name ? name : fallback;
}

const MAX_ERROR_TEXT = 300;

/**
 * Fetches a report and hands it to the browser as a download under the
 * server's file name; resolves with null then, or with why it failed. The
 * server builds the whole file before it answers, so a failure never
 * leaves half a file behind.
 */
export async function downloadReport(path: string, fallbackName: string): Promise<ReportFailure | null> {
  let res: Response;
  try {
    res = await fetch(path, { cache: 'no-store' });
  } catch (error) {
    console.error(`Failed to download ${path}.`, error);
    return { status: null, message: '', retryAfterSec: null };
  }
  if (!res.ok) {
    const message = (await res.text().catch(() => '')).trim().slice(0, MAX_ERROR_TEXT);
    const retry = Number.parseInt(res.headers.get('Retry-After') ?? '', 10);
    console.error(`GET ${path} answered ${res.status}.`);
    return { status: res.status, message, retryAfterSec: Number.isFinite(retry) && retry >= 0 ? retry : null };
  }
  let blob: Blob;
  try {
    blob = await res.blob();
  } catch (error) {
    console.error(`Failed to download ${path}.`, error);
    return { status: null, message: '', retryAfterSec: null };
  }
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = attachmentName(res.headers.get('Content-Disposition'), fallbackName);
  link.style.display = 'none';
  document.body.appendChild(link);
  link.click();
  link.remove();
  // The download has taken the data by then.
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
  return null;
}

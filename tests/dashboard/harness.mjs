// What the browser tests share: the program under test with its own HOME and
// database, a loopback probe target, the one headless Chromium of the run,
// bounded waits and screenshots. Everything here expects to run inside the
// private network namespace that run.sh sets up (only loopback exists).

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');

export const binary = path.resolve(process.env.PULSEVANE_BINARY ?? path.join(repoRoot, 'build/release/src/app/pulsevane'));
export const artifactsDir =
  process.env.PULSEVANE_DASHBOARD_ARTIFACTS ?? fs.mkdtempSync(path.join(os.tmpdir(), 'pulsevane-dashboard-'));
fs.mkdirSync(artifactsDir, { recursive: true });

// The browser's language and time zone; the program gets the same zone.
export const browserLocale = 'en-US';
export const timeZone = process.env.TZ || 'UTC';

// Chromium makes no connection of its own: no background services, no
// updates, no sync, no QUIC; Playwright adds --headless and a fresh
// --user-data-dir of its own for every launch.
export const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-domain-reliability',
  '--no-pings',
];
export const chromiumPath = process.env.PULSEVANE_CHROMIUM ?? '/usr/bin/chromium';

// ---------------------------------------------------------------------------
// Bounded waiting.

// Retries `check` (which throws or returns a falsy value while not yet
// satisfied) until it passes or `timeout` ms have gone; then throws the last
// failure, described by `what`. An error marked `final` ends the wait at once.
export async function eventually(check, { timeout = 10_000, interval = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await check();
      if (v !== false && v !== undefined && v !== null) return v;
      last = new Error(`${what}: not yet (${JSON.stringify(v)})`);
    } catch (e) {
      if (e?.final) throw e;
      last = e;
    }
    if (Date.now() >= deadline) {
      const err = new Error(`timed out after ${timeout} ms waiting for ${what}: ${last?.message ?? last}`);
      err.cause = last;
      throw err;
    }
    await sleep(interval);
  }
}

// Runs `command` with `args`, feeding `input`; resolves with its output,
// rejects on a non-zero status or after `timeout` ms.
export async function run(command, args, { input = '', timeout = 15_000, env } = {}) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], env: env ?? process.env });
  let out = '';
  let err = '';
  child.stdout.setEncoding('utf8').on('data', (d) => (out += d));
  child.stderr.setEncoding('utf8').on('data', (d) => (err += d));
  child.stdin.end(input);
  const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
  const [code, signal] = await once(child, 'close');
  clearTimeout(timer);
  if (code !== 0) throw new Error(`${command} ${args.join(' ')}: status ${code ?? signal}: ${err}`);
  return out;
}

// ---------------------------------------------------------------------------
// Local calendar arithmetic (in the zone shared by the program and Chromium).

export function unix(date) {
  return Math.floor(date.getTime() / 1000);
}
// Local midnight `days` days before today (negative: after).
export function dayStart(daysAgo = 0, from = new Date()) {
  return new Date(from.getFullYear(), from.getMonth(), from.getDate() - daysAgo);
}
// `date` at local hh:mm:ss.
export function at(date, h, m = 0, s = 0) {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate(), h, m, s);
}
// "2025-03-05": the form of a daily report's Date.
export function isoDay(date) {
  const p = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${p(date.getMonth() + 1)}-${p(date.getDate())}`;
}
// How the page writes a day in its long form ("March 5, 2025") and its short
// form ("Mar 5, 2025"), and a start time ("9:05 AM").
export const longDate = (d, locale = browserLocale) =>
  d.toLocaleDateString(locale, { year: 'numeric', month: 'long', day: 'numeric' });
export const shortDate = (d, locale = browserLocale) =>
  d.toLocaleDateString(locale, { year: 'numeric', month: 'short', day: 'numeric' });
export const clockTime = (d, locale = browserLocale) =>
  d.toLocaleTimeString(locale, { hour: 'numeric', minute: '2-digit' });

// ---------------------------------------------------------------------------
// Seed rows.

// A network snapshot as the monitor stores it: indented JSON, one space per
// level.
export function networkState({
  gateway = '192.168.1.1',
  ssid = 'HomeNet',
  isp = 'Example Telecom',
  publicIp = '203.0.113.7',
  vpn = false,
  ifaceType = 'wifi',
  name = 'wlan0',
  mac = 'a4:83:e7:01:02:03',
} = {}) {
  return JSON.stringify(
    {
      DefaultGateway: gateway,
      SSID: ssid,
      ISP: isp,
      PublicIP: publicIp,
      VPNActive: vpn,
      IfaceType: ifaceType,
      DefaultIface: { Index: 2, MTU: 1500, Name: name, Flags: 51, HardwareAddr: mac },
    },
    null,
    1,
  );
}

const q = (v) => (v === null || v === undefined ? 'NULL' : typeof v === 'number' ? String(v) : `'${String(v).replaceAll("'", "''")}'`);

// SQL that inserts outages: {start: Date, seconds, reason?, diagnostics?, state?}.
export function outageRows(outages) {
  return outages
    .map((o) => {
      const start = unix(o.start);
      const end = start + o.seconds;
      return (
        'INSERT INTO outages(started_at, ended_at, duration_seconds, end_reason, network_state, diagnostics) VALUES(' +
        [start, end, o.seconds, o.reason ?? 'recovered', o.state ?? networkState(), o.diagnostics ?? 0].map(q).join(', ') +
        ');'
      );
    })
    .join('\n');
}
// SQL that inserts ended monitoring sessions: {start: Date, end: Date}.
export function sessionRows(sessions) {
  return sessions
    .map(
      (s) =>
        `INSERT INTO monitor_sessions(started_at, ended_at, end_reason) VALUES(${unix(s.start)}, ${unix(s.end)}, 'app_shutdown');`,
    )
    .join('\n');
}

// SQL that inserts ended network periods (stretches of monitoring on one
// network, which the program keeps as rows of app_metadata): {start: Date,
// end: Date, state: a networkState() text}.
export function networkPeriodRows(periods) {
  return periods
    .map(
      (p, i) =>
        `INSERT INTO app_metadata(key, value) VALUES('network_period:seed-${i}', json_object('StartedAt', ${unix(p.start)}, ` +
        `'EndedAt', ${unix(p.end)}, 'NetworkState', ${q(p.state)}));`,
    )
    .join('\n');
}

// ---------------------------------------------------------------------------
// The probe target: answers every GET with 204, or 503 once switched.

export class ProbeServer {
  status = 204;
  hits = 0;

  async start() {
    this.server = http.createServer((req, res) => {
      this.hits += 1;
      res.writeHead(this.status, { 'Content-Length': '0' });
      res.end();
    });
    this.server.listen(0, '127.0.0.1');
    await once(this.server, 'listening');
    this.url = `http://127.0.0.1:${this.server.address().port}/generate_204`;
    return this;
  }

  async stop() {
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

// ---------------------------------------------------------------------------
// The program.

// The configuration every test starts with: probes of the loopback target
// every second, no outside look-ups, English.
export function testConfig(probeUrl, overrides = {}) {
  return { MonitorInterval: 1, ProbeURLs: [probeUrl], ResolveExternalInfo: false, Language: 'en', ...overrides };
}

// One PulseVane process with a HOME of its own, in the tests' zone unless
// given another.
export class Program {
  constructor(home, name, zone = timeZone) {
    this.home = home;
    this.name = name;
    this.zone = zone;
    this.db = path.join(home, '.pulsevane', 'pulsevane.db');
    this.log = path.join(home, '.pulsevane', 'logs', 'pulsevane.log');
  }

  static async newHome(name, zone) {
    const home = await fsp.mkdtemp(path.join(os.tmpdir(), `pulsevane-home-${name}-`));
    return new Program(home, name, zone);
  }

  env() {
    return {
      PATH: process.env.PATH,
      HOME: this.home,
      TZ: this.zone,
      LANG: 'C.UTF-8',
      // Never the machine's own system bus.
      DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=/nonexistent',
    };
  }

  logText() {
    try {
      return fs.readFileSync(this.log, 'utf8');
    } catch {
      return '';
    }
  }

  // Starts the program and waits (bounded) until its server listens; sets
  // `origin`.
  async start() {
    const from = this.logText().length;
    const output = fs.openSync(path.join(artifactsDir, `${this.name}.program.out`), 'a');
    this.child = spawn(binary, [], { env: this.env(), stdio: ['ignore', output, output], cwd: this.home });
    fs.closeSync(output);
    this.exited = once(this.child, 'exit');
    const line = await eventually(
      () => {
        if (this.child.exitCode !== null) throw new Error(`program ended with status ${this.child.exitCode}`);
        return this.logText()
          .slice(from)
          .split('\n')
          .find((l) => l.includes('"msg":"Server started."'));
      },
      { timeout: 15_000, what: `"Server started." in ${this.log}` },
    );
    this.origin = `http://${JSON.parse(line).address}`;
    return this;
  }

  // SIGTERM, then a bounded wait for the end (SIGKILL past it).
  async stop() {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 10_000);
    const [code, signal] = await this.exited;
    clearTimeout(timer);
    if (code !== 0) throw new Error(`program stopped with ${code ?? signal}`);
  }

  sql(text) {
    return run('sqlite3', ['-bail', this.db], { input: text });
  }
}

// An empty database as the program creates it, made once per run and copied
// into each test's HOME. Resolves with whether that program serves the
// placeholder page instead of the dashboard.
let templateDb;
export async function makeTemplateDb() {
  const p = await Program.newHome('template');
  await p.start();
  try {
    return { placeholder: await servesPlaceholder(p.origin) };
  } finally {
    await p.stop();
    templateDb = p.db;
  }
}

// A program with a fresh HOME whose database holds `sql` on top of an empty
// schema, `config` as its configuration and no session or network period
// but those seeded; started, in `zone` (default: the tests' zone).
export async function startSeeded(name, { config, sql = '', zone }) {
  if (!templateDb) throw new Error('makeTemplateDb first');
  const p = await Program.newHome(name, zone);
  await fsp.mkdir(path.dirname(p.db), { recursive: true, mode: 0o770 });
  await fsp.copyFile(templateDb, p.db);
  await p.sql(
    `BEGIN;\nDELETE FROM outages;\nDELETE FROM monitor_sessions;\nDELETE FROM app_metadata WHERE key >= 'network_period:' AND key < 'network_period;';\nUPDATE config SET json = ${q(JSON.stringify(config))};\n${sql}\nCOMMIT;\n`,
  );
  await p.start();
  return p;
}

// ---------------------------------------------------------------------------
// The browser.

export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath,
    args: chromiumArgs,
    timeout: 30_000,
    env: {
      PATH: process.env.PATH,
      HOME: process.env.HOME,
      TZ: timeZone,
      DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=/nonexistent',
      DBUS_SESSION_BUS_ADDRESS: 'disabled:',
    },
  });
}

// A fresh context and page on `origin`, with the clipboard allowed, every
// request, response and console message recorded, and bounded defaults. Requests for
// any other host (the page's version check) are answered with a network
// error by Playwright itself and listed in `page.outside`; the namespace
// would stop them anyway. `blockOutside: false` leaves requests alone (for
// timing, as routing slows every request). `zone`: the browser's time zone
// (default: the tests' zone).
export async function openPage(browser, origin, { locale = browserLocale, blockOutside = true, zone = timeZone } = {}) {
  const context = await browser.newContext({
    locale,
    timezoneId: zone,
    viewport: { width: 1280, height: 900 },
    acceptDownloads: true,
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  const outside = [];
  if (blockOutside) {
    const loopback = (url) => url.protocol === 'data:' || url.protocol === 'blob:' || url.hostname === '127.0.0.1';
    await context.route(
      (url) => !loopback(url),
      (route) => {
        outside.push(route.request().url());
        return route.abort('internetdisconnected');
      },
    );
  }
  const page = await context.newPage();
  page.outside = outside;
  page.setDefaultTimeout(10_000);
  page.setDefaultNavigationTimeout(15_000);
  page.requests = [];
  page.consoleMessages = [];
  page.on('request', (r) => page.requests.push({ method: r.method(), url: new URL(r.url()), body: r.postData() }));
  page.responses = [];
  page.on('response', (r) => page.responses.push({ url: new URL(r.url()), status: r.status(), request: r.request() }));
  page.on('console', (m) => page.consoleMessages.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.consoleMessages.push(`pageerror: ${e.message}`));
  return page;
}

let shotCounter = 0;
// A full-page screenshot into the artifacts folder; returns its path.
export async function screenshot(page, name) {
  shotCounter += 1;
  const file = path.join(artifactsDir, `${String(shotCounter).padStart(2, '0')}-${name}.png`);
  await page.screenshot({ path: file, fullPage: true, timeout: 10_000 });
  return file;
}

// True when the served root page is the placeholder that stands in for the
// dashboard in builds without it: no script at all.
export async function servesPlaceholder(origin) {
  const res = await fetch(`${origin}/`, { signal: AbortSignal.timeout(5_000) });
  const html = await res.text();
  return !/<script\b/i.test(html);
}

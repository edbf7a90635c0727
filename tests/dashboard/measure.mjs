// Measures the dashboard on a long history: three years with 10,000 outages
// and about 3,000 monitoring sessions. Prints the time from navigation until
// the page is drawn (the heat map's cells and the statistics figures are
// there) and the bytes each load moved (headers and bodies as sent, so
// compressed where the server compressed), averaged over several loads in
// headless Chromium, and the size of the script the first load fetches: raw,
// gzip-compressed, and as the server sends it.
//
//   node tests/dashboard/measure.mjs [loads]    (PULSEVANE_BINARY as for run.sh)
//
// Not among the tests: it measures and asserts nothing. Like the tests it
// runs inside a private network namespace, re-executing itself under unshare.

import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

const self = fileURLToPath(import.meta.url);
if (process.env.PULSEVANE_DASHBOARD_NETNS !== '1') {
  const r = spawnSync(
    'unshare',
    ['--net', '--mount', '--propagation', 'private', '--', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', process.execPath, self, ...process.argv.slice(2)],
    { stdio: 'inherit', env: { ...process.env, PULSEVANE_DASHBOARD_NETNS: '1', TZ: process.env.TZ || 'Europe/Berlin' } },
  );
  process.exit(r.status ?? 1);
}

const h = await import('./harness.mjs');
const loads = Number(process.argv[2] ?? 5);

// A small deterministic generator, so that every run measures the same data.
let seed = 20240229;
function random() {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
}

function history() {
  const end = Math.floor(Date.now() / 1000) - 120;
  const start = h.unix(h.dayStart(3 * 365));
  const span = end - start;
  // Sessions: 3,000 back to back with short gaps.
  const sessions = [];
  const slot = span / 3000;
  for (let i = 0; i < 3000; i++) {
    const s = Math.floor(start + i * slot);
    sessions.push({ start: new Date(s * 1000), end: new Date(Math.floor(s + slot * (0.8 + 0.19 * random())) * 1000) });
  }
  // Outages: 10,000 spread over the span, none overlapping the next.
  const starts = Array.from({ length: 10_000 }, () => Math.floor(start + random() * span)).sort((a, b) => a - b);
  const states = [h.networkState(), h.networkState({ ifaceType: 'ethernet', name: 'eth0', ssid: '' }), h.networkState({ vpn: true })];
  const outages = starts.map((s, i) => {
    const room = (starts[i + 1] ?? end) - s - 1;
    const seconds = Math.max(1, Math.min(room, Math.floor(Math.exp(random() * Math.log(7200)))));
    return { start: new Date(s * 1000), seconds, diagnostics: Math.floor(random() * 8), state: states[i % states.length] };
  });
  return { sessions, outages };
}

const probe = await new h.ProbeServer().start();
const { placeholder } = await h.makeTemplateDb();
if (placeholder) {
  console.log('measure: the program serves the placeholder page; nothing to measure');
  await probe.stop();
  process.exit(0);
}
const { sessions, outages } = history();
const program = await h.startSeeded('measure', {
  config: h.testConfig(probe.url),
  sql: h.sessionRows(sessions) + '\n' + h.outageRows(outages),
});
const browser = await h.launchBrowser();
try {
  // The answers the page waits for, on their own.
  for (const path of ['/dailyoutages', '/stats?firstweekday=sun']) {
    const t0 = performance.now();
    const body = await (await fetch(program.origin + path)).arrayBuffer();
    console.log(`measure: GET ${path}: ${body.byteLength} bytes in ${(performance.now() - t0).toFixed(0)} ms`);
  }

  const times = [];
  const bytes = [];
  const fileBytes = [];
  const loaded = new Set();
  for (let i = 0; i < loads; i++) {
    const page = await h.openPage(browser, program.origin, { blockOutside: false });
    page.on('request', (r) => {
      if (r.resourceType() === 'script') loaded.add(new URL(r.url()).pathname);
    });
    // Bytes moved: the headers and the body as sent (compressed when the
    // server compressed it) of every answer the load fetched.
    const sizes = [];
    page.on('requestfinished', (r) =>
      sizes.push(r.sizes().then((z) => ({
        file: !['fetch', 'xhr', 'eventsource'].includes(r.resourceType()),
        bytes: z.responseHeadersSize + z.responseBodySize,
      }))),
    );
    await page.goto(program.origin, { waitUntil: 'commit' });
    // Milliseconds since navigation start when both are there.
    const handle = await page.waitForFunction(
      () => {
        const cells = document.querySelectorAll('rect.ch-subdomain-bg').length;
        const figures = /\d/.test(document.querySelector('.availability-value')?.textContent ?? '');
        return cells >= 365 && figures ? performance.now() : false;
      },
      undefined,
      { timeout: 60_000, polling: 'raf' },
    );
    times.push(await handle.jsonValue());
    // The answers the page asked for until it was drawn; a context of its
    // own per load, so nothing comes from a cache.
    const moved = await Promise.all(sizes);
    const total = moved.reduce((a, m) => a + m.bytes, 0);
    const files = moved.filter((m) => m.file).reduce((a, m) => a + m.bytes, 0);
    bytes.push(total);
    fileBytes.push(files);
    console.log(`measure: load ${i}: ${total} bytes moved in ${moved.length} answers, ${files} of them the page's files`);
    // Where the time went: when each resource was asked for and arrived.
    const entries = await page.evaluate(() =>
      performance.getEntriesByType('resource').map((e) => [new URL(e.name).pathname + new URL(e.name).search, e.startTime, e.responseStart, e.responseEnd]),
    );
    const nav = await page.evaluate(() => {
      const n = performance.getEntriesByType('navigation')[0];
      return [n.responseEnd, n.domInteractive, n.domContentLoadedEventEnd];
    });
    console.log(`measure: load ${i}: document ${nav.map((t) => t.toFixed(0)).join('/')} ms; ` +
      entries.map(([name, s, f, e]) => `${name} ${s.toFixed(0)}→${f.toFixed(0)}→${e.toFixed(0)}`).join(', '));
    if (i === 0) await h.screenshot(page, 'measure-three-years');
    await page.context().close();
  }
  const mean = times.reduce((a, b) => a + b, 0) / times.length;
  console.log(`measure: ${outages.length} outages, ${sessions.length} sessions, ${loads} loads`);
  console.log(`measure: navigation to drawn page: mean ${mean.toFixed(0)} ms (${times.map((t) => t.toFixed(0)).join(', ')})`);
  const meanBytes = bytes.reduce((a, b) => a + b, 0) / bytes.length;
  const meanFiles = fileBytes.reduce((a, b) => a + b, 0) / fileBytes.length;
  console.log(`measure: bytes moved per load: mean ${meanBytes.toFixed(0)} (${bytes.join(', ')}); the page's files ${meanFiles.toFixed(0)}, the data ${(meanBytes - meanFiles).toFixed(0)}`);

  const html = await (await fetch(program.origin + '/')).text();
  const scripts = [...html.matchAll(/<script\b[^>]*\bsrc="([^"]+)"/gi)].map((m) => m[1]);
  const preloads = [...html.matchAll(/<link\b[^>]*rel="modulepreload"[^>]*href="([^"]+)"/gi)].map((m) => m[1]);
  let raw = 0;
  let gz = 0;
  let sent = 0;
  for (const src of [...scripts, ...preloads]) {
    const body = Buffer.from(await (await fetch(new URL(src, program.origin))).arrayBuffer());
    const z = zlib.gzipSync(body, { level: 9 }).length;
    // What the server sends to a client that takes gzip.
    const asked = await fetch(new URL(src, program.origin), { method: 'HEAD', headers: { 'Accept-Encoding': 'gzip' } });
    const s = Number(asked.headers.get('content-length'));
    raw += body.length;
    gz += z;
    sent += s;
    console.log(`measure: ${src}: ${body.length} bytes, ${z} gzipped, ${s} sent (${asked.headers.get('content-encoding') ?? 'identity'})`);
  }
  console.log(`measure: first-load script: ${raw} bytes, ${gz} gzipped (level 9), ${sent} sent to a client taking gzip`);
  // The scripts the page loaded on demand to draw itself (the calendar).
  for (const src of [...loaded].filter((p) => ![...scripts, ...preloads].includes(p))) {
    const body = Buffer.from(await (await fetch(new URL(src, program.origin))).arrayBuffer());
    console.log(`measure: loaded on demand: ${src}: ${body.length} bytes, ${zlib.gzipSync(body, { level: 9 }).length} gzipped`);
  }
} finally {
  await browser.close();
  await program.stop();
  await probe.stop();
}

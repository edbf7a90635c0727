// The dashboard in headless Chromium against the real program: each test
// seeds a database of its own, starts the program on it and drives a fresh
// page. The program probes a loopback target that the tests switch between
// 204 (online) and 503 (offline). Run by run.sh, inside a private network
// namespace.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import * as h from './harness.mjs';
import { at, dayStart, eventually, unix } from './harness.mjs';

// ---------------------------------------------------------------------------
// Set-up shared by every test: the probe target, an empty database to copy,
// and whether the program serves the dashboard at all.

const probe = await new h.ProbeServer().start();
const { placeholder } = await h.makeTemplateDb();

const skip = placeholder ? 'the program serves the placeholder page, not the dashboard' : false;
if (skip) console.log(`dashboard: ${h.binary} serves the placeholder page (built without frontend/): browser tests skipped`);

let browser;
before(async () => {
  if (skip) return;
  await keepAwayFromMidnight();
  browser = await h.launchBrowser();
});
after(async () => {
  await browser?.close();
  await probe.stop();
});

// Tests that look at "today" would see the day change under them, and
// outages seeded "earlier today" need some of the day behind them: a run
// that starts within a few minutes of midnight waits until 00:03.
async function keepAwayFromMidnight() {
  const now = new Date();
  const next = dayStart(-1, now);
  const wait =
    next - now < 150_000 ? next - now + 180_000 : now - dayStart(0, now) < 180_000 ? 180_000 - (now - dayStart(0, now)) : 0;
  if (wait > 0) {
    console.log(`dashboard: waiting ${Math.ceil(wait / 1000)} s to keep away from midnight`);
    await sleep(wait);
  }
}

// ---------------------------------------------------------------------------
// The page's texts (English unless said) and how its parts are found.

const en = {
  online: 'Online',
  offline: 'Offline',
  connecting: 'Connecting',
  ongoing: 'ongoing',
  noOutages: 'No outages recorded',
  stable: 'Your connection has been stable during this period.',
  noData: 'No monitoring data',
  notRunning: 'PulseVane was not running during this period.',
  invalidUrl: 'Enter a valid HTTP or HTTPS URL.',
  intervalError: 'Enter a whole number of seconds (minimum 2).',
};

const ui = {
  pill: (page) => page.getByRole('status').filter({ hasText: /^(Online|Offline|Connecting|Verbindung wird hergestellt)$/ }),
  // The heat-map square of one day: in the month block headed by its month's
  // name, the square labelled with its day number.
  cell: (page, date, locale = h.browserLocale) => {
    const month = date.toLocaleDateString(locale, { month: 'long' });
    return page
      .locator('.ch-domain')
      .filter({ has: page.locator('.ch-domain-text').getByText(month, { exact: true }) })
      .locator('g')
      .filter({ has: page.locator('text.ch-subdomain-text').getByText(String(date.getDate()), { exact: true }) })
      .filter({ hasNot: page.locator('g') })
      .locator('rect.ch-subdomain-bg');
  },
  selectedCells: (page) => page.locator('rect.ch-subdomain-bg.selected'),
  tooltip: (page) => page.getByRole('tooltip'),
  // The day view below the calendar: the region with the delete button.
  dayView: (page) => page.getByRole('region').filter({ has: page.getByRole('button', { name: /^(Delete data|Daten löschen)$/ }) }),
  dayHeading: (page) => ui.dayView(page).getByRole('heading', { level: 2 }),
  summary: (page) => ui.dayView(page).getByText(/^\d+ outages? · .* total$/),
  rows: (page) => ui.dayView(page).getByRole('row').filter({ has: page.getByRole('cell') }),
  detailsButton: (page, start) =>
    page.getByRole('button', { name: `View details for event at ${h.clockTime(start)}`, exact: true }),
};

// A fresh program on `sql` (with the tests' configuration plus `config`) and
// a fresh page on it, both ended after the test, the page first (so that the
// program does not wait for its open status stream). A failing test leaves a
// screenshot of its page.
function uiTest(name, fn, { timeout = 45_000 } = {}) {
  it(name, { skip, timeout }, async () => {
    const slug = name.replace(/[^a-z0-9]+/gi, '-').toLowerCase().slice(0, 60);
    const cleanups = [];
    const ctx = { slug, page: undefined, program: undefined };
    ctx.open = async ({ sql = '', config = {}, path = '/', zone, browserZone } = {}) => {
      probe.status = 204;
      ctx.program = await h.startSeeded(slug, { config: h.testConfig(probe.url, config), sql, zone });
      cleanups.push(() => ctx.program.stop());
      ctx.page = await h.openPage(browser, ctx.program.origin, { zone: browserZone });
      cleanups.push(() => ctx.page.context().close());
      await ctx.page.goto(ctx.program.origin + path);
      await dataReady(ctx.page);
      return ctx;
    };
    ctx.shot = (step) => h.screenshot(ctx.page, `${slug}-${step}`);
    try {
      await fn(ctx);
      const errors = ctx.page?.consoleMessages.filter((m) => m.startsWith('pageerror:')) ?? [];
      assert.deepEqual(errors, [], 'uncaught errors in the page');
    } catch (e) {
      if (ctx.page && !ctx.page.isClosed()) {
        const file = await ctx.shot('FAILED').catch(() => undefined);
        const notes = `\n(screenshot: ${file ?? 'none'})\n(console: ${ctx.page.consoleMessages.slice(-10).join(' | ')})`;
        e.message += notes;
        if (typeof e.stack === 'string') e.stack = `${e.stack}${notes}`;
      }
      throw e;
    } finally {
      for (const cleanup of cleanups.reverse()) await cleanup();
    }
  });
}

// The first refresh is done (the day view has its summary) and the calendar
// is drawn. An uncaught error in the page ends the wait at once.
async function dataReady(page) {
  await eventually(
    async () => {
      const errors = page.consoleMessages.filter((m) => m.startsWith('pageerror:'));
      if (errors.length > 0) throw Object.assign(new Error(`the page failed: ${errors.join(' | ')}`), { final: true });
      return (await ui.summary(page).isVisible()) && (await page.locator('rect.ch-subdomain-bg').count()) > 0;
    },
    { timeout: 10_000, what: 'the day view and the calendar drawn' },
  );
}

async function text(locator) {
  return (await locator.innerText({ timeout: 5_000 })).trim();
}
async function expectText(locator, expected, what, timeout = 10_000) {
  await eventually(
    async () => {
      const got = await text(locator);
      if (expected instanceof RegExp ? !expected.test(got) : got !== expected) throw new Error(`got "${got}"`);
      return true;
    },
    { timeout, what: `${what} to read ${expected}` },
  );
}

// Selects a day in the calendar.
async function selectDay(page, date) {
  await ui.cell(page, date).click();
  await expectText(ui.dayHeading(page), new RegExp(`^${escape(h.shortDate(date))}`), 'the day view header');
}
function escape(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// The daily reports as the program serves them (for the diagnosis texts the
// program writes, which are not the page's to choose).
async function daily(program) {
  const res = await fetch(`${program.origin}/dailyoutages`, { signal: AbortSignal.timeout(5_000) });
  return res.json();
}

// A history every seeded test starts from: monitoring from `from` days ago
// until a minute ago, except a gap of days 19…11 before today.
const gapDay = dayStart(15);
function sessions({ from = 400 } = {}) {
  return h.sessionRows([
    { start: dayStart(from), end: dayStart(19) },
    { start: dayStart(10), end: new Date(Date.now() - 60_000) },
  ]);
}

// ---------------------------------------------------------------------------

describe('status pill and the outage in progress', () => {
  uiTest('reads Connecting while no status event has come', async (ctx) => {
    await ctx.open({ sql: sessions() });
    // A second page whose status stream never connects.
    const page = await h.openPage(browser, ctx.program.origin);
    try {
      await page.route('**/connstatus', (route) => route.abort());
      await page.goto(ctx.program.origin);
      await expectText(ui.pill(page), en.connecting, 'the pill');
      await h.screenshot(page, `${ctx.slug}-connecting`);
    } finally {
      await page.context().close();
    }
  });

  uiTest(
    'follows the stream: Online, Offline with an ongoing outage today, Online again',
    async (ctx) => {
      // An outage earlier today that has ended: 1min, 15s.
      const midnight = dayStart(0);
      const earlier = new Date(Math.max(midnight.getTime() + 1_000, Date.now() - 30 * 60_000));
      const { page, program } = await ctx.open({
        sql: sessions() + h.outageRows([{ start: earlier, seconds: 75 }]),
      });
      await expectText(ui.pill(page), en.online, 'the pill');
      await expectText(ui.summary(page), '1 outage · 1min, 15s total', 'the summary');
      await ctx.shot('online');

      const refreshes = () => page.requests.filter((r) => r.url.pathname === '/dailyoutages').length;
      const before = refreshes();
      probe.status = 503;
      const switched = Date.now();
      await expectText(ui.pill(page), en.offline, 'the pill', 20_000);
      console.log(`dashboard: Offline shown ${Date.now() - switched} ms after the probes began to fail`);
      assert.ok(refreshes() > before, 'going offline refreshes the data');

      // The program's own open outage is today's newest: it counts as
      // ongoing, outside the total.
      await expectText(ui.summary(page), '2 outages · 1min, 15s total', 'the summary while offline');
      const rows = ui.rows(page);
      await eventually(async () => (await rows.count()) === 2, { what: 'two rows' });
      assert.match(await text(rows.nth(0)), /ongoing/);
      assert.doesNotMatch(await text(rows.nth(1)), /ongoing/);
      assert.match(await text(rows.nth(1)), /1min, 15s/);
      const open = await program.sql('SELECT count(*) FROM outages WHERE ended_at IS NULL;');
      assert.equal(open.trim(), '1', 'the program holds one open outage');
      await ctx.shot('offline');

      probe.status = 204;
      await expectText(ui.pill(page), en.online, 'the pill', 20_000);
      await expectText(ui.summary(page), /^2 outages · 1min, \d+s total$/, 'the summary after recovery');
      assert.doesNotMatch(await text(ui.dayView(page)), /ongoing/);
      await ctx.shot('online-again');
    },
    { timeout: 60_000 },
  );
});

describe('calendar heat map and day view', () => {
  const days = {
    three: dayStart(5),
    one: dayStart(6),
    none: dayStart(7),
    fifty: dayStart(8),
  };
  const seed = () =>
    sessions({ from: 100 }) +
    h.outageRows([
      { start: at(days.three, 9, 0), seconds: 3723 },
      { start: at(days.three, 13, 30), seconds: 45 },
      { start: at(days.three, 18, 0), seconds: 600, diagnostics: 1 },
      { start: at(days.one, 7, 15), seconds: 120 },
      ...Array.from({ length: 50 }, (_, i) => ({ start: at(days.fifty, 8, i), seconds: 30 })),
    ]);

  uiTest('cells carry the day, the outage count in tooltip and colour, and select the day', async (ctx) => {
    const { page } = await ctx.open({ sql: seed() });
    const cases = [
      // date, tooltip status, fill, day view
      { date: days.three, status: '3 outages', fill: null, view: '3 outages · 1h, 12min, 48s total' },
      // A clear green for none and a yellow for one, apart in hue and in
      // lightness (the scale's faint first steps were hard to tell apart).
      { date: days.one, status: '1 outage', fill: 'rgb(252, 211, 77)', view: '1 outage · 2min total' },
      { date: days.none, status: 'No outages', fill: 'rgb(46, 158, 91)', view: en.noOutages, more: en.stable },
      { date: days.fifty, status: '50 outages', fill: 'rgb(103, 0, 13)', view: '50 outages · 25min total' },
      // Monitoring was off; before the first session there are no reports.
      { date: gapDay, status: 'No data', fill: null, view: en.noData, more: en.notRunning },
      { date: dayStart(200), status: 'No data', fill: null, view: en.noData, more: en.notRunning },
    ];
    const fills = {};
    for (const c of cases) {
      const cell = ui.cell(page, c.date);
      await cell.hover();
      await expectText(ui.tooltip(page), `${c.status} on ${h.longDate(c.date)}`, `the tooltip of ${h.isoDay(c.date)}`);
      fills[c.status] = await cell.evaluate((el) => getComputedStyle(el).fill);
      if (c.fill) assert.equal(fills[c.status], c.fill, `colour of ${c.status}`);
      if (c.date === days.three) await ctx.shot('tooltip-three');

      await selectDay(page, c.date);
      const view = await text(ui.dayView(page));
      assert.ok(view.includes(c.view), `day view of ${h.isoDay(c.date)}: ${view}`);
      if (c.more) assert.ok(view.includes(c.more), view);
      assert.equal(await ui.selectedCells(page).count(), 1, 'one cell is marked');
      assert.equal(await cell.evaluate((el) => el.classList.contains('selected')), true, 'the chosen cell is marked');
    }
    // Three outages lie between one and fifty on the scale.
    assert.notEqual(fills['3 outages'], fills['1 outage']);
    assert.notEqual(fills['3 outages'], fills['50 outages']);

    // The three outages, newest first, with the reason the program gives.
    await selectDay(page, days.three);
    const rows = ui.rows(page);
    assert.equal(await rows.count(), 3);
    const starts = [at(days.three, 18), at(days.three, 13, 30), at(days.three, 9)];
    for (let i = 0; i < 3; i++) {
      assert.ok((await text(rows.nth(i))).includes(h.clockTime(starts[i])), `row ${i}`);
      await ui.detailsButton(page, starts[i]).waitFor();
    }
    const reports = await daily(ctx.program);
    const dns = reports.find((r) => r.Date === h.isoDay(days.three)).Outages[0].DiagnosticsShort;
    assert.ok((await text(rows.nth(0))).includes(dns));
    assert.ok((await text(rows.nth(1))).includes('Unknown'));
    await ctx.shot('day-three');
  });

  uiTest('asks for the history again with its tag: unchanged, it is not sent again', async (ctx) => {
    const { program } = await ctx.open({ sql: seed() });
    // Playwright's routing (which keeps the pages of the other tests off
    // other hosts) turns the browser's cache off; the namespace alone does
    // that here.
    const page = await h.openPage(browser, program.origin, { blockOutside: false });
    try {
      await page.goto(program.origin);
      await dataReady(page);
      await revalidates(page, program);
    } finally {
      await page.context().close();
    }
  });
  async function revalidates(page, program) {
    const dailies = () => page.responses.filter((r) => r.url.pathname === '/dailyoutages');
    const reload = async (n) => {
      await page.reload();
      await dataReady(page);
      await eventually(async () => dailies().length === n, { what: `the history asked for ${n} times` });
      return dailies()[n - 1];
    };
    // The count of changes in the database file's header: the program's
    // own writes at its start may still be under way at the first load.
    const changes = () => fs.readFileSync(program.db).readUInt32BE(24);
    assert.equal(dailies()[0].status, 200);
    await reload(2);
    const before = changes();
    const again = await reload(3);
    assert.equal(changes(), before, 'nothing was written meanwhile');
    assert.ok((await again.request.allHeaders())['if-none-match'], 'the browser sends the tag it holds');
    // The server answered 304: nothing of the body came over the network
    // (the browser hands the page the list it holds, as a 200).
    assert.equal((await again.request.sizes()).responseBodySize, 0, 'the list came from the browser cache');
    // The page still shows the history it holds.
    await selectDay(page, days.three);
    assert.equal(await ui.rows(page).count(), 3);

    // A change of the records brings the history anew.
    await program.sql('.timeout 5000\nUPDATE outages SET end_reason = end_reason || \'.\';');
    const fresh = await reload(4);
    assert.equal(fresh.status, 200);
    assert.ok((await fresh.request.sizes()).responseBodySize > 1000, 'the list came anew');
  }

  uiTest('shows the last twelve months scrolled to today; the month buttons move it by one month', async (ctx) => {
    const { page } = await ctx.open({ sql: sessions() });
    const months = (offset) =>
      Array.from({ length: 12 }, (_, i) =>
        new Date(new Date().getFullYear(), new Date().getMonth() - 11 + i + offset, 1).toLocaleDateString(h.browserLocale, {
          month: 'long',
        }),
      );
    const labels = () => page.locator('.ch-domain-text').allTextContents();
    await eventually(async () => JSON.stringify(await labels()) === JSON.stringify(months(0)), {
      what: `month labels ${months(0)}`,
    });
    await eventually(() => inView(page, ui.cell(page, dayStart(0))), { what: "today's cell scrolled into view" });

    await page.getByRole('button', { name: 'Previous month' }).click();
    await eventually(async () => JSON.stringify(await labels()) === JSON.stringify(months(-1)), {
      what: 'the calendar one month back',
    });
    await ctx.shot('month-back');
    await page.getByRole('button', { name: 'Next month' }).click();
    await eventually(async () => JSON.stringify(await labels()) === JSON.stringify(months(0)), {
      what: 'the calendar back at this month',
    });
  });
});

// Whether the element's centre lies inside the visible box of its scrolling
// container.
function inView(page, locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    let box = { left: 0, right: innerWidth };
    for (let p = el.parentElement; p; p = p.parentElement) {
      if (p.scrollWidth > p.clientWidth && getComputedStyle(p).overflowX !== 'visible') {
        const b = p.getBoundingClientRect();
        box = { left: b.left, right: b.right };
        break;
      }
    }
    const x = r.left + r.width / 2;
    return x >= box.left && x <= box.right;
  });
}

describe('outage details', () => {
  uiTest('the dialog shows the network, copies its summary and closes on Escape', async (ctx) => {
    const day = dayStart(3);
    const good = at(day, 9, 5);
    const broken = at(day, 16, 40);
    const { page, program } = await ctx.open({
      sql:
        sessions() +
        h.outageRows([
          { start: good, seconds: 3723, diagnostics: 1, state: h.networkState({ vpn: true }) },
          { start: broken, seconds: 5, state: '{"DefaultGateway": ' },
        ]),
    });
    const reports = await daily(program);
    const stored = reports.find((r) => r.Date === h.isoDay(day)).Outages.find((o) => o.StartedAt === unix(good));
    await selectDay(page, day);

    await ui.detailsButton(page, good).click();
    const dialog = page.getByRole('dialog', { name: 'Outage details' });
    await dialog.waitFor();
    const shown = await text(dialog);
    for (const v of ['192.168.1.1', 'HomeNet', 'Example Telecom', '203.0.113.7', 'wlan0', 'a4:83:e7:01:02:03', 'Yes']) {
      assert.ok(shown.includes(v), `the dialog shows ${v}: ${shown}`);
    }
    assert.ok(shown.includes(stored.DiagnosticsShort) && shown.includes(stored.DiagnosticsLong), shown);
    await ctx.shot('details');

    const copy = dialog.getByRole('button', { name: 'Copy details' });
    await copy.click();
    await dialog.getByRole('button', { name: 'Copied' }).waitFor({ timeout: 1_500 });
    const clip = await page.evaluate(() => navigator.clipboard.readText());
    const expected = [
      'Outage details',
      stored.DiagnosticsShort,
      ...(stored.DiagnosticsLong ? [`Detail: ${stored.DiagnosticsLong}`] : []),
      `${h.shortDate(good)} · ${h.clockTime(good)}`,
      'Duration: 1h, 2min, 3s',
      '',
      'CONNECTION',
      'Gateway: 192.168.1.1',
      'SSID: HomeNet',
      'ISP: Example Telecom',
      'Public IP: 203.0.113.7',
      'VPN active: Yes',
      '',
      'INTERFACE',
      'Name: wlan0',
      'Hardware address: a4:83:e7:01:02:03',
    ].join('\n');
    assert.equal(clip, expected);
    // The label returns after a moment.
    await copy.waitFor({ timeout: 5_000 });

    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached', timeout: 5_000 });

    // A snapshot that does not parse: an empty record, every value a dash.
    await ui.detailsButton(page, broken).click();
    await dialog.waitFor();
    const empty = await text(dialog);
    assert.ok(!empty.includes('192.168.1.1'), empty);
    assert.ok((empty.match(/—/g) ?? []).length >= 6, `dashes for the missing values: ${empty}`);
    assert.ok(
      page.consoleMessages.some((m) => m.includes('Failed to parse event network state.')),
      page.consoleMessages.join('\n'),
    );
    await ctx.shot('details-empty');
    await dialog.getByRole('button', { name: 'Close details' }).click();
    await dialog.waitFor({ state: 'detached', timeout: 5_000 });
  });
});

// ---------------------------------------------------------------------------
// Deletion.

// The most recent day, at least two days back, whose length is not 24 hours
// (a change to or from summer time); a plain day in zones without one.
function dstDay() {
  for (let i = 2; i < 330; i++) {
    const d = dayStart(i);
    if (dayStart(-1, d) - d !== 86_400_000) return d;
  }
  return dayStart(3);
}

async function storedStarts(program) {
  const out = await program.sql('SELECT started_at FROM outages ORDER BY started_at;');
  return out.split('\n').filter(Boolean).map(Number);
}

// Waits for the page's DELETE /outages and returns its start and end.
async function deletion(page, confirm) {
  const [req] = await Promise.all([
    page.waitForRequest((r) => r.method() === 'DELETE' && new URL(r.url()).pathname === '/outages', { timeout: 10_000 }),
    page.waitForResponse((r) => r.request().method() === 'DELETE', { timeout: 10_000 }),
    confirm(),
  ]);
  const url = new URL(req.url());
  return { start: Number(url.searchParams.get('start')), end: Number(url.searchParams.get('end')) };
}

describe('deleting outages', () => {
  uiTest('one day: local midnight to 23:59:59 of that day, then the page refreshes', async (ctx) => {
    const day = dstDay();
    const next = dayStart(-1, day);
    const prev = dayStart(1, day);
    const keep = [at(prev, 12), at(next, 12)];
    const gone = [at(day, 1, 30), at(day, 12), new Date(next.getTime() - 30_000)];
    const { page, program } = await ctx.open({
      sql: sessions() + h.outageRows([...keep, ...gone].map((start) => ({ start, seconds: 60 }))),
    });
    await selectDay(page, day);
    // The last one is clipped to the day: 30 s of its 60.
    await expectText(ui.summary(page), '3 outages · 2min, 30s total', 'the summary');
    await page.getByRole('button', { name: 'Delete data' }).click();
    const only = page.getByRole('radio', { name: `Delete ${h.shortDate(day)} only` });
    assert.equal(await only.isChecked(), true);
    await ctx.shot('delete-panel');

    const refreshes = page.requests.filter((r) => r.url.pathname === '/dailyoutages').length;
    const sent = await deletion(page, () => page.getByRole('button', { name: 'Delete outages' }).click());
    assert.deepEqual(sent, { start: unix(day), end: unix(next) - 1 }, `the day ${h.isoDay(day)}`);

    await expectText(ui.dayView(page), new RegExp(escape(en.noOutages)), 'the day view after deletion');
    assert.ok(page.requests.filter((r) => r.url.pathname === '/dailyoutages').length > refreshes);
    assert.deepEqual(await storedStarts(program), keep.map(unix));
    await ui.cell(page, day).hover();
    await expectText(ui.tooltip(page), `No outages on ${h.longDate(day)}`, 'the tooltip after deletion');
    await ctx.shot('deleted-day');
  });

  uiTest('a range: from the first day at midnight to the last at 23:59:59', async (ctx) => {
    const first = dayStart(6);
    const last = dayStart(4);
    const keep = [at(dayStart(7), 23, 59, 0), at(dayStart(3), 0, 0, 30)];
    const gone = [at(first, 0, 0, 10), at(dayStart(5), 12), at(last, 23, 59, 0)];
    const { page, program } = await ctx.open({
      sql: sessions() + h.outageRows([...keep, ...gone].map((start) => ({ start, seconds: 20 }))),
    });
    const deleteData = page.getByRole('button', { name: 'Delete data' });
    const confirm = page.getByRole('button', { name: 'Delete outages' });
    const toggle = page.getByRole('button', { name: 'Delete a date range' });
    const deletes = () => page.requests.filter((r) => r.method === 'DELETE').length;
    await selectDay(page, last);

    // Cancel closes the panel and deletes nothing.
    await deleteData.click();
    await page.getByRole('button', { name: 'Cancel' }).click();
    await confirm.waitFor({ state: 'detached', timeout: 5_000 });
    assert.equal(deletes(), 0);

    await deleteData.click();
    await page.getByRole('radio', { name: 'Delete a date range' }).check();
    await expectText(toggle, `${h.shortDate(last)} – ${h.shortDate(last)}`, 'the range at first');
    await toggle.click();
    if (first.getMonth() !== last.getMonth()) await page.getByRole('button', { name: 'Go to the Previous Month' }).click();
    await pickerDay(page, first).click();
    await expectText(toggle, `${h.shortDate(first)} – …`, 'the range with its start');
    assert.equal(await confirm.isEnabled(), false, 'no deletion without the range end');
    if (first.getMonth() !== last.getMonth()) await page.getByRole('button', { name: 'Go to the Next Month' }).click();
    await pickerDay(page, last).click();
    await expectText(toggle, `${h.shortDate(first)} – ${h.shortDate(last)}`, 'the chosen range');
    await ctx.shot('range-picked');
    await page.keyboard.press('Escape');
    // The picker's grid (the calendar above is a grid too).
    await page.locator('.range-popover').getByRole('grid').waitFor({ state: 'detached', timeout: 5_000 });

    const sent = await deletion(page, () => confirm.click());
    assert.deepEqual(sent, { start: unix(first), end: unix(dayStart(-1, last)) - 1 });
    await expectText(ui.dayView(page), new RegExp(escape(en.noOutages)), 'the day view after deletion');
    assert.deepEqual(await storedStarts(program), keep.map(unix));
    await ctx.shot('deleted-range');

    // A picker closed with only a start deletes that one day.
    await deleteData.click();
    await page.getByRole('radio', { name: 'Delete a date range' }).check();
    await toggle.click();
    const other = dayStart(3).getMonth() === last.getMonth() ? dayStart(3) : dayStart(5);
    await pickerDay(page, other).click();
    await expectText(toggle, `${h.shortDate(other)} – …`, 'the range with its start');
    await page.keyboard.press('Escape');
    await expectText(toggle, `${h.shortDate(other)} – ${h.shortDate(other)}`, 'the range closed with one day');
    assert.equal(await confirm.isEnabled(), true);
  });
});

// A day's button in the delete panel's date-range picker.
function pickerDay(page, d) {
  return page.getByRole('gridcell').getByRole('button', {
    name: new RegExp(escape(h.longDate(d)).replace(/ (\d+),/, ' $1(st|nd|rd|th)?,')),
  });
}

// ---------------------------------------------------------------------------

describe('settings', () => {
  uiTest('rejects bad input, keeps the last URL, and a save switches the page to German', async (ctx) => {
    const second = `${probe.url}?second`;
    const { page, program } = await ctx.open({
      sql: sessions(),
      config: { MonitorInterval: 2, ProbeURLs: [probe.url, second] },
    });
    await page.getByRole('button', { name: 'Open settings' }).click();
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    await dialog.waitFor();
    const save = dialog.getByRole('button', { name: 'Save', exact: true });
    const interval = dialog.getByRole('spinbutton', { name: /Monitor interval/ });
    await eventually(() => save.isEnabled(), { what: 'the form to be ready' });

    for (const [value, valid] of [
      ['1', false],
      ['1.5', false],
      ['0', false],
      ['', false],
      ['2', true],
    ]) {
      await interval.fill(value);
      const error = dialog.getByText(en.intervalError, { exact: true });
      await eventually(async () => (await error.isVisible()) === !valid && (await save.isEnabled()) === valid, {
        timeout: 3_000,
        what: `interval "${value}" ${valid ? 'accepted' : 'rejected, save disabled'}`,
      });
    }

    const urls = dialog.getByRole('textbox', { name: /^Probe URLs \d+$/ });
    assert.equal(await urls.count(), 2);
    for (const [value, valid] of [
      ['ftp://example.com/generate_204', false],
      ['http://', false],
      ['https://:443/generate_204', false],
      ['example.com/generate_204', false],
      ['  https://example.com/generate_204  ', true],
      [probe.url, true],
    ]) {
      await urls.first().fill(value);
      const error = dialog.getByText(en.invalidUrl, { exact: true });
      await eventually(async () => (await error.isVisible()) === !valid && (await save.isEnabled()) === valid, {
        timeout: 3_000,
        what: `URL "${value}" ${valid ? 'accepted' : 'rejected, save disabled'}`,
      });
      if (value.startsWith('ftp')) await ctx.shot('invalid-url');
    }

    const add = dialog.getByRole('button', { name: 'Add', exact: true });
    const newUrl = dialog.getByRole('textbox', { name: 'Add a probe URL' });
    for (const [value, enabled] of [
      ['ftp://example.com/x', false],
      ['', false],
      ['https://example.com/generate_204', true],
      ['', false],
    ]) {
      await newUrl.fill(value);
      await eventually(async () => (await add.isEnabled()) === enabled, { timeout: 3_000, what: `Add for "${value}"` });
    }

    // Two URLs: each can go; one: it cannot.
    const remove = dialog.getByRole('button', { name: 'Remove URL' });
    assert.equal(await remove.count(), 2);
    await remove.nth(1).click();
    await eventually(async () => (await remove.count()) === 0 && (await urls.count()) === 1, {
      timeout: 3_000,
      what: 'one URL left, without a remove button',
    });

    await interval.fill('3');
    await dialog.getByRole('spinbutton', { name: 'Notify after' }).fill('45');
    await dialog.getByRole('combobox', { name: 'Language' }).selectOption('de');
    await ctx.shot('settings-filled');
    const posted = page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/config', {
      timeout: 10_000,
    });
    const statsBefore = page.requests.filter((r) => r.url.pathname === '/stats').length;
    await save.click();
    const body = JSON.parse((await posted).postData());
    const want = {
      ProbeURLs: [probe.url],
      MonitorInterval: 3,
      ResolveExternalInfo: false,
      Language: 'de',
      Notifications: true,
      NotifyMinSec: 45,
      // Not in the form: sent back as the program gave them.
      MetricsTextfile: '',
      MetricsNetworkNames: false,
    };
    assert.deepEqual(body, want);
    await dialog.waitFor({ state: 'detached', timeout: 5_000 });

    // German at once: texts, the language attribute, dates, week from Monday.
    await page.getByText('Überwachen Sie Ihre Internetverbindung').waitFor({ timeout: 5_000 });
    assert.equal(await page.getAttribute('html', 'lang'), 'de');
    await expectText(ui.pill(page), 'Online', 'the pill in German');
    await expectText(
      ui.dayHeading(page),
      new RegExp(`^${escape(h.shortDate(dayStart(0), 'de-DE'))}`),
      'the day header in German',
    );
    await eventually(
      () =>
        page.requests
          .filter((r) => r.url.pathname === '/stats')
          .slice(statsBefore)
          .some((r) => r.url.searchParams.get('firstweekday') === 'mon'),
      { what: '/stats asked with the week starting on Monday' },
    );
    assert.equal(
      page.requests.find((r) => r.url.pathname === '/stats').url.searchParams.get('firstweekday'),
      'sun',
      'an English page in an en-US browser starts the week on Sunday',
    );
    assert.deepEqual(JSON.parse(await program.sql('SELECT json FROM config;')), want);
    await ctx.shot('german');
  });
});

// ---------------------------------------------------------------------------

describe('export menu', () => {
  uiTest('offers the PDF and CSV reports as downloads of /pdf and /csv', async (ctx) => {
    const { page } = await ctx.open({
      sql: sessions() + h.outageRows([{ start: at(dayStart(2), 10), seconds: 90 }]),
    });
    const exportButton = page.getByRole('button', { name: 'Export' });
    for (const c of [
      { name: 'PDF report', href: '/pdf', magic: '%PDF' },
      { name: 'CSV data', href: '/csv', magic: 'PK' },
    ]) {
      await exportButton.click();
      const link = page.getByRole('menuitem', { name: new RegExp(c.name) });
      await link.waitFor();
      assert.equal(await link.getAttribute('href'), c.href);
      assert.notEqual(await link.getAttribute('download'), null, `${c.name} is marked for download`);
      if (c.href === '/pdf') await ctx.shot('export-menu');
      const [download] = await Promise.all([page.waitForEvent('download', { timeout: 20_000 }), link.click()]);
      const file = await download.path();
      assert.equal(fs.readFileSync(file).subarray(0, c.magic.length).toString('latin1'), c.magic, c.name);
      await link.waitFor({ state: 'hidden', timeout: 5_000 });
    }
    // A press outside closes it.
    await exportButton.click();
    const pdf = page.getByRole('menuitem', { name: /PDF report/ });
    await pdf.waitFor();
    await page.mouse.click(5, 880);
    await pdf.waitFor({ state: 'hidden', timeout: 5_000 });
  });
});

// ---------------------------------------------------------------------------

describe('live state: a stopped program, the offline banner, failed exports', () => {
  const live = {
    pill: (page) =>
      page
        .getByRole('status')
        .filter({ hasText: /^(Online|Offline|Connecting|Reconnecting…|PulseVane is not running)$/ }),
    banner: (page) => page.locator('.live-banner'),
    icon: (page) => page.locator('link[rel="icon"]').getAttribute('href'),
  };
  async function expectTitle(page, expected) {
    await eventually(async () => (await page.title()) === expected, { timeout: 5_000, what: `the title "${expected}"` });
  }

  uiTest(
    'a stopped program: Reconnecting…, then not running; started again on its port, the page is back without a reload',
    async (ctx) => {
      const { page, program } = await ctx.open({ sql: sessions() });
      await expectText(live.pill(page), en.online, 'the pill');
      await expectTitle(page, 'PulseVane — Online');
      const onlineIcon = await live.icon(page);
      assert.match(onlineIcon, /^data:image\/svg\+xml,/);
      // Survives only while the page is not loaded again.
      await page.evaluate(() => {
        window.notReloaded = true;
      });
      const origin = program.origin;

      await program.stop();
      const stopped = Date.now();
      await expectText(live.pill(page), 'Reconnecting…', 'the pill', 3_000);
      await expectText(live.pill(page), 'PulseVane is not running', 'the pill', 20_000);
      const after = Date.now() - stopped;
      assert.ok(after >= 8_000, `"not running" only once the stream has stayed away a while (${after} ms)`);
      await expectTitle(page, 'PulseVane — not running');
      assert.notEqual(await live.icon(page), onlineIcon, 'the icon changes with the state');
      assert.match(await text(live.banner(page)), /^PulseVane is not running/);
      await ctx.shot('not-running');

      const refreshes = () => page.requests.filter((r) => r.url.pathname === '/dailyoutages').length;
      const before = refreshes();
      await program.start();
      assert.equal(program.origin, origin, 'the program is back at the same address');
      await expectText(live.pill(page), en.online, 'the pill', 20_000);
      await expectTitle(page, 'PulseVane — Online');
      assert.equal(await live.icon(page), onlineIcon);
      await eventually(() => refreshes() > before, { what: 'the data read again' });
      assert.equal(await live.banner(page).count(), 0, 'no banner');
      assert.equal(await page.evaluate(() => window.notReloaded), true, 'the page was not loaded again');
      await ctx.shot('back');
    },
    { timeout: 90_000 },
  );

  uiTest(
    'offline: a banner says since when, for how long and why; it goes when online again',
    async (ctx) => {
      const { page, program } = await ctx.open({ sql: sessions() });
      await expectText(live.pill(page), en.online, 'the pill');
      probe.status = 503;
      await expectText(live.pill(page), en.offline, 'the pill', 20_000);
      await expectTitle(page, 'PulseVane — Offline');

      const open = (await program.sql('SELECT started_at FROM outages WHERE ended_at IS NULL;')).trim();
      assert.match(open, /^\d+$/, 'the program holds one open outage');
      const today = (await daily(program)).find((d) => d.Date === h.isoDay(new Date()));
      const diagnosis = today.Outages[0].DiagnosticsLong;
      assert.ok(diagnosis, 'the open outage has its diagnosis');
      const since = h.clockTime(new Date(Number(open) * 1000));
      await expectText(live.banner(page), new RegExp(`^Offline since ${escape(since)} \\(\\d+ min\\)\\n+${escape(diagnosis)}$`), 'the banner');
      await ctx.shot('offline-banner');

      probe.status = 204;
      await expectText(live.pill(page), en.online, 'the pill', 20_000);
      await live.banner(page).waitFor({ state: 'detached', timeout: 5_000 });
      await expectTitle(page, 'PulseVane — Online');
    },
    { timeout: 60_000 },
  );

  uiTest('a report the program cannot make, or cannot send, is said on the page', async (ctx) => {
    // A network record that is no JSON: the program cannot write the report.
    const { page } = await ctx.open({
      sql: sessions() + h.outageRows([{ start: at(dayStart(2), 10), seconds: 90, state: 'not json' }]),
    });
    const exportButton = page.getByRole('button', { name: 'Export' });
    const alert = page.getByRole('alert').filter({ hasText: /could not be downloaded/ });

    await exportButton.click();
    await page.getByRole('menuitem', { name: /PDF report/ }).click();
    await expectText(alert, /^The PDF report could not be downloaded \(500\)\. \S/, 'the message');
    await ctx.shot('export-failed');
    await alert.getByRole('button', { name: 'Dismiss' }).click();
    await alert.waitFor({ state: 'detached', timeout: 5_000 });

    await page.route('**/csv', (route) => route.abort('connectionrefused'));
    await exportButton.click();
    await page.getByRole('menuitem', { name: /CSV data/ }).click();
    await expectText(alert, 'The CSV data could not be downloaded: PulseVane cannot be reached.', 'the message');
    assert.equal(page.consoleMessages.filter((m) => m.startsWith('pageerror:')).length, 0);
  });
});

// ---------------------------------------------------------------------------
// Keyboard, screen readers, phones and contrast.

const axeScript = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

// The violations of impact serious or critical that axe-core finds in the
// page as it is, each as "rule: targets".
async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: axeScript });
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')) }));
  });
  return violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 5).join(', ')}`);
}

describe('keyboard, screen readers and phones', () => {
  const three = dayStart(5);
  const seed = () =>
    sessions({ from: 100 }) +
    h.outageRows([
      { start: at(three, 9, 0), seconds: 3723 },
      { start: at(three, 13, 30), seconds: 45 },
      { start: at(three, 18, 0), seconds: 600, diagnostics: 1 },
    ]);
  const grid = (page) => page.getByRole('grid', { name: /^(Outage calendar|Ausfallkalender)$/ });
  // The label of the grid's active day, and whether the grid has the focus.
  const activeDay = (page) =>
    page.evaluate(() => {
      const g = document.activeElement;
      if (g?.getAttribute('role') !== 'grid') return null;
      return document.getElementById(g.getAttribute('aria-activedescendant') ?? '')?.textContent ?? '';
    });

  uiTest('the calendar is one tab stop: arrows move the day with its label and tooltip, Enter selects it', async (ctx) => {
    const { page } = await ctx.open({ sql: seed() });
    const today = dayStart(0);
    await page.getByRole('button', { name: 'Previous month' }).focus();
    await page.keyboard.press('Tab');
    assert.equal(await activeDay(page), `${h.longDate(today)}: No outages`, 'Tab lands on the calendar at the selected day');

    for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowLeft');
    const label = `${h.longDate(three)}: 3 outages, 1h, 12min, 48s down`;
    assert.equal(await activeDay(page), label);
    await expectText(ui.tooltip(page), `3 outages on ${h.longDate(three)}`, 'the tooltip of the focused day');
    assert.equal(await ui.cell(page, three).evaluate((el) => el.classList.contains('focused')), true, 'the day is marked');
    await ctx.shot('keyboard-focus');

    // A week up lies in the gap without monitoring, a week down is back.
    await page.keyboard.press('ArrowUp');
    assert.equal(await activeDay(page), `${h.longDate(dayStart(12))}: No data`);
    await page.keyboard.press('ArrowDown');
    assert.equal(await activeDay(page), label);
    // Moving alone does not select.
    await expectText(ui.dayHeading(page), new RegExp(`^${escape(h.shortDate(today))}`), 'the day view before Enter');
    await page.keyboard.press('Enter');
    await expectText(ui.dayHeading(page), new RegExp(`^${escape(h.shortDate(three))}`), 'the day view after Enter');
    assert.equal(await ui.rows(page).count(), 3);
    assert.equal(await ui.cell(page, three).evaluate((el) => el.classList.contains('selected')), true);
    assert.equal(await page.locator('[role="gridcell"][aria-selected="true"]').textContent(), label, 'the grid tells the selected day');

    // The way ends at today.
    for (let i = 0; i < 8; i++) await page.keyboard.press('ArrowRight');
    assert.equal(await activeDay(page), `${h.longDate(today)}: No outages`);
    await page.keyboard.press('PageDown');
    assert.equal(await activeDay(page), `${h.longDate(today)}: No outages`);

    // One tab stop: Tab leaves the calendar (the next-month arrow is
    // disabled at the current month), Shift+Tab comes back.
    await page.keyboard.press('Tab');
    assert.equal(await activeDay(page), null, 'Tab leaves the calendar');
    assert.equal(await ui.tooltip(page).isVisible(), false, 'the tooltip goes with the focus');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await activeDay(page), `${h.longDate(today)}: No outages`);

    // Before the first month shown, the calendar moves back with the day.
    await page.keyboard.press('Home');
    const home = dayStart(today.getDay());
    const monthEnd = new Date(home.getFullYear(), home.getMonth() - 11, 0).getDate();
    const back = new Date(home.getFullYear(), home.getMonth() - 12, Math.min(home.getDate(), monthEnd));
    for (let i = 0; i < 12; i++) await page.keyboard.press('PageUp');
    assert.match(await activeDay(page), new RegExp(`^${escape(h.longDate(back))}: `));
    const monthName = back.toLocaleDateString(h.browserLocale, { month: 'long' });
    await eventually(async () => (await page.locator('.ch-domain-text').first().textContent()) === monthName, {
      what: `the calendar moved back to ${monthName}`,
    });
    await eventually(() => inView(page, ui.cell(page, back)), { what: 'the day scrolled into view' });
    assert.equal(await page.getByRole('button', { name: 'Next month' }).isEnabled(), true);
  });

  uiTest('the calendar has a legend, weekday names, no month after this one and no future day to choose', async (ctx) => {
    const { page } = await ctx.open({ sql: seed() });
    const legend = await text(page.locator('.heatmap-legend'));
    for (const item of ['Outages per day', 'No data', 'No outages', '1 outage', '50+ outages']) {
      assert.ok(legend.includes(item), `the legend names ${item}: ${legend}`);
    }
    const weekdays = await page.locator('.ch-domain').first().locator('.heatmap-weekdays text').allTextContents();
    assert.deepEqual(weekdays, ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat']);

    const next = page.getByRole('button', { name: 'Next month' });
    assert.equal(await next.isDisabled(), true, 'no month after the current one');
    await page.getByRole('button', { name: 'Previous month' }).click();
    await eventually(() => next.isEnabled(), { what: 'the next arrow enabled a month back' });
    await next.click();
    await eventually(() => next.isDisabled(), { what: 'the next arrow disabled again' });

    // Without data, hatched; the colours of none and one outage differ
    // clearly (the first test of the calendar asserts them).
    assert.match(await ui.cell(page, gapDay).evaluate((el) => getComputedStyle(el).fill), /url\(.*heatmap-no-data/);

    const tomorrow = dayStart(-1);
    if (tomorrow.getMonth() === dayStart(0).getMonth()) {
      const cell = ui.cell(page, tomorrow);
      assert.equal(await cell.evaluate((el) => el.classList.contains('future')), true);
      await cell.click();
      await sleep(300);
      await expectText(ui.dayHeading(page), new RegExp(`^${escape(h.shortDate(dayStart(0)))}`), 'the day view stays on today');
      assert.equal(await page.locator('[aria-disabled="true"][role="gridcell"]').first().textContent(), `${h.longDate(tomorrow)}: No data`);
    }
  });

  uiTest('on a phone the day view fits the screen: no sideways scrolling, every View button and duration in sight', async (ctx) => {
    const { page } = await ctx.open({ sql: seed() });
    await page.setViewportSize({ width: 390, height: 844 });
    await selectDay(page, three);
    await ctx.shot('phone');
    const layout = await ui.dayView(page).evaluate((view) => {
      const outside = [];
      for (const el of [view, ...view.querySelectorAll('*')]) {
        const r = el.getBoundingClientRect();
        if (r.width === 0 || el.closest('.visually-hidden, thead')) continue;
        if (r.left < -0.5 || r.right > innerWidth + 0.5) outside.push(`${el.tagName}.${el.className} ${r.left}…${r.right}`);
      }
      const clipped = [...view.querySelectorAll('.duration-text')]
        .filter((el) => el.scrollWidth > el.clientWidth + 0.5)
        .map((el) => el.textContent);
      const tracks = [...view.querySelectorAll('.duration-bar')].map((el) => Math.round(el.getBoundingClientRect().width));
      return { page: document.documentElement.scrollWidth, outside, clipped, tracks };
    });
    assert.ok(layout.page <= 390, `the page is ${layout.page} px wide`);
    assert.deepEqual(layout.outside, [], 'parts of the day view outside the screen');
    assert.deepEqual(layout.clipped, [], 'durations cut');
    assert.equal(new Set(layout.tracks).size, 1, `the bars share one scale: ${layout.tracks}`);
    const views = page.getByRole('button', { name: /^View details for event at / });
    assert.equal(await views.count(), 3);
    for (let i = 0; i < 3; i++) {
      const box = await views.nth(i).boundingBox();
      assert.ok(box && box.x >= 0 && box.x + box.width <= 390, `View button ${i} at ${JSON.stringify(box)}`);
    }
    for (const d of ['1h, 2min, 3s', '45s', '10min']) await ui.dayView(page).getByText(d, { exact: true }).waitFor();
  });

  for (const language of ['en', 'de']) {
    uiTest(`axe finds nothing serious on a desktop and a phone, with and without the settings dialog (${language})`, async (ctx) => {
      const { page, program } = await ctx.open({ sql: seed() });
      if (language === 'de') {
        const res = await fetch(`${program.origin}/config`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify(h.testConfig(probe.url, { Language: 'de' })),
          signal: AbortSignal.timeout(5_000),
        });
        assert.equal(res.status, 200);
        await page.reload();
        await page.getByText('Überwachen Sie Ihre Internetverbindung').waitFor();
        await page.locator('rect.ch-subdomain-bg').first().waitFor();
      }
      await ui.cell(page, three, language === 'de' ? 'de-DE' : h.browserLocale).click();
      await eventually(async () => (await ui.rows(page).count()) === 3, { what: 'the day with three outages' });
      for (const [width, height] of [
        [1366, 768],
        [390, 844],
      ]) {
        await page.setViewportSize({ width, height });
        assert.deepEqual(await axeViolations(page), [], `the page at ${width}×${height}`);
        await page.getByRole('button', { name: language === 'de' ? 'Einstellungen öffnen' : 'Open settings' }).click();
        const dialog = page.getByRole('dialog');
        await dialog.waitFor();
        assert.deepEqual(await axeViolations(page), [], `the settings dialog at ${width}×${height}`);
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached', timeout: 5_000 });
      }
    });
  }
});

// ---------------------------------------------------------------------------

describe('settings the program can run with', () => {
  uiTest('a stored URL the program skips is marked, a bad one is explained and never sent, a script is refused', async (ctx) => {
    const stored = { MonitorInterval: 2, ProbeURLs: [probe.url, 'http:example.com'] };
    const { page, program } = await ctx.open({ sql: sessions(), config: stored });
    const storedJson = await program.sql('SELECT json FROM config;');

    // Straight from a script: refused with the reason, nothing stored.
    const [status, text] = await page.evaluate(async () => {
      const r = await fetch('/config', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ MonitorInterval: 2, ProbeURLs: ['http://exa mple.com/'], ResolveExternalInfo: false, Language: 'en' }),
      });
      return [r.status, await r.text()];
    });
    assert.equal(status, 400);
    assert.equal(text, 'Probe URL "http://exa mple.com/" cannot be used: it contains a space.\n');
    assert.equal(await program.sql('SELECT json FROM config;'), storedJson);

    await page.getByRole('button', { name: 'Open settings' }).click();
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    await dialog.waitFor();
    const save = dialog.getByRole('button', { name: 'Save', exact: true });
    const urls = dialog.getByRole('textbox', { name: /^Probe URLs \d+$/ });
    await eventually(async () => (await urls.count()) === 2, { what: 'the stored URLs in the form' });

    // The stored entry the program cannot probe is marked with the reason.
    const noHost = 'It has no host: write http:// or https:// and then the host.';
    await eventually(async () => (await urls.nth(1).getAttribute('aria-invalid')) === 'true', { what: 'the stored bad URL marked' });
    assert.equal(await urls.nth(0).getAttribute('aria-invalid'), 'false');
    await dialog.getByText(noHost, { exact: true }).waitFor({ timeout: 3_000 });
    assert.equal(await save.isEnabled(), false);
    await ctx.shot('stored-bad-url');

    // What the browser's own URL parser would let through is explained.
    for (const [value, why] of [
      ['http://exa mple.com/', 'It contains a space.'],
      ['http:\\\\example.com\\x', 'It contains a backslash.'],
      ['http://bücher.example/', 'It contains characters outside ASCII; write an international host name in its xn-- form.'],
      ['HTTP://example.com/', 'Write the scheme "HTTP" in lower case.'],
    ]) {
      await urls.nth(1).fill(value);
      await dialog.getByText(why, { exact: true }).waitFor({ timeout: 3_000 });
      assert.equal(await save.isEnabled(), false, `save enabled for "${value}"`);
      // Enter in the field submits the form: still nothing is sent.
      await urls.nth(1).press('Enter');
    }
    await sleep(300);
    assert.deepEqual(
      page.requests.filter((r) => r.method === 'POST' && r.url.pathname === '/config').map((r) => r.body),
      [JSON.stringify({ MonitorInterval: 2, ProbeURLs: ['http://exa mple.com/'], ResolveExternalInfo: false, Language: 'en' })],
      'only the script posted',
    );

    // Corrected, it is saved as shown.
    await urls.nth(1).fill(`${probe.url}?fixed`);
    await eventually(() => save.isEnabled(), { timeout: 3_000, what: 'save enabled once corrected' });
    await save.click();
    await dialog.waitFor({ state: 'detached', timeout: 5_000 });
    assert.deepEqual(JSON.parse(await program.sql('SELECT json FROM config;')).ProbeURLs, [probe.url, `${probe.url}?fixed`]);
  });
});

// ---------------------------------------------------------------------------

describe('exports of a period', () => {
  // Chooses a period in the export menu, then a report; returns the query the
  // report was fetched with once its download has come.
  async function exportWith(page, { period, report = 'PDF report', path = '/pdf', pick }) {
    await page.getByRole('button', { name: /^(Export|Exportieren)$/ }).click();
    await page.getByRole('radio', { name: period }).check();
    if (pick) await pick();
    const before = page.requests.length;
    const link = page.getByRole('menuitem', { name: new RegExp(report) });
    const [download] = await Promise.all([page.waitForEvent('download', { timeout: 20_000 }), link.click()]);
    await download.path();
    const sent = page.requests.slice(before).filter((r) => r.url.pathname === path);
    assert.equal(sent.length, 1, `one request to ${path}`);
    return Object.fromEntries(sent[0].url.searchParams);
  }
  const bounds = (first, last) => ({ start: String(unix(first)), end: String(unix(dayStart(-1, last)) - 1) });

  uiTest('the month of the selected day, the last 30 days, a chosen range and everything', async (ctx) => {
    const { page } = await ctx.open({
      sql: sessions() + h.outageRows([{ start: at(dayStart(2), 10), seconds: 90 }]),
    });
    // Everything is the default: the report of all data, without a query.
    await page.getByRole('button', { name: 'Export' }).click();
    assert.equal(await page.getByRole('menuitem', { name: /PDF report/ }).getAttribute('href'), '/pdf');
    assert.equal(await page.getByRole('radio', { name: 'Everything' }).isChecked(), true);
    await page.keyboard.press('Escape');

    // 30 local days up to today's last second.
    assert.deepEqual(await exportWith(page, { period: 'Last 30 days' }), bounds(dayStart(29), dayStart(0)));

    // The selected day's whole month, here one before today's.
    const day = dayStart(40);
    await selectDay(page, day);
    const monthName = day.toLocaleDateString(h.browserLocale, { month: 'long', year: 'numeric' });
    const first = new Date(day.getFullYear(), day.getMonth(), 1);
    const last = new Date(day.getFullYear(), day.getMonth() + 1, 0);
    await ctx.shot('export-periods');
    assert.deepEqual(
      await exportWith(page, { period: `Month of the selected day: ${monthName}`, report: 'CSV data', path: '/csv' }),
      bounds(first, last),
    );

    // A range chosen with the picker, from its first day to its last.
    const from = dayStart(6);
    const to = dayStart(4);
    await selectDay(page, to);
    const sent = await exportWith(page, {
      period: 'Chosen date range',
      pick: async () => {
        await page.getByRole('button', { name: /^Date range of the report/ }).click();
        if (from.getMonth() !== to.getMonth()) await page.getByRole('button', { name: 'Go to the Previous Month' }).click();
        await pickerDay(page, from).click();
        if (from.getMonth() !== to.getMonth()) await page.getByRole('button', { name: 'Go to the Next Month' }).click();
        await pickerDay(page, to).click();
        await ctx.shot('export-range');
      },
    });
    assert.deepEqual(sent, bounds(from, to));

    assert.deepEqual(await exportWith(page, { period: 'Everything' }), {});
  });

  uiTest('German labels, and a range picker in German', async (ctx) => {
    const { page, program } = await ctx.open({ sql: sessions() });
    const res = await fetch(`${program.origin}/config`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(h.testConfig(probe.url, { Language: 'de' })),
      signal: AbortSignal.timeout(5_000),
    });
    assert.equal(res.status, 200);
    await page.reload();
    await page.getByText('Überwachen Sie Ihre Internetverbindung').waitFor();
    await page.getByRole('button', { name: 'Exportieren' }).click();
    const today = new Date();
    const monthName = today.toLocaleDateString('de-DE', { month: 'long', year: 'numeric' });
    const group = page.getByRole('group', { name: 'Zeitraum' });
    for (const name of [`Monat des gewählten Tages: ${monthName}`, 'Letzte 30 Tage', 'Gewählter Datumsbereich', 'Alles']) {
      await group.getByRole('radio', { name }).waitFor({ timeout: 5_000 });
    }
    await group.getByRole('radio', { name: 'Gewählter Datumsbereich' }).check();
    await page.getByRole('button', { name: /^Datumsbereich des Berichts/ }).click();
    const picker = page.locator('.range-popover');
    await picker.getByText(monthName, { exact: true }).waitFor({ timeout: 5_000 });
    await ctx.shot('export-range-de');
    // A range of one picked day (yesterday): its midnight to its last second.
    const day = dayStart(1);
    if (day.getMonth() !== today.getMonth()) await picker.getByRole('button', { name: /vorherigen Monat/i }).click();
    const dayName = new RegExp(`${day.getDate()}\\. ${day.toLocaleDateString('de-DE', { month: 'long' })}`);
    await picker.getByRole('gridcell').getByRole('button', { name: dayName }).click();
    const before = page.requests.length;
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: 20_000 }),
      page.getByRole('menuitem', { name: /PDF-Bericht/ }).click(),
    ]);
    await download.path();
    const pdf = page.requests.slice(before).find((r) => r.url.pathname === '/pdf');
    assert.deepEqual(Object.fromEntries(pdf.url.searchParams), bounds(day, day));
  });
});

describe('the page as sent: compressed, with the program\'s version', () => {
  uiTest('the page, its script and style sheet arrive gzip-compressed; the footer names the version of -version', async (ctx) => {
    const { page } = await ctx.open({ sql: sessions() });
    // A new load, watched from its start (the first one had no listener).
    const answers = [];
    page.on('response', (r) => answers.push(r));
    await page.reload();
    await dataReady(page);
    const files = answers.filter((r) => ['document', 'script', 'stylesheet'].includes(r.request().resourceType()));
    assert.ok(files.some((r) => r.request().resourceType() === 'script'), 'the load fetched its script');
    for (const r of files) {
      const headers = await r.allHeaders();
      assert.equal(headers['content-encoding'], 'gzip', new URL(r.url()).pathname);
      assert.equal(headers.vary, 'Accept-Encoding', new URL(r.url()).pathname);
    }
    // "Version: v2.3" (or a packager's label) from the same program.
    const home = fs.mkdtempSync('/tmp/pulsevane-version-');
    const out = await h.run(h.binary, ['-version'], { env: { ...process.env, HOME: home } });
    fs.rmSync(home, { recursive: true, force: true });
    const label = /^Version: (\S+)$/m.exec(out)?.[1];
    assert.ok(label, out);
    const shown = await page.locator('footer').textContent();
    assert.match(shown ?? '', new RegExp(`PulseVane v${label.replace(/^v(?=\d)/, '').replace(/\./g, '\\.')}\\b`));
  });
});

describe("the program's days, whatever the browser's zone", () => {
  // The program counts days fourteen hours ahead of UTC and the browser lives
  // eleven hours behind it: their dates always differ by a day or two.
  const programZone = 'Pacific/Kiritimati';
  const browserZone = 'Pacific/Pago_Pago';
  const ahead = 14 * 3600_000; // Kiritimati keeps +14:00 all year
  // The program's date of an instant, as local midnight of that date here
  // (the form the helpers take).
  function programDay(instant) {
    const t = new Date(instant.getTime() + ahead);
    return new Date(t.getUTCFullYear(), t.getUTCMonth(), t.getUTCDate());
  }
  // The instant the program's clock reads hh:mm on `day`, `days` later.
  const programTime = (day, hh, mm = 0, days = 0) =>
    new Date(Date.UTC(day.getFullYear(), day.getMonth(), day.getDate() + days, hh, mm) - ahead);

  uiTest("the page shows the program's today, its clock times and its day boundaries", async (ctx) => {
    // Away from the program's midnight (10:00 UTC), so that its today holds still.
    const toMidnight = (10 * 3600_000 - (Date.now() % 86_400_000) + 86_400_000) % 86_400_000;
    if (toMidnight < 120_000) await sleep(toMidnight + 60_000);
    const today = programDay(new Date());
    const outageDay = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 3);
    const { page, program } = await ctx.open({
      zone: programZone,
      browserZone,
      sql:
        h.sessionRows([{ start: programTime(today, 0, 0, -40), end: new Date(Date.now() - 60_000) }]) +
        h.outageRows([{ start: programTime(outageDay, 23, 30), seconds: 600 }]),
    });

    const config = await (await fetch(`${program.origin}/config`, { signal: AbortSignal.timeout(5_000) })).json();
    assert.equal(config.TimeZone, programZone);
    // The day shown first is the program's today, not the browser's.
    await expectText(ui.dayHeading(page), new RegExp(`^${escape(h.shortDate(today))}`), "the program's today");

    // The outage lies on the program's day, at the program's clock time.
    await selectDay(page, outageDay);
    await expectText(ui.summary(page), /^1 outage · 10min total$/, 'the summary of the outage day');
    await page.getByRole('button', { name: 'View details for event at 11:30 PM', exact: true }).waitFor();

    // The last 30 days run from the program's midnight to its last second of today.
    await page.getByRole('button', { name: 'Export' }).click();
    await page.getByRole('radio', { name: 'Last 30 days' }).check();
    const href = await page.getByRole('menuitem', { name: /PDF report/ }).getAttribute('href');
    const query = Object.fromEntries(new URL(href, program.origin).searchParams);
    assert.deepEqual(query, {
      start: String(unix(programTime(today, 0, 0, -29))),
      end: String(unix(programTime(today, 0, 0, 1)) - 1),
    });
  });
});

// ---------------------------------------------------------------------------

describe('watched time beside availability', () => {
  // The seconds a "watched" figure stands for, and how far its rounding may
  // take it from the exact value.
  function watchedFigure(textValue) {
    const m = /^([\d.,]+) (h|min)$/.exec(textValue);
    assert.ok(m, `a watched figure: "${textValue}"`);
    const value = Number(m[1].replace(/,/g, ''));
    if (m[2] === 'min') return { sec: value * 60, slack: 30 };
    return { sec: value * 3600, slack: m[1].includes('.') ? 180 : 1800 };
  }

  uiTest('the figures tell how much of the period was watched; the day view how much of the day', async (ctx) => {
    const dst = dstDay();
    // Two more days back, neither the one whose clocks change.
    const [past, unwatched] = [3, 4, 5].map((i) => dayStart(i)).filter((d) => d.getTime() !== dst.getTime());
    const now = Date.now();
    const { page } = await ctx.open({
      sql: h.sessionRows([
        // 14 h 20 min of a past day.
        { start: at(past, 8), end: at(past, 22, 20) },
        // The whole of a day whose clocks change (23 or 25 hours).
        { start: dst, end: dayStart(-1, dst) },
        // Two minutes just now.
        { start: new Date(now - 180_000), end: new Date(now - 60_000) },
      ]),
    });

    // Today: the seeded two minutes and the program's own seconds, of the
    // part of today that has passed.
    const line = page.locator('.downtime-line');
    const figures = async () => {
      const m = /^0s downtime · watched (\S+ \S+) of (\S+ \S+)$/.exec(await text(line));
      assert.ok(m, `the downtime line: ${await text(line)}`);
      return { watched: m[1], of: watchedFigure(m[2]) };
    };
    const since = (start) => (Date.now() - start.getTime()) / 1000;
    await expectText(line, /watched/, 'the downtime line');
    const today = await figures();
    assert.equal(today.watched, '2 min');
    assert.ok(Math.abs(today.of.sec - since(dayStart(0))) <= today.of.slack + 60, `${today.of.sec} s of today passed`);
    await expectText(ui.dayView(page).locator('.day-watched'), 'Watched 2 min', "today's watched time");
    await ctx.shot('watched-today');

    // The tab's period: the month up to now.
    await page.getByRole('tab', { name: 'This month' }).click();
    const monthStart = new Date(new Date().getFullYear(), new Date().getMonth(), 1);
    await eventually(
      async () => {
        const { of } = await figures();
        return Math.abs(of.sec - since(monthStart)) <= of.slack + 60;
      },
      { what: 'the month passed so far' },
    );

    await selectDay(page, past);
    await expectText(ui.dayView(page).locator('.day-watched'), 'Watched 14 h 20 min', 'the past day');
    await selectDay(page, dst);
    const hours = (dayStart(-1, dst) - dst) / 3_600_000;
    await expectText(ui.dayView(page).locator('.day-watched'), `Watched ${hours} h`, `the ${hours}-hour day ${h.isoDay(dst)}`);
    // A day nobody watched says nothing of it.
    await selectDay(page, unwatched);
    await expectText(ui.dayView(page), new RegExp(escape(en.noData)), 'the unwatched day');
    assert.equal(await ui.dayView(page).locator('.day-watched').count(), 0);
  });
});

// ---------------------------------------------------------------------------

describe('availability by network', () => {
  uiTest('the figures list the networks of their tab, named as the user knows them', async (ctx) => {
    const now = Date.now();
    const end = now - 60_000;
    // Up to two hours of today before `end`, spent on four networks in turn,
    // each for less time than the one before.
    const span = Math.min(end - dayStart(0).getTime(), 2 * 3600_000);
    const cuts = [0, 0.4, 0.7, 0.9, 1].map((f) => new Date(end - span + Math.round(span * f)));
    const today = [
      { name: 'Home Wi-Fi', state: h.networkState({ ssid: 'Home Wi-Fi', isp: 'Example Net' }) },
      { name: 'Café Müller', state: h.networkState({ ssid: 'Café Müller', isp: '' }) },
      {
        name: 'Wired · VPN',
        state: h.networkState({ ifaceType: 'ethernet', ssid: '', vpn: true, isp: 'Example Net', name: 'eth0' }),
      },
      { name: 'Mobile', state: h.networkState({ ifaceType: 'cellular', ssid: '', isp: 'Mobile Co', name: 'wwan0' }) },
    ];
    // Yesterday in the office: in this week's and this month's lists when
    // yesterday lies in them.
    const yesterday = dayStart(1);
    const office = h.networkState({ ifaceType: 'ethernet', ssid: '', isp: 'Office Fibre', name: 'eth0' });
    const down = Math.max(1, Math.floor((span * 0.4) / 10_000));
    const { page, program } = await ctx.open({
      sql:
        h.sessionRows([
          { start: at(yesterday, 9), end: at(yesterday, 17) },
          { start: cuts[0], end: cuts[4] },
        ]) +
        h.networkPeriodRows([
          ...today.map((n, i) => ({ start: cuts[i], end: cuts[i + 1], state: n.state })),
          { start: at(yesterday, 9), end: at(yesterday, 17), state: office },
        ]) +
        h.outageRows([{ start: new Date(cuts[0].getTime() + 1_000), seconds: down, state: today[0].state }]),
    });

    // Today's, this week's (from Sunday, as an en-US page counts) and this
    // month's first midnight, each up to now.
    const asked = page.requests
      .filter((r) => r.url.pathname === '/networks')
      .map((r) => Object.fromEntries(r.url.searchParams));
    const monthStart = new Date(new Date().getFullYear(), new Date().getMonth(), 1);
    assert.deepEqual(
      asked.slice(0, 3).map((q) => q.start),
      [dayStart(0), dayStart(dayStart(0).getDay()), monthStart].map((d) => String(unix(d))),
    );
    for (const q of asked) assert.ok(Math.abs(Number(q.end) - now / 1000) < 60, `end ${q.end} is now`);

    // Each tab lists its period's networks in the program's order, with the
    // program's figures; the program's own network here (loopback only) is
    // an unknown one, watched since its start.
    const shown = () =>
      page.locator('.network').evaluateAll((items) => items.map((li) => [...li.children].map((c) => c.textContent)));
    const names = today.map((n) => n.name);
    const withOffice = (inPeriod) => (inPeriod ? ['Wired', ...names] : names);
    const expected = [names, withOffice(dayStart(0).getDay() !== 0), withOffice(dayStart(0).getDate() !== 1)];
    for (const [i, tab] of ['Today', 'This week', 'This month'].entries()) {
      await page.getByRole('tab', { name: tab }).click();
      const res = await fetch(`${program.origin}/networks?start=${asked[i].start}&end=${asked[i].end}`, {
        signal: AbortSignal.timeout(5_000),
      });
      // The program's own network counts from its start, in whole seconds:
      // asked within its first second it is not in the list yet, asked
      // again it is. The seeded networks are compared.
      const answer = (await res.json()).filter((a) => a.Kind !== 'unknown');
      const known = async () => (await shown()).filter((r) => r[0] !== 'Unknown network');
      await eventually(async () => (await known()).length === answer.length, { what: `${answer.length} networks ${tab}` });
      const rows = await known();
      assert.deepEqual(
        rows.map((r) => r[0]),
        expected[i],
        tab,
      );
      assert.deepEqual(
        rows.map((r) => r[1]),
        answer.map((a) => a.Availability),
        `availability ${tab}`,
      );
      const home = rows.find((r) => r[0] === 'Home Wi-Fi');
      assert.match(home[2], /^Example Net · 1 outage · (\d+min, )?\d+s down · watched \d+ min$/, home[2]);
      assert.match(rows.find((r) => r[0] === 'Café Müller')[2], /^no outages · watched \d+ min$/);
      assert.match(rows.find((r) => r[0] === 'Mobile')[2], /^Mobile Co · no outages · /);
      if (i === 0) await ctx.shot('networks-today');
    }

    // An empty list, and one that fails: said in a line, the rest of the page as before.
    for (const [answer, line] of [
      [{ status: 200, contentType: 'application/json', body: '[]' }, 'No network recorded in this period'],
      [{ status: 500, body: 'boom' }, 'The networks of this period could not be loaded.'],
    ]) {
      await page.route('**/networks?*', (route) => route.fulfill(answer));
      await page.reload();
      await dataReady(page);
      await expectText(page.locator('.networks-note'), line, `the note for ${answer.status} ${answer.body}`);
      assert.equal(await page.locator('.network').count(), 0);
      await expectText(page.locator('.availability-value'), /^\d+\.\d\d%$/, 'the availability');
      await page.unroute('**/networks?*');
    }
    await ctx.shot('networks-failed');
  });
});

// ---------------------------------------------------------------------------

describe('the cause of an outage', () => {
  // A snapshot as the program keeps it once it has named a cause: the one
  // from the outage's start, with the cause and the snapshot at recovery.
  const withCause = (cause, before, after) =>
    JSON.stringify({ ...JSON.parse(h.networkState(before)), Cause: cause, After: JSON.parse(h.networkState(after)) }, null, 1);

  uiTest('the day view and the details name the cause and what changed; in German too', async (ctx) => {
    const day = dayStart(2);
    const reconnected = at(day, 6, 10);
    const switched = at(day, 12, 30);
    const plain = at(day, 18, 45);
    const { page, program } = await ctx.open({
      sql:
        sessions() +
        h.outageRows([
          { start: reconnected, seconds: 40, state: withCause('ProviderReconnected', {}, { publicIp: '198.51.100.4' }) },
          {
            start: switched,
            seconds: 95,
            state: withCause('SwitchedNetworks', {}, { ssid: 'Café Müller', isp: '', publicIp: '', name: 'wlan1' }),
          },
          { start: plain, seconds: 20 },
        ]),
    });
    await selectDay(page, day);
    const rows = ui.rows(page);
    const causes = () => rows.evaluateAll((trs) => trs.map((tr) => tr.querySelector('.cause-note')?.textContent ?? null));
    assert.deepEqual(await causes(), [null, 'Switched networks', 'Provider reconnected (new public address)']);
    await ctx.shot('causes');

    const dialog = page.getByRole('dialog', { name: 'Outage details' });
    // The value beside a label in the dialog.
    const value = (label) =>
      dialog.locator('dt', { hasText: new RegExp(`^${escape(label)}$`) }).locator('xpath=following-sibling::dd[1]');
    const open = async (start) => {
      await ui.detailsButton(page, start).click();
      await dialog.waitFor();
    };
    const close = async () => {
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached', timeout: 5_000 });
    };

    await open(reconnected);
    await expectText(value('Cause'), 'Provider reconnected (new public address)', 'the cause');
    await expectText(value('Public IP'), '203.0.113.7 → 198.51.100.4', 'the public address before and after');
    await expectText(value('SSID'), 'HomeNet', 'the unchanged SSID');
    await ctx.shot('details-cause');
    await dialog.getByRole('button', { name: 'Copy details' }).click();
    await dialog.getByRole('button', { name: 'Copied' }).waitFor({ timeout: 1_500 });
    const clip = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(clip, /\nCause: Provider reconnected \(new public address\)\n/);
    assert.match(clip, /\nPublic IP: 203\.0\.113\.7 → 198\.51\.100\.4\n/);
    await close();

    // Another network: its name and interface changed; what the recovery
    // did not look up again (provider, address) stays as it was.
    await open(switched);
    await expectText(value('SSID'), 'HomeNet → Café Müller', 'the network before and after');
    await expectText(value('Name'), 'wlan0 → wlan1', 'the interface before and after');
    await expectText(value('ISP'), 'Example Telecom', 'the provider');
    await expectText(value('Public IP'), '203.0.113.7', 'the public address');
    await close();

    await open(plain);
    assert.equal(await value('Cause').count(), 0, 'no cause row without a cause');
    await close();

    // The program writes the cause in the page's language.
    const res = await fetch(`${program.origin}/config`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(h.testConfig(probe.url, { Language: 'de' })),
      signal: AbortSignal.timeout(5_000),
    });
    assert.equal(res.status, 200);
    await page.reload();
    await page.getByText('Überwachen Sie Ihre Internetverbindung').waitFor();
    await page.locator('rect.ch-subdomain-bg').first().waitFor();
    await ui.cell(page, day, 'de-DE').click();
    await eventually(async () => (await causes()).length === 3, { what: 'the day with three outages' });
    assert.deepEqual(await causes(), [null, 'Netzwerk gewechselt', 'Anbieter hat neu verbunden (neue öffentliche Adresse)']);
    await page.getByRole('button', { name: `Details zum Ereignis um ${h.clockTime(reconnected, 'de-DE')} anzeigen` }).click();
    const german = page.getByRole('dialog', { name: 'Ausfalldetails' });
    await german.waitFor();
    const cause = german.locator('dt', { hasText: /^Auslöser$/ }).locator('xpath=following-sibling::dd[1]');
    await expectText(cause, 'Anbieter hat neu verbunden (neue öffentliche Adresse)', 'the German cause');
    await ctx.shot('details-cause-de');
  });
});

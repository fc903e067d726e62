// The status page in a real browser: it follows a streaming page's row and a visitor's
// countdown without reloading, reads on a 390 px wide screen, and reloads itself with
// scripts off.
//
// Environment: VELK_SERVER (the built velk-server), VELK_SITE (the site folder), as for
// forms.test.mjs; VELK_STATUS_PICTURES, a folder: the test also saves the pictures of
// the page that docs/ shows there (status.png, status-narrow.png).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { endAll, freePort, launchBrowser, makeAppFolder, startServer } from './harness.mjs';

const pictures = process.env.VELK_STATUS_PICTURES;

let appDir;
let server;
let browser;
let base;
let statusBase;

before(async () => {
  appDir = makeAppFolder('velk-status-');
  const port = await freePort();
  let statusPort = await freePort();
  while (statusPort === port) statusPort = await freePort();
  server = await startServer(appDir, port, { VELK_STATUS: `127.0.0.1:${statusPort}` }, [port, statusPort]);
  base = `http://127.0.0.1:${port}`;
  statusBase = `http://127.0.0.1:${statusPort}`;
  browser = await launchBrowser();
});

after(() => endAll(browser, server, appDir));

// The cells of the status page's rows for a target, as the page shows them now.
function rowsFor(page, target) {
  return page.evaluate((target) => Array.from(document.querySelectorAll('#log tbody tr'))
    .map((tr) => ({ live: tr.classList.contains('live'), cells: Array.from(tr.cells).map((td) => td.textContent) }))
    .filter((row) => row.cells[5] === target), target);
}

function visitorTimeout(page, ip) {
  return page.evaluate((ip) => {
    const row = Array.from(document.querySelectorAll('#visitors tbody tr')).find((tr) => tr.cells[0].textContent === ip);
    return row ? Number(row.cells[1].textContent) : null;
  }, ip);
}

test('the status page follows a streaming page and a visitor counting down, without reloading', async () => {
  const context = await browser.newContext({ viewport: { width: 1000, height: 900 } });
  const status = await context.newPage();
  const clock = await context.newPage();
  try {
    // A visitor with variables, and answers in the history.
    const visit = await context.newPage();
    await visit.goto(`${base}/hello.velk?name=Ann&greeting=Hi`);
    await visit.goto(`${base}/static.htm`);
    await visit.close();
    await status.goto(`${statusBase}/`);
    await status.evaluate(() => { window.stayed = true; });
    // The streaming clock never finishes loading: wait for its first bytes only.
    await clock.goto(`${base}/plugins/clock.velk`, { waitUntil: 'commit' });
    await status.waitForFunction(() => Array.from(document.querySelectorAll('#log tbody tr.live'))
      .some((tr) => tr.cells[5].textContent === '/plugins/clock.velk'), null, { timeout: 15000 });
    const [live] = await rowsFor(status, '/plugins/clock.velk');
    assert.equal(live.cells[1], '127.0.0.1');
    assert.equal(live.cells[4], 'GET ');
    assert.equal(live.cells[6], 'working');

    // Nothing renews the visitor while the clock streams: its timeout counts down.
    await status.waitForFunction(() => {
      const row = Array.from(document.querySelectorAll('#visitors tbody tr'))
        .find((tr) => tr.cells[0].textContent === '127.0.0.1');
      return row && Number(row.cells[1].textContent) < 180;
    }, null, { timeout: 15000 });
    const first = await visitorTimeout(status, '127.0.0.1');
    await status.waitForFunction((first) => {
      const row = Array.from(document.querySelectorAll('#visitors tbody tr'))
        .find((tr) => tr.cells[0].textContent === '127.0.0.1');
      return row && Number(row.cells[1].textContent) < first;
    }, first, { timeout: 15000 });
    const panels = await status.locator('#panels li').allTextContents();
    assert.match(panels[1], /^Clients: 1 \/ 16$/);

    if (pictures) {
      fs.mkdirSync(pictures, { recursive: true });
      await status.screenshot({ path: path.join(pictures, 'status.png'), fullPage: true });
    }

    // The clock goes: its row changes to the words of its end and is no longer live.
    await clock.close();
    await status.waitForFunction(() => Array.from(document.querySelectorAll('#log tbody tr'))
      .some((tr) => tr.cells[5].textContent === '/plugins/clock.velk' && !tr.classList.contains('live') &&
        tr.cells[3].textContent === 'aborted'), null, { timeout: 15000 });
    assert.equal(await status.evaluate(() => window.stayed), true, 'the page was reloaded');
  } finally {
    await context.close();
  }
});

test('the status page reads on a 390 px wide screen', async () => {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2,
                                             isMobile: true, hasTouch: true });
  const page = await context.newPage();
  try {
    const visit = await context.newPage();
    await visit.goto(`${base}/hello.velk?name=Ann&greeting=Hi`);
    await visit.close();
    await page.goto(`${statusBase}/`);
    await page.waitForFunction(() => document.querySelectorAll('#variables tbody tr td').length >= 3);
    const layout = await page.evaluate(() => ({
      pageWidth: document.documentElement.scrollWidth,
      font: parseFloat(getComputedStyle(document.querySelector('#log td')).fontSize),
      tablesInScrollers: Array.from(document.querySelectorAll('table'))
        .every((table) => table.parentElement.classList.contains('scroll')),
    }));
    assert.ok(layout.pageWidth <= 390, `the page is ${layout.pageWidth} px wide`);
    assert.ok(layout.font >= 12, `table text is ${layout.font} px`);
    assert.ok(layout.tablesInScrollers, 'a table scrolls the whole page sideways');
    if (pictures) await page.screenshot({ path: path.join(pictures, 'status-narrow.png') });
  } finally {
    await context.close();
  }
});

test('with scripts off the page shows everything and reloads itself', async () => {
  const context = await browser.newContext({ javaScriptEnabled: false });
  const page = await context.newPage();
  try {
    await page.goto(`${statusBase}/`);
    assert.ok(await page.locator('#log tbody tr').count() >= 1);
    assert.match(await page.locator('#panels li').first().textContent(), /^Running at Port: [0-9]+$/);
    const reloaded = page.waitForEvent('load', { timeout: 15000 });
    await reloaded;
  } finally {
    await context.close();
  }
});

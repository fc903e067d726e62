// A real browser sends the sample forms to a real velk-server: a URL-encoded form, a
// plain-text form and multipart forms, one of them with a binary file, and a form with
// no named field. The pages must show the fields as the browser encoded them, and the
// stored file must equal the file sent, byte for byte. The greeting form and the
// streaming clock of the sample site are looked at as a visitor sees them, and so are a
// folder guarded by its folder script, a stylesheet and an image.
//
// Environment: VELK_SERVER (the built velk-server), VELK_SITE (the site folder); both
// default to the places in this repository. The browser is the chromium on PATH,
// driven headless; none is ever downloaded.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { endAll, freePort, launchBrowser, makeAppFolder, startServer } from './harness.mjs';

let appDir;
let server;
let browser;
let base;

before(async () => {
  appDir = makeAppFolder('velk-browser-');

  // A folder its folder script guards, and a page with a doctype, a stylesheet and an
  // image (a PNG of 1 x 1 pixel).
  fs.mkdirSync(path.join(appDir, 'HTML', 'guarded'));
  fs.writeFileSync(path.join(appDir, 'HTML', 'guarded', '_get.velk'), '#IFNOT login=yes\n#END 403\n#IFEND\n');
  fs.writeFileSync(path.join(appDir, 'HTML', 'guarded', 'page.htm'), '<!DOCTYPE html><p id=secret>secret</p>');
  fs.mkdirSync(path.join(appDir, 'HTML', 'look'));
  fs.writeFileSync(path.join(appDir, 'HTML', 'look', 'page.htm'),
                   '<!DOCTYPE html><html><head><link rel="stylesheet" href="style.css"></head>' +
                   '<body><img id="dot" src="dot.png"></body></html>');
  fs.writeFileSync(path.join(appDir, 'HTML', 'look', 'style.css'), 'body { background-color: rgb(1, 2, 3); }\n');
  fs.writeFileSync(path.join(appDir, 'HTML', 'look', 'dot.png'), Buffer.from(
    'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYPj/HwADAgH/eL9GtQAAAABJRU5ErkJggg==', 'base64'));

  const port = await freePort();
  server = await startServer(appDir, port);
  base = `http://127.0.0.1:${port}`;
  browser = await launchBrowser();
});

after(() => endAll(browser, server, appDir));

const name = 'Ann Lee & Co. \u00e9/x';
const comment = 'line one\nline two';

// Fills one form of the form page, sends it and returns the fields the next page shows.
async function sendForm(formId, button) {
  const page = await browser.newPage();
  try {
    await page.goto(`${base}/forms/form.velk`);
    const form = page.locator(`#${formId}`);
    await form.locator('input[name=name]').fill(name);
    await form.locator('textarea[name=comment]').fill(comment);
    await Promise.all([page.waitForURL('**/forms/fields.velk'), form.getByRole('button', { name: button }).click()]);
    const shown = {};
    for (const id of ['p1', 'p2', 'p3', 'p4']) {
      const cell = page.locator(`#${id}`);
      shown[id] = (await cell.count()) ? await cell.textContent() : null;
    }
    return shown;
  } finally {
    await page.close();
  }
}

test('a URL-encoded form arrives as the browser encoded it', async () => {
  assert.deepEqual(await sendForm('url-form', 'Send URL-encoded'), {
    p1: 'urlencoded',
    p2: 'Ann+Lee+%26+Co.+%C3%A9%2Fx',
    p3: 'line+one%0D%0Aline+two',
    p4: null,
  });
});

test('a plain-text form is encoded by the server, a line per field', async () => {
  assert.deepEqual(await sendForm('plain-form', 'Send as plain text'), {
    p1: 'plain',
    p2: 'Ann+Lee+%26+Co%2E+%C3%A9%2Fx',
    p3: 'line+one',
    p4: 'line+two',
  });
});

test('a multipart field gives its first line only', async () => {
  assert.deepEqual(await sendForm('multipart-form', 'Send as a multipart form'), {
    p1: 'multipart',
    p2: 'Ann+Lee+%26+Co%2E+%C3%A9%2Fx',
    p3: 'line+one',
    p4: null,
  });
});

test('an uploaded binary file is stored byte for byte', async () => {
  // Every byte value, CR LF pairs, NULs, a lone CR at the very end, and a line that
  // starts like a boundary.
  const bytes = Buffer.alloc(300000);
  let state = 7;
  for (let i = 0; i < bytes.length; ++i) {
    state = (state * 1103515245 + 12345) >>> 0;
    bytes[i] = state >>> 24;
  }
  bytes.write('\r\n------WebKitFormBoundary\r\n\0\0\r\n', 1000, 'latin1');
  bytes[bytes.length - 1] = 13;
  const sent = path.join(appDir, 'data file.bin');
  fs.writeFileSync(sent, bytes);

  const page = await browser.newPage();
  try {
    await page.goto(`${base}/forms/upload.velk`);
    await page.locator('input[name=title]').fill('Holiday photos');
    await page.locator('input[name=file]').setInputFiles(sent);
    await Promise.all([page.waitForURL('**/forms/uploaded.velk'), page.getByRole('button', { name: 'Upload' }).click()]);
    assert.equal(await page.locator('#title').textContent(), 'Holiday+photos');
    assert.equal(await page.locator('#orgname').textContent(), 'data+file%2Ebin');
    const stored = await page.locator('#stored').textContent();
    assert.match(stored, /^Input\\POST-[0-9]+-[0-9]+-[0-9]+(_[0-9]+)?$/);
    const storedPath = path.join(appDir, 'Input', stored.slice('Input\\'.length));
    assert.ok(fs.readFileSync(storedPath).equals(bytes), 'the stored file differs from the file sent');
  } finally {
    await page.close();
  }
});

test('a form with no named field is answered at once', async () => {
  // Chromium posts such a form with an empty body and Content-Length: 0; the server
  // would otherwise wait for a field until its read time-out, far beyond this limit.
  const page = await browser.newPage();
  try {
    await page.goto(`${base}/forms/form.velk`);
    await page.evaluate(() => {
      const form = document.createElement('form');
      form.method = 'post';
      form.action = '/forms/fields.velk';
      form.id = 'empty-form';
      const button = document.createElement('button');
      button.textContent = 'Send nothing';
      form.append(button);
      document.body.append(form);
    });
    const [request] = await Promise.all([
      page.waitForRequest('**/forms/fields.velk'),
      page.waitForURL('**/forms/fields.velk', { timeout: 15000 }),
      page.locator('#empty-form button').click(),
    ]);
    assert.equal(request.method(), 'POST');
    assert.equal(request.postData() ?? '', '');
    assert.match(await page.locator('main').textContent(), /No form was sent to this page yet/);
  } finally {
    await page.close();
  }
});

test('the greeting form shows the name decoded and keeps the greeting', async () => {
  const page = await browser.newPage();
  try {
    await page.goto(`${base}/hello.velk?name=World&greeting=Hello`);
    const box = page.locator('#greet input[name=name]');
    const choice = page.locator('#greet select[name=greeting]');
    assert.equal(await box.inputValue(), 'World');
    await box.fill(name);
    await choice.selectOption('Hi');
    const query = 'name=Ann+Lee+%26+Co.+%C3%A9%2Fx&greeting=Hi';
    await Promise.all([page.waitForURL(`**/hello.velk?${query}`), page.getByRole('button', { name: 'Greet me' }).click()]);
    assert.equal(await page.locator('h1').textContent(), 'Hi, Ann+Lee+%26+Co.+%C3%A9%2Fx!');
    assert.equal(await box.inputValue(), name);
    assert.equal(await choice.inputValue(), 'Hi');
    // Sent again unchanged, the form asks for the same page: nothing is encoded twice.
    await Promise.all([page.waitForURL(`**/hello.velk?${query}`), page.getByRole('button', { name: 'Greet me' }).click()]);
    assert.ok(page.url().endsWith(`/hello.velk?${query}`), page.url());
    assert.equal(await box.inputValue(), name);
    assert.equal(await choice.inputValue(), 'Hi');
  } finally {
    await page.close();
  }
});

test('the streaming clock shows its newest tick while the page still loads', async () => {
  const page = await browser.newPage();
  try {
    // The page never finishes loading: wait for the first bytes only.
    await page.goto(`${base}/plugins/clock.velk`, { waitUntil: 'commit' });
    await page.waitForFunction(() => document.querySelectorAll('.tick').length >= 2, null, { timeout: 15000 });
    const shown = await page.evaluate(() => {
      const ticks = document.querySelectorAll('.tick');
      const newest = ticks[ticks.length - 1];
      const box = newest.getBoundingClientRect();
      const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return { text: newest.textContent, width: box.width, height: box.height, onTop: top === newest,
               loading: document.readyState === 'loading' };
    });
    assert.equal(shown.loading, true);
    assert.match(shown.text, /^[0-9]{2}:[0-9]{2}:[0-9]{2}$/);
    assert.ok(shown.width > 0 && shown.height > 30, `newest tick is ${shown.width} x ${shown.height}`);
    assert.ok(shown.onTop, 'the newest tick is covered');
  } finally {
    await page.close();
  }
});

test('a folder its folder script guards shows the 403 page, with no network error', async () => {
  const page = await browser.newPage();
  try {
    const response = await page.goto(`${base}/guarded/page.htm`);
    assert.equal(response.status(), 403);
    assert.equal(response.statusText(), 'Forbidden');
    assert.equal(await page.locator('h1').textContent(), 'Forbidden');
    assert.equal(await page.locator('#secret').count(), 0);
  } finally {
    await page.close();
  }
});

test('a missing page answers 404 with the 404 page', async () => {
  const page = await browser.newPage();
  try {
    const response = await page.goto(`${base}/no-such-page.htm`);
    assert.equal(response.status(), 404);
    assert.ok(!response.ok());
  } finally {
    await page.close();
  }
});

test('a stylesheet and an image are applied and shown', async () => {
  const page = await browser.newPage();
  try {
    await page.goto(`${base}/look/page.htm`, { waitUntil: 'load' });
    const shown = await page.evaluate(() => {
      const dot = document.getElementById('dot');
      return { background: getComputedStyle(document.body).backgroundColor, width: dot.naturalWidth,
               complete: dot.complete };
    });
    assert.deepEqual(shown, { background: 'rgb(1, 2, 3)', width: 1, complete: true });
    const png = await page.request.get(`${base}/look/dot.png`);
    assert.equal(png.headers()['content-type'], 'image/png');
  } finally {
    await page.close();
  }
});

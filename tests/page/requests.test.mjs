// SPDX-License-Identifier: AGPL-3.0-or-later
// What the page sends and when: the settings one PUT at a time, the latest form last; the list
// asked for one request at a time; a cancelled upload removes its own row and no other tab's;
// a drop that cannot be read says why.
// Each waits on the page's state, with the requests it must order held until the test lets
// them go.

import assert from 'node:assert/strict';
import http from 'node:http';
import { before, test } from 'node:test';
import { openPage, startBrowser } from './support/browser.mjs';
import { startServer } from './support/server.mjs';

let server;
let browser;

before(async () => {
  server = await startServer('--no-browser');
  ({ browser } = await startBrowser());
});

// The server's API as another tab or client uses it.
function call(method, path, body = null) {
  const headers = { 'X-Quillon-Token': server.token };
  if (method !== 'GET')
    Object.assign(headers, { Origin: server.origin, 'Content-Length': String(body?.length ?? 0) });
  return new Promise((resolve, reject) => {
    const request = http.request(`${server.origin}${path}`, { method, headers }, (response) => {
      let text = '';
      response.on('data', (chunk) => { text += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, body: text ? JSON.parse(text) : null }));
    });
    request.on('error', reject);
    request.end(body);
  });
}

const serverState = async () => (await call('GET', '/api/state')).body;

async function until(check) {
  for (;;) {
    const found = await check();
    if (found)
      return found;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

test('settings go one PUT at a time, and the form as it last stood goes after the one in flight', async () => {
  const page = await browser.newPage();
  // Every PUT of the settings is held in the page until the test lets it go.
  await page.evaluateOnNewDocument(() => {
    const send = window.fetch.bind(window);
    window.heldPuts = [];
    window.fetch = (url, init) => (init?.method === 'PUT' && String(url).endsWith('/api/settings')
      ? new Promise((resolve) => window.heldPuts.push({ form: JSON.parse(init.body), go: () => resolve(send(url, init)) }))
      : send(url, init));
  });
  await page.goto(server.url, { waitUntil: 'load' });
  await page.waitForSelector('#spec option');
  const setTarget = (value) => page.$eval('#target', (box, v) => {
    box.value = v;
    box.dispatchEvent(new Event('change'));
  }, value);
  for (const value of ['-20', '-21', '-22'])
    await setTarget(value);
  assert.deepEqual(await page.evaluate(() => window.heldPuts.map((p) => p.form.target)), [-20]);
  await page.evaluate(() => window.heldPuts[0].go());
  await page.waitForFunction(() => window.heldPuts.length === 2);
  assert.equal(await page.evaluate(() => window.heldPuts[1].form.target), -22);
  await page.evaluate(() => window.heldPuts[1].go());
  await until(async () => (await serverState()).settings.target === -22);
  await page.waitForFunction(() => document.getElementById('settings-error').textContent === '');
  assert.equal(await page.evaluate(() => window.heldPuts.length), 2);
  await page.close();
});

test("a cancelled upload removes its own row alone, never another tab's file of the same name and size", async () => {
  const page = await openPage(browser, server.url);
  // This tab's upload never reaches the server: it is held until it is cancelled.
  await page.setRequestInterception(true);
  page.on('request', (r) => (r.method() === 'PUT' && r.url().includes('/api/uploads') ? null : r.continue()));
  const bytes = Buffer.alloc(4000, 'x');
  await page.evaluate((size) => {
    const input = document.getElementById('pick-files');
    const files = new DataTransfer();
    files.items.add(new File([new Uint8Array(size).fill(120)], 'take.wav'));
    input.files = files.files;
    input.dispatchEvent(new Event('change'));
  }, bytes.length);
  await page.waitForFunction(() => document.querySelector('#files .file')?.dataset.state === 'uploading');
  // Another tab's file of the same name and size.
  const other = await call('PUT', `/api/uploads?name=take.wav&size=${bytes.length}`, bytes);
  assert.equal(other.status, 201);
  await page.click('#files .file .remove');
  // The other tab's row shows here, and stays on the server.
  await page.waitForFunction(() => [...document.querySelectorAll('#files .file')]
    .some((row) => row.querySelector('.file-name').textContent === 'take.wav' && row.dataset.state === 'failed'));
  assert.deepEqual((await serverState()).files.map((f) => f.id), [other.body.id]);
  assert.equal((await call('DELETE', `/api/files/${other.body.id}`)).status, 204);
  await page.close();
});

test('the page asks for the list one request at a time, so that an older answer never lands last', async () => {
  const page = await browser.newPage();
  // Once the test says so, every GET of the list is held in the page until the test lets it go.
  await page.evaluateOnNewDocument(() => {
    const send = window.fetch.bind(window);
    window.holdGets = false;
    window.heldGets = [];
    window.fetch = (url, init) => (window.holdGets && (init?.method ?? 'GET') === 'GET' && String(url).endsWith('/api/state')
      ? new Promise((resolve) => window.heldGets.push(() => resolve(send(url, init))))
      : send(url, init));
  });
  await page.goto(server.url, { waitUntil: 'load' });
  await page.waitForSelector('#spec option');
  await page.evaluate(() => { window.holdGets = true; });
  await page.waitForFunction(() => window.heldGets.length === 1); // the page's next look at the list
  // A file added while that answer is out asks for the list again at once.
  const uploaded = page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().includes('/api/uploads'));
  await page.evaluate(() => {
    const input = document.getElementById('pick-files');
    const files = new DataTransfer();
    files.items.add(new File([new Uint8Array(4000).fill(120)], 'asked twice.wav'));
    input.files = files.files;
    input.dispatchEvent(new Event('change'));
  });
  const upload = await (await uploaded).json();
  assert.equal(await page.evaluate(() => window.heldGets.length), 1, 'a second request left before the first came back');
  await page.evaluate(() => window.heldGets[0]());
  await page.waitForFunction(() => window.heldGets.length === 2); // the one asked for meanwhile, after it
  await page.evaluate(() => {
    window.holdGets = false;
    window.heldGets.slice(1).forEach((go) => go());
  });
  assert.equal((await call('DELETE', `/api/files/${upload.id}`)).status, 204);
  await page.close();
});

test('a drop that cannot be read adds nothing and says why on the page', async () => {
  const page = await openPage(browser, server.url);
  await page.evaluate(() => {
    const gone = { isFile: true, name: 'gone.wav', file: (_, fail) => fail(new DOMException('the file is gone', 'NotFoundError')) };
    const drop = new Event('drop', { bubbles: true, cancelable: true });
    Object.defineProperty(drop, 'dataTransfer', { value: { items: [{ webkitGetAsEntry: () => gone }], files: [] } });
    document.dispatchEvent(drop);
  });
  await page.waitForFunction(() => document.getElementById('add-error')?.textContent === 'Nothing was added: the file is gone');
  assert.equal(await page.$$eval('#files .file', (rows) => rows.length), 0);
  assert.deepEqual(page.problems, []);
  await page.close();
});

// SPDX-License-Identifier: AGPL-3.0-or-later
// axe-core on the page in each of its states: empty, a settings error, files in progress and
// refused, and a finished file's results open with its player. No serious or critical
// violation; the lesser ones are printed.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { before, test } from 'node:test';
import { openPage, startBrowser } from './support/browser.mjs';
import { settled } from './support/rows.mjs';
import { screenshot } from './support/screenshots.mjs';
import { startServer } from './support/server.mjs';
import { material } from './support/tools.mjs';

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

let page;

before(async () => {
  const server = await startServer();
  const { browser } = await startBrowser();
  page = await openPage(browser, server.url);
});

// Through the DevTools protocol, which the page's Content-Security-Policy does not govern.
async function violations() {
  await page.evaluate(axeSource);
  const found = await page.evaluate(async () => (await window.axe.run(document,
    { runOnly: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'] })).violations
    .map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')) })));
  for (const v of found.filter((f) => !['serious', 'critical'].includes(f.impact)))
    console.log(`axe, ${v.impact}: ${v.id} on ${v.nodes.join(', ')}`);
  return found.filter((v) => ['serious', 'critical'].includes(v.impact));
}

test('the empty page', async () => {
  assert.deepEqual(await violations(), []);
  await screenshot(page, 'page-empty.png');
});

test('a settings error', async () => {
  await page.focus('#target');
  await page.keyboard.type('-99');
  await page.keyboard.press('Tab');
  await page.waitForFunction(() => document.getElementById('settings-error').textContent !== '');
  assert.equal(await page.$eval('#target', (t) => t.getAttribute('aria-invalid')), 'true');
  assert.deepEqual(await violations(), []);
  await page.focus('#target');
  for (let i = 0; i < 3; ++i)
    await page.keyboard.press('Backspace');
  await page.keyboard.press('Tab');
  await page.waitForFunction(() => document.getElementById('settings-error').textContent === '');
});

test('files uploading, levelling and refused', async () => {
  const input = await page.$('#pick-files');
  await input.uploadFile(material('speech.wav'), material('Gäste – Folge 1.flac'), material('notes.wav'));
  await page.waitForSelector('#files .file[data-state="levelling"], #files .file[data-state="waiting"]');
  assert.deepEqual(await violations(), []);
  await settled(page, 3);
  assert.deepEqual(await violations(), []);
});

test("a finished file's results and player", async () => {
  await page.click('#files .results-toggle');
  await page.waitForSelector('#files .results[data-ready]');
  assert.deepEqual(await violations(), []);
});

test('nothing was refused or thrown on the page, but the settings error asked for', () => {
  assert.deepEqual(page.problems.filter((p) => !/status of 400/.test(p)), []);
});

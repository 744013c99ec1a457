// SPDX-License-Identifier: AGPL-3.0-or-later
// The whole path from the keyboard alone: settings, the file picker, the results, the player,
// the download and the removal, by Tab, Shift+Tab, Enter, Space, arrows and typing; every stop
// on the way shows where the focus is. No mouse event is sent.

import assert from 'node:assert/strict';
import { before, test } from 'node:test';
import { downloaded, openPage, startBrowser } from './support/browser.mjs';
import { settled } from './support/rows.mjs';
import { startServer } from './support/server.mjs';
import { material } from './support/tools.mjs';

let page;
let downloads;

before(async () => {
  const server = await startServer();
  let browser;
  ({ browser, downloads } = await startBrowser());
  page = await openPage(browser, server.url);
});

// The focused control, and whether a focus ring shows on it (on its label, for the file
// inputs, which stay real inputs under their visible labels).
const focused = () => page.evaluate(() => {
  const e = document.activeElement;
  const shown = e.classList.contains('picker') ? document.querySelector(`label[for="${e.id}"]`) : e;
  const style = getComputedStyle(shown);
  return {
    id: e.id,
    className: typeof e.className === 'string' ? e.className : '',
    tag: e.tagName.toLowerCase(),
    type: e.type || '',
    value: e.value ?? '',
    ring: e.matches(':focus-visible') && style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2,
  };
});

// Presses Tab (or Shift+Tab) until `wanted` holds for the focused control, checking that each
// stop on the way shows its focus.
async function tabTo(wanted, { back = false, most = 30 } = {}) {
  for (let i = 0; i < most; ++i) {
    if (back)
      await page.keyboard.down('Shift');
    await page.keyboard.press('Tab');
    if (back)
      await page.keyboard.up('Shift');
    const at = await focused();
    assert.ok(at.ring, `no visible focus on ${JSON.stringify(at)}`);
    if (wanted(at))
      return at;
  }
  throw new Error(`Tab never reached the control (${wanted})`);
}

test('the file input is the first stop, and the settings are set by typing', async () => {
  const first = await tabTo(() => true);
  assert.equal(first.id, 'pick-files');
  await tabTo((at) => at.id === 'spec');
  await page.keyboard.type('str');
  await tabTo((at) => at.id === 'format');
  await page.keyboard.type('fl');
  assert.deepEqual(await page.$eval('#spec', (s) => s.value), 'streaming');
  assert.deepEqual(await page.$eval('#format', (s) => s.value), 'flac');
});

test('Enter on the file input opens the picker; the file uploads and levels', async () => {
  // Asked for first: the browser takes a moment to hand pickers to the test instead of showing them.
  const opened = page.waitForFileChooser();
  await tabTo((at) => at.id === 'pick-files', { back: true });
  await page.keyboard.press('Enter');
  const chooser = await opened;
  assert.equal(chooser.isMultiple(), true);
  await chooser.accept([material('speech.wav')]);
  await settled(page, 1);
  assert.equal(await page.$eval('#files .file', (r) => r.dataset.state), 'done');
  assert.match(await page.$eval('#files .download', (a) => a.textContent), /speech\.flac/);
});

test('the results open with Enter, the player plays with Space and switches with the arrows', async () => {
  await tabTo((at) => at.className.includes('results-toggle'));
  await page.keyboard.press('Enter');
  await page.waitForSelector('#files .results[data-ready]');
  await tabTo((at) => at.className.includes('play'));
  await page.keyboard.press('Space');
  await page.waitForFunction(() => document.querySelector('audio.before').currentTime > 0.3);
  const radio = await tabTo((at) => at.type === 'radio');
  assert.equal(radio.value, 'input');
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction(() => !document.querySelector('audio.after').paused
    && document.querySelector('audio.before').paused);
  await tabTo((at) => at.className.includes('level-match'));
  const volume = () => page.$eval('audio.after', (a) => a.volume);
  assert.ok((await volume()) < 1, 'level-matched at first: the louder after is turned down');
  await page.keyboard.press('Space');
  assert.equal(await volume(), 1);
  await tabTo((at) => at.className.includes('seek'));
  await page.keyboard.press('End');
  const [position, end, playing] = await page.$eval('.seek', (s) => [s.valueAsNumber, Number(s.max),
    document.querySelector('audio.after').currentTime]);
  assert.equal(position, end);
  assert.ok(Math.abs(playing - end) < 0.5, `the after version went to ${playing} s of ${end}`);
});

test('the download link downloads with Enter', async () => {
  await tabTo((at) => at.tag === 'a' && at.className.includes('download'), { back: true });
  await page.keyboard.press('Enter');
  await downloaded(downloads, 'speech.flac');
});

test('Remove with Enter takes the file away and leaves the focus in the list', async () => {
  await tabTo((at) => at.className.includes('remove'));
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelectorAll('#files .file').length === 0);
  assert.equal((await focused()).id, 'files-heading');
});

test('Cancel with Enter stops an upload, and the server keeps no row of it', async () => {
  await page.emulateNetworkConditions({ offline: false, download: -1, upload: 200 * 1024, latency: 0 });
  const opened = page.waitForFileChooser();
  await tabTo((at) => at.id === 'pick-files', { back: true });
  await page.keyboard.press('Enter');
  await (await opened).accept([material('speech.wav')]);
  await page.waitForFunction(() => document.querySelector('#files .file progress')?.value > 0.05);
  await tabTo((at) => at.className.includes('remove'));
  await page.keyboard.press('Enter');
  await page.emulateNetworkConditions(null);
  await page.waitForFunction(() => document.querySelectorAll('#files .file').length === 0);
  // The server lists the cut upload for a moment; the page has it removed there too, and no
  // row of it comes back.
  const listed = () => page.evaluate(async () => (await (await fetch('/api/state', {
    headers: { 'X-Quillon-Token': new URLSearchParams(location.hash.slice(1)).get('token') } })).json()).files);
  for (let waited = 0; (await listed()).length > 0; waited += 250) {
    assert.ok(waited < 30000, `the server still lists ${JSON.stringify(await listed())}`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  // Two of the page's own refreshes after that (the first may have left before the server
  // forgot the upload): whatever they brought back is on the page now.
  for (let refresh = 0; refresh < 2; ++refresh)
    await page.waitForResponse((r) => r.url().endsWith('/api/state') && r.request().method() === 'GET');
  assert.equal(await page.$$eval('#files .file', (list) => list.length), 0);
});

test('nothing was refused or thrown on the page', () => {
  assert.deepEqual(page.problems, []);
});

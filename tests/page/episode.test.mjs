// SPDX-License-Identifier: AGPL-3.0-or-later
// A conversation on the page: two tracks chosen with the file input as one episode, mixed by
// quillon-level --serve; the mix's row, its report and its download against the command line's
// --multitrack on a folder of the same tracks, and its results without a "before".

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { before, test } from 'node:test';
import { downloaded, openPage, startBrowser } from './support/browser.mjs';
import { reportTable, rows, settled } from './support/rows.mjs';
import { startServer } from './support/server.mjs';
import { commandLineReport, material } from './support/tools.mjs';

const folder = 'conversation/quiet-guest'; // make_conversation.py's two-person case
const tracks = ['track-1.wav', 'track-2.wav'];
const episode = 'quiet-guest'; // named as the command line names the folder's mix

let browser;
let downloads;
let page;

before(async () => {
  const server = await startServer();
  ({ browser, downloads } = await startBrowser());
  page = await openPage(browser, server.url);
  await page.click('#as-episode');
  await page.$eval('#episode-name', (box) => { box.value = ''; });
  await page.type('#episode-name', episode);
  await (await page.$('#pick-files')).uploadFile(...tracks.map((t) => material(`${folder}/${t}`)));
  await settled(page, 3);
});

test("the mix has a row of its own, done with its download; the tracks' rows name their episode", async () => {
  const list = await rows(page);
  assert.deepEqual(list.map((r) => [r.name, r.state, r.download]),
    [[episode, 'done', `${episode}.wav`], ...tracks.map((t) => [t, 'done', null])]);
  const belong = await page.$$eval('#files .file', (all) => all.map((r) => r.querySelector('.file-episode'))
    .map((e) => (e.hidden ? '' : e.textContent)));
  assert.deepEqual(belong, ['', `track of ${episode}`, `track of ${episode}`]);
});

test("the report shows the command line's numbers for the mix and each of its tracks", async () => {
  const r = commandLineReport([material(folder)], '--multitrack')[episode];
  assert.equal(r.status, 'done');
  const two = (v) => (v === null ? '' : v.toFixed(2));
  const shown = await reportTable(page);
  assert.deepEqual(Object.keys(shown), [episode], 'a track has no report row of its own');
  assert.deepEqual(shown[episode], [
    r.in.integrated_lufs, r.in.range_lu, r.in.true_peak_dbtp,
    r.out.integrated_lufs, r.out.range_lu, r.out.true_peak_dbtp,
    r.out.max_momentary_lufs, r.out.max_short_term_lufs,
    r.gain_reduction_db.mean, r.gain_reduction_db.max, r.limiter_reduction_db.mean, r.limiter_reduction_db.max,
  ].map(two).concat([(r.gain_db > 0 ? '+' : '') + two(r.gain_db), r.set_by]));
  const notes = await page.$$eval('#report tbody tr.note', (list) => list.map((tr) => tr.textContent.trim()));
  const signed = (v) => (v > 0 ? '+' : '') + two(v);
  assert.deepEqual(notes, r.tracks.map((t) => `${t.file}: in ${two(t.in_lufs)} LUFS, ${signed(t.level_change_db)} dB `
    + `to the common level, lowered ${two(t.idle_lowering_db)} dB while idle`));
});

test("the mix's download is the command line's mix of the same folder, byte for byte", async () => {
  await page.click('#files .download:not([hidden])');
  const served = fs.readFileSync(await downloaded(downloads, `${episode}.wav`));
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-page-cli-'));
  try {
    execFileSync(process.env.QUILLON_LEVEL, ['--multitrack', material(folder), '--out', out], { stdio: 'pipe' });
    assert.ok(served.equals(fs.readFileSync(path.join(out, `${episode}.wav`))));
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
});

test('the results of a mix draw its curves after levelling, and say why there is no "before"', async () => {
  const row = (await page.$$('#files .file'))[0];
  await (await row.$('.results-toggle')).click();
  await page.waitForSelector('#files .results[data-ready]');
  const shown = await row.evaluate((r) => ({
    before: !r.querySelector('.which').hidden || !r.querySelector('.wave-in').hidden,
    note: r.querySelector('.match-note').textContent,
    canvases: r.querySelectorAll('.results figure:not([hidden]) canvas').length,
  }));
  assert.deepEqual(shown, { before: false, canvases: 3, note: shown.note });
  assert.match(shown.note, /no “before”/);
  await (await row.$('.play')).click();
  await page.waitForFunction(() => document.querySelector('audio.after').currentTime > 0.5);
});

test('nothing was refused or thrown on the page', () => {
  assert.deepEqual(page.problems, []);
});

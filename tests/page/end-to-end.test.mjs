// SPDX-License-Identifier: AGPL-3.0-or-later
// The page as a user meets it: three files chosen with the file input (two recordings and one
// that is not audio), levelled by quillon-level --serve to the streaming spec as FLAC; the
// progress, the refusal in words, the report against the command line's, the downloads by
// ffmpeg's meter, the zip, a second tab, the results with the player, and the switch that
// leaves the voices as they are.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { before, test } from 'node:test';
import { downloaded, openPage, startBrowser } from './support/browser.mjs';
import { recordAnnouncements, recordProgress, reportTable, rows, settled } from './support/rows.mjs';
import { screenshot } from './support/screenshots.mjs';
import { startServer } from './support/server.mjs';
import { commandLineReport, ffmpegLoudness, material } from './support/tools.mjs';

const recordings = ['speech.wav', 'Gäste – Folge 1.flac'];
const outputs = ['speech.flac', 'Gäste – Folge 1.flac'];
const target = -14; // the streaming spec's
const ceiling = -1;

let browser;
let downloads;
let page;
let progress;
let announcements;

before(async () => {
  const server = await startServer();
  ({ browser, downloads } = await startBrowser());
  page = await openPage(browser, server.url);
  await page.select('#spec', 'streaming');
  await page.select('#format', 'flac');
  progress = await recordProgress(page);
  announcements = await recordAnnouncements(page);
  const input = await page.$('#pick-files');
  await input.uploadFile(...recordings.map(material), material('notes.wav'));
  await settled(page, 3);
});

test('each file shows its upload and then its levelling, each rising to its end', async () => {
  const seen = await progress();
  for (const name of recordings) {
    const steps = seen[name];
    const phases = steps.map(([state]) => state).filter((s, i, all) => s !== all[i - 1]);
    const order = ['queued', 'uploading', 'waiting', 'levelling', 'done'];
    assert.deepEqual(phases, order.filter((s) => phases.includes(s)), `${name} went ${phases.join(', ')}`);
    for (const phase of ['uploading', 'levelling']) {
      const values = steps.filter(([state]) => state === phase).map(([, v]) => v);
      assert.deepEqual(values, [...values].sort((a, b) => a - b), `${name} ${phase}: ${values.join(' ')}`);
    }
    assert.ok(phases.includes('uploading') && phases.at(-1) === 'done', `${name} went ${phases.join(', ')}`);
    assert.deepEqual(steps.at(-1), ['done', 1]);
  }
});

test('a file the leveller refuses says why on its row, and is announced; the others go on', async () => {
  const list = await rows(page);
  const refused = list.find((r) => r.name === 'notes.wav');
  assert.equal(refused.state, 'failed');
  assert.match(refused.error, /\w+ \w+/, 'the reason in words');
  assert.ok((await announcements()).some((said) => said.includes('notes.wav') && said.includes(refused.error)),
    'the live region said it');
  assert.deepEqual(list.filter((r) => r.state === 'done').map((r) => r.name).sort(), [...recordings].sort());
});

test("the report table shows the command line's numbers for the same files and settings", async () => {
  const expected = commandLineReport(recordings.map(material), '--spec', 'streaming', '--format', 'flac');
  const shown = await reportTable(page);
  const two = (v) => (v === null ? '' : v.toFixed(2));
  for (const name of recordings) {
    const r = expected[name];
    assert.equal(r.status, 'done');
    assert.deepEqual(shown[name], [
      r.in.integrated_lufs, r.in.range_lu, r.in.true_peak_dbtp,
      r.out.integrated_lufs, r.out.range_lu, r.out.true_peak_dbtp,
      r.out.max_momentary_lufs, r.out.max_short_term_lufs,
      r.gain_reduction_db.mean, r.gain_reduction_db.max, r.limiter_reduction_db.mean, r.limiter_reduction_db.max,
    ].map(two).concat([(r.gain_db > 0 ? '+' : '') + two(r.gain_db), r.set_by]), name);
  }
  const refused = (await rows(page)).find((r) => r.name === 'notes.wav');
  assert.deepEqual(shown['notes.wav'], [`failed: ${refused.error}`]);
});

const sha = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

test("each file's download is its levelled FLAC, at the target and under the ceiling by ffmpeg's meter", async () => {
  const links = await page.$$('#files .download:not([hidden])');
  assert.equal(links.length, 2);
  for (const link of links)
    await link.click();
  for (const name of outputs) {
    const file = await downloaded(downloads, name);
    assert.equal(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name', '-of', 'csv=p=0', file],
      { encoding: 'utf8' }).trim(), 'flac');
    const { integrated, truePeak } = ffmpegLoudness(file);
    assert.ok(Math.abs(integrated - target) <= 0.1, `${name}: ${integrated} LUFS`);
    assert.ok(truePeak <= ceiling + 0.2, `${name}: ${truePeak} dBTP`);
  }
});

test('the zip holds every levelled file, byte for byte the single downloads', async () => {
  await page.click('#zip-link');
  const zip = await downloaded(downloads, 'quillon-levelled.zip');
  const unpacked = path.join(downloads, 'unzipped');
  execFileSync('/usr/bin/python3', ['-m', 'zipfile', '-e', zip, unpacked]);
  assert.deepEqual(fs.readdirSync(unpacked).sort(), [...outputs].sort());
  for (const name of outputs)
    assert.equal(sha(path.join(unpacked, name)), sha(path.join(downloads, name)), name);
});

test('a second tab sees the same list', async () => {
  const other = await openPage(browser, page.url());
  await other.waitForFunction(() => document.querySelectorAll('#files .file').length === 3);
  const strip = (list) => list.map(({ name, state, error, download }) => ({ name, state, error, download }));
  assert.deepEqual(strip(await rows(other)), strip(await rows(page)));
  await other.close();
});

test('the results draw the curves on one time axis, and the player switches at the same moment, level-matched', async () => {
  const row = (await page.$$('#files .file'))[0];
  await (await row.$('.results-toggle')).click();
  await page.waitForSelector('#files .results[data-ready]');
  // Every chart painted something on its canvas.
  const inked = await row.$$eval('.results canvas', (canvases) => canvases.map((c) => {
    const pixels = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    return pixels.some((v, i) => i % 4 === 3 && v > 0);
  }));
  assert.deepEqual(inked, [true, true, true, true, true]);
  // The last is the gain that evened the voices, the command line's for the same file and settings.
  const name = await row.$eval('.file-name', (n) => n.textContent);
  const gains = commandLineReport([material(name)], '--spec', 'streaming', '--format', 'flac')[name]
    .voices.gain_each_second_db;
  const said = await row.$eval('.results .voices canvas', (c) => c.getAttribute('aria-label'));
  const [low, high] = /from (-?[\d.]+) to (-?[\d.]+) dB/.exec(said).slice(1).map(Number);
  assert.ok(Math.abs(low - Math.min(...gains)) <= 0.06 && Math.abs(high - Math.max(...gains)) <= 0.06,
    `${said} for ${Math.min(...gains)} to ${Math.max(...gains)}`);
  await screenshot(page, 'page-results.png');

  // Dragging across the loudness chart's second quarter zooms every chart to it: a click in
  // the middle of the waveform after then seeks to the middle of that quarter, not of the file.
  const seconds = await row.$eval('.seek', (s) => Number(s.max));
  const drag = async (selector, from, to) => {
    const over = await row.$(`${selector} .u-over`);
    await over.scrollIntoView();
    const box = await over.boundingBox();
    await page.mouse.move(box.x + box.width * from, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * to, box.y + box.height / 2, { steps: 4 });
    await page.mouse.up();
  };
  await drag('.loudness', 0.25, 0.5);
  await drag('.wave-out', 0.5, 0.5);
  const position = await row.$eval('.seek', (s) => s.valueAsNumber);
  assert.ok(Math.abs(position - seconds * 0.375) < 0.2, `seeked to ${position} s of ${seconds}`);

  await (await row.$('.play')).click();
  await page.waitForFunction((from) => document.querySelector('audio.before').currentTime > from + 0.5, {}, position);
  await (await row.$('.which input[value="output"]')).click();
  const state = await row.evaluate((r) => {
    const before = r.querySelector('audio.before');
    const after = r.querySelector('audio.after');
    return { beforePaused: before.paused, afterPaused: after.paused, gap: after.currentTime - before.currentTime,
      volumes: [before.volume, after.volume] };
  });
  assert.equal(state.beforePaused, true);
  assert.equal(state.afterPaused, false);
  assert.ok(Math.abs(state.gap) < 0.3, `after starts where before stopped (${state.gap} s apart)`);
  // speech.wav: the louder version, after, turned down by the difference of the integrated loudness.
  const figures = (await reportTable(page))['speech.wav'];
  const difference = Number(figures[3]) - Number(figures[0]);
  assert.ok(Math.abs(state.volumes[1] - 10 ** (-difference / 20)) < 1e-9, `${state.volumes}`);
  assert.equal(state.volumes[0], 1);
});

test("a chosen folder's files upload, its hidden files and folders left out", async () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-page-folder-'));
  fs.mkdirSync(path.join(folder, 'season 2', '.trash'), { recursive: true });
  fs.copyFileSync(material('speech.wav'), path.join(folder, 'season 2', 'episode.wav'));
  fs.copyFileSync(material('speech.wav'), path.join(folder, 'season 2', '.trash', 'old take.wav'));
  fs.writeFileSync(path.join(folder, '.DS_Store'), 'a desktop\'s own file');
  await (await page.$('#pick-folder')).uploadFile(folder);
  // Every file the page takes from the folder has its row from the moment the folder is chosen.
  await page.waitForFunction(() => [...document.querySelectorAll('#files .file')]
    .some((r) => r.querySelector('.file-name').textContent === 'episode.wav' && r.dataset.state === 'done'));
  fs.rmSync(folder, { recursive: true, force: true });
  const added = (await rows(page)).slice(3);
  assert.deepEqual(added.map((r) => [r.name, r.state]), [['episode.wav', 'done']]);
});

test('with the switch off, a file is levelled as the command line levels it with --no-even-voices', async () => {
  assert.equal(await page.$eval('#even-voices', (box) => box.checked), true, 'on from the start');
  const sent = () => page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().endsWith('/api/settings'));
  let put = sent();
  await page.click('#even-voices');
  await put;
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-page-plain-'));
  const take = path.join(folder, 'plain.wav');
  fs.copyFileSync(material('speech.wav'), take);
  await (await page.$('#pick-files')).uploadFile(take);
  await page.waitForFunction(() => [...document.querySelectorAll('#files .file')]
    .some((r) => r.querySelector('.file-name').textContent === 'plain.wav' && r.dataset.state === 'done'));
  const rowsNow = await page.$$('#files .file');
  for (const row of rowsNow)
    if (await row.$eval('.file-name', (n) => n.textContent) === 'plain.wav')
      await (await row.$('.download')).click();
  const served = sha(await downloaded(downloads, 'plain.flac'));
  const levelled = (...options) => {
    const out = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-page-cli-'));
    try {
      execFileSync(process.env.QUILLON_LEVEL, [take, '--out', out, '--spec', 'streaming', '--format', 'flac',
        ...options], { stdio: 'pipe' });
      return sha(path.join(out, 'plain.flac'));
    } finally {
      fs.rmSync(out, { recursive: true, force: true });
    }
  };
  assert.equal(served, levelled('--no-even-voices'));
  assert.notEqual(served, levelled(), 'the voices evened would have given other bytes');
  fs.rmSync(folder, { recursive: true, force: true });
  put = sent();
  await page.click('#even-voices');
  await put;
});

test('nothing was refused or thrown on the page (its Content-Security-Policy included)', () => {
  assert.deepEqual(page.problems, []);
});

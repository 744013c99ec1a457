// SPDX-License-Identifier: AGPL-3.0-or-later
// The page paints in under a second, and a long file's results (its curves fetched, four
// charts drawn) open in under a second. ctest levels ten minutes of speech;
// tests/page/measure-speed.sh runs the same test on an hour.

import assert from 'node:assert/strict';
import { before, test } from 'node:test';
import { openPage, startBrowser } from './support/browser.mjs';
import { settled } from './support/rows.mjs';
import { startServer } from './support/server.mjs';
import { material } from './support/tools.mjs';

let browser;
let server;

before(async () => {
  server = await startServer();
  ({ browser } = await startBrowser());
});

const firstPaint = async () => {
  const page = await openPage(browser, server.url);
  const paint = await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0].startTime);
  assert.deepEqual(page.problems, []);
  await page.close();
  return paint;
};

// A fresh browser's first page also waits for the browser's own start (its renderer, its
// fonts); a user's browser is already running, as it is for a second tab here.
test('the page paints in under a second', async () => {
  const cold = await firstPaint();
  const warm = await firstPaint();
  console.log(`first contentful paint: ${warm.toFixed(0)} ms (${cold.toFixed(0)} ms in a browser just started)`);
  assert.ok(warm < 1000, `${warm} ms`);
});

test("a long file's results open in under a second", async () => {
  const page = await openPage(browser, server.url);
  await (await page.$('#pick-files')).uploadFile(material('long.mp3'));
  // Levelling an hour takes a minute on an idle machine and several on a busy one.
  await settled(page, 1, 15 * 60 * 1000);
  const measured = await page.$eval('#files .file', async (row) => {
    // Minutes of polling have filled the browser's list of timed requests.
    performance.clearResourceTimings();
    const start = performance.now();
    row.querySelector('.results-toggle').click();
    // Until the frame after the charts are in: what the user sees.
    await new Promise((resolve) => {
      const check = () => (row.querySelector('.results[data-ready]') ? requestAnimationFrame(resolve) : requestAnimationFrame(check));
      check();
    });
    const took = performance.now() - start;
    const curves = performance.getEntriesByType('resource').find((e) => e.name.includes('/curves'));
    return { took, bytes: curves.encodedBodySize };
  });
  const seconds = await page.$eval('.seek', (s) => Number(s.max));
  console.log(`results of ${(seconds / 60).toFixed(1)} minutes open in ${measured.took.toFixed(0)} ms; `
    + `curves ${(measured.bytes / 1e6).toFixed(2)} MB, ${(measured.bytes / 1e6 * 3600 / seconds).toFixed(2)} MB an hour`);
  assert.ok(measured.took < 1000, `${measured.took} ms`);
  assert.deepEqual(page.problems, []);
});

// SPDX-License-Identifier: AGPL-3.0-or-later
// Debian's Chromium, headless, driven by puppeteer-core; a fresh profile for each test file.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import { atEnd } from './cleanup.mjs';

// The machine's network is closed: without these, Chromium keeps trying Google's hosts.
const quiet = ['--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--mute-audio', '--autoplay-policy=no-user-gesture-required'];

export async function startBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-page-profile-'));
  const args = [...quiet, `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0)
    args.push('--no-sandbox'); // Chromium refuses to start its sandbox as root
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args,
    defaultViewport: { width: 1200, height: 900 },
    // A long file's levelling is waited for in the page, which can take minutes.
    protocolTimeout: 20 * 60 * 1000,
  });
  atEnd(async () => {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  });
  const downloads = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-page-downloads-'));
  atEnd(() => fs.rmSync(downloads, { recursive: true, force: true }));
  const cdp = await browser.target().createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads, eventsEnabled: true });
  return { browser, downloads };
}

// A tab on the page. Any error the page logs, a refused resource (the Content-Security-Policy
// among them) or an uncaught exception is kept, for the test to find none.
export async function openPage(browser, url) {
  const page = await browser.newPage();
  const problems = [];
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  page.on('pageerror', (e) => problems.push(e.message));
  // A download, or media the player stops fetching, ends its request on purpose.
  page.on('requestfailed', (r) => r.failure()?.errorText !== 'net::ERR_ABORTED'
    && problems.push(`${r.url()}: ${r.failure()?.errorText}`));
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForSelector('#spec option');
  page.problems = problems;
  return page;
}

// Waits for a file of that name to finish downloading and returns its path.
export async function downloaded(folder, name, timeout = 60000) {
  const file = path.join(folder, name);
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (fs.existsSync(file) && !fs.existsSync(`${file}.crdownload`))
      return file;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${name} was not downloaded into ${folder}: ${fs.readdirSync(folder).join(', ')}`);
}

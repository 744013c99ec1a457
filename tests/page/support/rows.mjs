// SPDX-License-Identifier: AGPL-3.0-or-later
// What the page shows, read as a user reads it.

// Starts keeping every state and progress value each row shows, in order, by file name.
export async function recordProgress(page) {
  await page.evaluate(() => {
    window.progressSeen = {};
    const note = (row) => {
      const name = row.querySelector('.file-name')?.textContent;
      const bar = row.querySelector('progress');
      if (!name || !bar)
        return;
      (window.progressSeen[name] ||= []).push([row.dataset.state, bar.hasAttribute('value') ? bar.value : null]);
    };
    new MutationObserver((changes) => {
      for (const c of changes)
        for (const row of [c.target.closest?.('.file'), ...[...c.addedNodes].filter((n) => n.matches?.('.file'))])
          if (row)
            note(row);
    }).observe(document.getElementById('files'), { subtree: true, childList: true, attributes: true,
      attributeFilter: ['value', 'data-state'] });
  });
  return () => page.evaluate(() => window.progressSeen);
}

// Each row: its name, state, progress, error, and the download link's name and address.
export const rows = (page) => page.$$eval('#files .file', (list) => list.map((row) => ({
  name: row.querySelector('.file-name').textContent,
  state: row.dataset.state,
  label: row.querySelector('.file-state').textContent,
  progress: row.querySelector('progress').value,
  error: row.querySelector('.file-error').textContent,
  download: row.querySelector('.download').hidden ? null : row.querySelector('.download').getAttribute('download'),
})));

// Until every row has finished one way or another.
export async function settled(page, count, timeout = 120000) {
  await page.waitForFunction((n) => {
    const states = [...document.querySelectorAll('#files .file')].map((r) => r.dataset.state);
    return states.length === n && states.every((s) => ['done', 'failed', 'cancelled'].includes(s));
  }, { timeout, polling: 200 }, count);
}

// The report table's rows: the file's name and the text of each cell after it.
export const reportTable = (page) => page.$$eval('#report tbody tr:not(.note)', (list) => Object.fromEntries(
  list.map((tr) => [tr.querySelector('th').textContent, [...tr.querySelectorAll('td')].map((td) => td.textContent)])));

// Starts keeping what the page's live region says, in order.
export async function recordAnnouncements(page) {
  await page.evaluate(() => {
    window.announced = [];
    const region = document.getElementById('announcer');
    new MutationObserver(() => window.announced.push(region.textContent))
      .observe(region, { childList: true, subtree: true, characterData: true });
  });
  return () => page.evaluate(() => window.announced);
}

// SPDX-License-Identifier: AGPL-3.0-or-later
// The leveller's page: add files, pick the settings, watch them level, compare, download.

import * as api from './api.js';
import { FileList } from './files.js';
import { showReport } from './report.js';
import { SettingsForm } from './settings.js';

const $ = (id) => document.getElementById(id);

const settings = new SettingsForm();
let poll = null;
const files = new FileList(settings, () => schedule(0));

// Twice a second while anything moves, now and then otherwise, so that other tabs' files show.
function schedule(delay) {
  clearTimeout(poll);
  poll = setTimeout(refresh, delay ?? (files.busy ? 500 : 2000));
}

// One refresh at a time: an answer that left first but arrived last would put older rows, and
// a file's progress from before, back on the page. One asked for meanwhile follows at once.
let refreshing = false;
let wanted = false;

async function refresh() {
  if (refreshing) {
    wanted = true;
    return;
  }
  refreshing = true;
  let soon = false;
  try {
    const asked = files.generation;
    const state = await api.getState();
    settings.fill(state);
    $('version').textContent = state.version ? `quillon-level ${state.version}` : '';
    soon = asked !== files.generation;
    if (!soon) {
      files.sync(state.files);
      $('no-files').hidden = files.list.children.length > 0;
      showReport(state.files);
      $('download-all').hidden = !state.files.some((f) => f.state === 'done' && f.output);
    }
    $('offline').hidden = true;
  } catch (e) {
    $('offline').textContent = e.message;
    $('offline').hidden = false;
  }
  refreshing = false;
  soon ||= wanted;
  wanted = false;
  schedule(soon ? 0 : undefined);
}

// Every file under the folders dropped, walked as the browser hands them over.
async function filesOf(entry) {
  if (entry.isFile)
    return [await new Promise((resolve, reject) => entry.file(resolve, reject))];
  const reader = entry.createReader();
  const found = [];
  for (;;) {
    const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    if (batch.length === 0)
      break;
    for (const child of batch.filter((c) => !c.name.startsWith('.')))
      found.push(...(await filesOf(child)));
  }
  return found;
}

// Hidden files and folders (a desktop's .DS_Store, a .git) hold no one's recording.
const visible = (list) => list.filter((f) => !(f.webkitRelativePath || f.name).split('/').some((p) => p.startsWith('.')));

function episodeName() {
  return $('as-episode').checked ? $('episode-name').value.trim() || 'Episode' : null;
}

function addFiles(list) {
  $('add-error').textContent = '';
  files.add(visible(list), episodeName());
  $('no-files').hidden = true;
}

function wireAdding() {
  for (const id of ['pick-files', 'pick-folder']) {
    const input = $(id);
    input.addEventListener('change', () => {
      addFiles([...input.files]);
      input.value = '';
    });
  }
  const zone = $('drop-zone');
  document.addEventListener('dragover', (e) => {
    e.preventDefault();
    zone.classList.add('dragging');
  });
  document.addEventListener('dragleave', (e) => {
    if (e.relatedTarget === null)
      zone.classList.remove('dragging');
  });
  document.addEventListener('drop', async (e) => {
    e.preventDefault();
    zone.classList.remove('dragging');
    // A folder the browser cannot walk, or a file gone before it was read, adds nothing and says why.
    try {
      const entries = [...e.dataTransfer.items].map((item) => item.webkitGetAsEntry?.()).filter(Boolean);
      const dropped = entries.length > 0
        ? (await Promise.all(entries.map(filesOf))).flat()
        : [...e.dataTransfer.files];
      addFiles(dropped);
    } catch (error) {
      $('add-error').textContent = `Nothing was added: ${error.message || error.name || error}`;
    }
  });
  $('as-episode').addEventListener('change', () => {
    $('episode-name-box').hidden = !$('as-episode').checked;
  });
}

if (!api.token) {
  $('no-token').hidden = false;
} else {
  $('zip-link').href = api.zipUrl();
  wireAdding();
  refresh();
}

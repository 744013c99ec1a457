// SPDX-License-Identifier: AGPL-3.0-or-later
// The list of files, a row each, as the server keeps it for every tab, with this tab's uploads
// in it from the moment they are chosen. Rows are updated in place, so focus stays where it is.

import * as api from './api.js';
import { bytes, percent } from './format.js';
import { Results } from './results.js';

const moving = new Set(['uploading', 'waiting', 'levelling']);

function announce(text) {
  const region = document.getElementById('announcer');
  // A fresh node, so that the same words twice are read twice.
  const line = document.createElement('p');
  line.textContent = text;
  region.replaceChildren(line);
}

class Row {
  constructor(name, size, onRemove) {
    this.onRemove = onRemove;
    this.element = document.getElementById('file-row').content.firstElementChild.cloneNode(true);
    this.name = name;
    const q = (c) => this.element.querySelector(c);
    this.parts = {
      name: q('.file-name'), episode: q('.file-episode'), size: q('.file-size'), state: q('.file-state'), progress: q('.file-progress'),
      error: q('.file-error'), toggle: q('.results-toggle'), download: q('.download'), remove: q('.remove'),
      results: q('.results'),
    };
    this.parts.name.textContent = name;
    this.parts.size.textContent = bytes(size);
    this.parts.progress.setAttribute('aria-label', `Progress of ${name}`);
    for (const which of this.element.querySelectorAll('.which-file'))
      which.textContent = name;
    this.parts.remove.addEventListener('click', () => this.onRemove());
    this.parts.toggle.addEventListener('click', () => this.toggleResults());
    this.state = '';
  }

  show({ state, label, progress, error = '' }) {
    const p = this.parts;
    this.element.dataset.state = state;
    p.state.textContent = label;
    if (progress === null)
      p.progress.removeAttribute('value');
    else
      p.progress.value = progress;
    p.progress.setAttribute('aria-valuetext', label);
    p.error.textContent = error;
    const stoppable = state === 'queued' || moving.has(state);
    p.remove.querySelector('.verb').textContent = stoppable ? 'Cancel' : 'Remove';
    this.state = state;
  }

  // An episode's own row counts its tracks; a track names its episode.
  belong(entry, episodeName, trackCount) {
    const p = this.parts;
    if (entry.kind === 'episode')
      p.size.textContent = `episode of ${trackCount} ${trackCount === 1 ? 'track' : 'tracks'}`;
    p.episode.hidden = entry.kind !== 'track';
    if (entry.kind === 'track')
      p.episode.textContent = `track of ${episodeName ?? 'a removed episode'}`;
  }

  // A finished file: its download link and its results.
  finish(entry) {
    const p = this.parts;
    const done = entry.state === 'done';
    p.toggle.hidden = !done || !entry.report;
    p.download.hidden = !done || !entry.output;
    if (done && entry.output && !p.download.getAttribute('href')) {
      p.download.href = api.mediaUrl(entry.id, 'output', true);
      p.download.download = entry.output.name;
      p.download.textContent = `Download ${entry.output.name}`;
    }
    this.entry = entry;
    if (!done && this.results)
      this.toggleResults();
  }

  toggleResults() {
    const p = this.parts;
    const open = !this.results;
    p.toggle.setAttribute('aria-expanded', String(open));
    p.toggle.querySelector('.verb').textContent = open ? 'Hide results' : 'Show results';
    p.results.hidden = !open;
    if (open) {
      this.results = new Results(p.results, this.entry);
      this.results.open();
    } else {
      this.results.close();
      this.results = null;
    }
  }

  dispose() {
    this.results?.close();
    this.element.remove();
  }
}

function serverView(entry) {
  const share = entry.progress ?? 0;
  // An episode gathers its tracks, which are levelled in its mix, never alone.
  if (entry.kind === 'episode' && entry.state === 'uploading')
    return { state: 'waiting', label: 'waiting for its tracks', progress: 0 };
  if (entry.kind === 'track' && entry.state === 'waiting')
    return { state: 'waiting', label: 'uploaded: levelled in its episode', progress: 0 };
  if (entry.kind === 'track' && entry.state === 'done')
    return { state: 'done', label: "done: in its episode's mix", progress: 1 };
  switch (entry.state) {
  case 'uploading':
    return { state: 'uploading', label: `uploading ${percent(share)}`, progress: share };
  case 'waiting':
    return { state: 'waiting', label: 'waiting to be levelled', progress: 0 };
  case 'levelling':
    return { state: 'levelling', label: `levelling${entry.step ? `: ${entry.step}` : ''} ${percent(share)}`, progress: share };
  case 'done':
    return { state: 'done', label: 'done', progress: 1 };
  case 'cancelled':
    return { state: 'cancelled', label: 'cancelled', progress: 0 };
  default:
    return { state: 'failed', label: 'failed', progress: 0, error: entry.error || 'it failed, and the leveller gave no reason' };
  }
}

function stateWords(entry) {
  if (entry.state === 'done')
    return `${entry.name}: levelled`;
  if (entry.state === 'failed')
    return `${entry.name} failed: ${entry.error}`;
  return `${entry.name}: ${serverView(entry).label}`;
}

export class FileList {
  constructor(settings, onChange) {
    this.settings = settings;
    this.onChange = onChange;
    this.list = document.getElementById('files');
    this.rows = new Map(); // server id -> Row
    this.uploads = []; // this tab's uploads not yet answered: { row, file, episode, key, handle }
    // The keys of uploads cancelled while sending, whose rows the server keeps as cut short: the
    // user asked for them to go, so they are removed from the server's list too when they show
    // up there. A row is this tab's by its key alone: another tab may send a file of the same
    // name and size.
    this.cancelled = [];
    this.uploading = false;
    // Counts this tab's own changes to the list, so that a state asked for before one of them
    // is not shown after it.
    this.generation = 0;
  }

  get busy() {
    return this.uploads.length > 0 || [...this.rows.values()].some((r) => moving.has(r.state));
  }

  // Files the user chose or dropped: each gets its row at once and uploads in turn.
  async add(files, episodeName) {
    if (files.length === 0)
      return;
    let episode = null;
    try {
      await this.settings.save();
      if (episodeName !== null) {
        const mix = await api.createEpisode(episodeName);
        episode = mix.id;
        const row = new Row(mix.name, 0, () => this.removeEntry(mix.id, row));
        this.rows.set(mix.id, row);
        this.list.append(row.element);
        this.update(row, mix);
        row.belong(mix, null, files.length);
      }
    } catch (e) {
      announce(`Nothing was added: ${e.message}`);
      document.getElementById('settings-error').textContent = e.message;
      return;
    }
    const batch = files.map((file) => {
      const upload = { file, episode, key: crypto.randomUUID(), handle: null };
      upload.answered = new Promise((resolve) => { upload.settle = resolve; });
      upload.row = new Row(file.name, file.size, () => this.cancelUpload(upload));
      upload.row.show({ state: 'queued', label: 'waiting to upload', progress: 0 });
      this.list.append(upload.row.element);
      return upload;
    });
    this.uploads.push(...batch);
    announce(`${files.length} ${files.length === 1 ? 'file' : 'files'} added`);
    this.onChange();
    this.pump();
    await Promise.all(batch.map((u) => u.answered));
    if (episode === null)
      return;
    if (batch.every((u) => this.rows.has(u.id)))
      api.startEpisode(episode).catch((e) => announce(`The episode could not start: ${e.message}`));
    else
      announce(`The episode ${episodeName} did not start: not every track was uploaded. Remove it, and add its tracks again.`);
  }

  async pump() {
    if (this.uploading)
      return;
    this.uploading = true;
    while (this.uploads.some((u) => !u.handle)) {
      const upload = this.uploads.find((u) => !u.handle);
      await this.send(upload);
    }
    this.uploading = false;
  }

  async send(upload) {
    const { row, file } = upload;
    row.show({ state: 'uploading', label: 'uploading 0%', progress: 0 });
    upload.handle = api.upload(file, upload.episode, upload.key, (share) => {
      if (row.state === 'uploading')
        row.show({ state: 'uploading', label: `uploading ${percent(share)}`, progress: share });
    });
    try {
      const entry = await upload.handle.done;
      upload.id = entry.id;
      this.adopt(upload, entry);
    } catch (e) {
      this.forget(upload);
      if (e.message === 'cancelled') {
        row.dispose();
      } else {
        row.show({ state: 'failed', label: 'not uploaded', progress: 0, error: e.message });
        row.onRemove = () => {
          this.moveFocusFrom(row);
          row.dispose();
        };
        announce(`${file.name} was not uploaded: ${e.message}`);
      }
    }
    upload.settle();
    this.onChange();
  }

  // The server's answer makes a local row the server's row for that id.
  adopt(upload, entry) {
    this.forget(upload);
    ++this.generation;
    const existing = this.rows.get(entry.id);
    if (existing) {
      upload.row.dispose();
      return;
    }
    this.rows.set(entry.id, upload.row);
    upload.row.onRemove = () => this.removeEntry(entry.id, upload.row);
    this.update(upload.row, entry);
  }

  forget(upload) {
    this.uploads = this.uploads.filter((u) => u !== upload);
  }

  cancelUpload(upload) {
    announce(`${upload.file.name}: upload cancelled`);
    this.moveFocusFrom(upload.row);
    if (upload.handle) {
      this.cancelled.push(upload.key);
      upload.handle.abort();
    } else {
      this.forget(upload);
      upload.row.dispose();
      upload.settle();
    }
    this.onChange();
  }

  async removeEntry(id, row) {
    try {
      await api.removeFile(id);
    } catch (e) {
      if (e.status !== 404) {
        row.parts.error.textContent = `Could not remove it: ${e.message}`;
        return;
      }
    }
    ++this.generation;
    announce(`${row.name} removed`);
    this.moveFocusFrom(row);
    this.rows.delete(id);
    row.dispose();
    this.onChange();
  }

  // Keyboard users keep their place: the next row's button, else the list's heading.
  moveFocusFrom(row) {
    if (!row.element.contains(document.activeElement))
      return;
    const next = row.element.nextElementSibling || row.element.previousElementSibling;
    const target = next ? next.querySelector('.remove') : document.getElementById('files-heading');
    target.focus();
  }

  update(row, entry) {
    const before = row.state;
    const view = serverView(entry);
    row.show(view);
    row.finish(entry);
    if (before !== view.state && before !== '' && (view.state === 'done' || view.state === 'failed'))
      announce(stateWords(entry));
  }

  // The server's list, as every tab sees it.
  sync(entries) {
    const seen = new Set();
    for (const entry of entries) {
      seen.add(entry.id);
      let row = this.rows.get(entry.id);
      if (!row) {
        // One of this tab's uploads that the server has not answered yet: its row is here already.
        if (this.uploads.some((u) => u.handle && u.key === entry.upload))
          continue;
        // Whatever state the server shows it in (uploading until it notices the connection is
        // gone, then cut short), it goes; the mark goes once the server has let it go.
        if (this.cancelled.includes(entry.upload)) {
          const forget = () => { this.cancelled = this.cancelled.filter((c) => c !== entry.upload); };
          api.removeFile(entry.id).then(forget, (e) => e.status === 404 && forget());
          continue;
        }
        const created = new Row(entry.name, entry.size, () => this.removeEntry(entry.id, created));
        row = created;
        this.rows.set(entry.id, row);
        this.list.append(row.element);
      }
      this.update(row, entry);
      const episode = entries.find((e) => e.kind === 'episode' && e.id === entry.episode);
      row.belong(entry, episode?.name, entries.filter((e) => e.kind === 'track' && e.episode === entry.id).length);
    }
    for (const [id, row] of this.rows)
      if (!seen.has(id)) {
        this.moveFocusFrom(row);
        row.dispose();
        this.rows.delete(id);
      }
  }
}

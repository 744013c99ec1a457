// SPDX-License-Identifier: AGPL-3.0-or-later
// The command line's report table, a row per file, from the JSON report's record of each:
// the same figures, at the two decimals the JSON report holds.

import { figure, signedFigure } from './format.js';

const columns = [
  (r) => r.in.integrated_lufs, (r) => r.in.range_lu, (r) => r.in.true_peak_dbtp,
  (r) => r.out.integrated_lufs, (r) => r.out.range_lu, (r) => r.out.true_peak_dbtp,
  (r) => r.out.max_momentary_lufs, (r) => r.out.max_short_term_lufs,
  (r) => r.gain_reduction_db.mean, (r) => r.gain_reduction_db.max,
  (r) => r.limiter_reduction_db.mean, (r) => r.limiter_reduction_db.max,
];
const columnCount = columns.length + 3;

function cell(tag, text, className) {
  const c = document.createElement(tag);
  c.textContent = text;
  if (className)
    c.className = className;
  return c;
}

function noteRow(text) {
  const row = document.createElement('tr');
  row.className = 'note';
  row.append(cell('td', ''));
  const note = cell('td', text);
  note.colSpan = columnCount - 1;
  row.append(note);
  return row;
}

function audiobookText(a) {
  return `audiobook: RMS ${figure(a.rms_db)} dB, peak ${figure(a.sample_peak_dbfs)} dBFS, noise floor `
    + `${figure(a.noise_floor_db)} dB: ${a.met ? 'meets' : 'does not meet'} the store's rules`;
}

function rowsOf(report) {
  const row = document.createElement('tr');
  row.append(cell('th', report.file));
  row.firstChild.scope = 'row';
  if (report.status !== 'done') {
    const why = cell('td', `${report.status}: ${report.reason || ''}`);
    why.colSpan = columnCount - 1;
    row.append(why);
    return [row];
  }
  for (const value of columns)
    row.append(cell('td', figure(value(report)), 'number'));
  row.append(cell('td', signedFigure(report.gain_db), 'number'));
  row.append(cell('td', report.set_by));
  const rows = [row];
  for (const note of report.notes ?? [])
    rows.push(noteRow(note));
  if (report.audiobook)
    rows.push(noteRow(audiobookText(report.audiobook)));
  for (const track of report.tracks ?? [])
    rows.push(noteRow(trackText(track)));
  return rows;
}

// An episode's track under its mix's row, as the command line prints it.
function trackText(t) {
  let text = `${t.file}${t.music ? ' (music)' : ''}: in ${figure(t.in_lufs)} LUFS`;
  if (!t.music)
    text += `, ${signedFigure(t.level_change_db)} dB to the common level, lowered ${figure(t.idle_lowering_db)} dB while idle`;
  if (Number.isFinite(t.offset_ms) && t.offset_ms !== 0)
    text += `, started ${figure(Math.abs(t.offset_ms), 1)} ms ${t.offset_ms > 0 ? 'late' : 'early'}`;
  return text + (t.note ? `; ${t.note}` : '');
}

// A failed file's row says why, as the command line's does, from its report or its error.
const reportOf = (f) => f.report || { file: f.name, status: 'failed', reason: f.error };

// Fills the table with the files that are done or failed, in the list's order.
export function showReport(files) {
  // A track's figures are in its episode's rows.
  const reported = files.filter((f) => f.kind !== 'track' && ((f.state === 'done' && f.report) || f.state === 'failed'));
  document.getElementById('report-panel').hidden = reported.length === 0;
  const body = document.querySelector('#report tbody');
  // A file's report is written once, when it is done or has failed.
  const key = reported.map((f) => `${f.id}:${f.state}`).join(' ');
  if (body.dataset.key === key)
    return;
  body.dataset.key = key;
  body.replaceChildren(...reported.flatMap((f) => rowsOf(reportOf(f))));
}

// SPDX-License-Identifier: AGPL-3.0-or-later
// The command line and ffmpeg, the page's two yardsticks.

import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const material = (name) => {
  const folder = process.env.PAGE_MATERIAL;
  if (!folder)
    throw new Error('PAGE_MATERIAL names the folder make-material.sh filled (ctest sets it)');
  return path.join(folder, name);
};

// quillon-level's own JSON report on the same files with the same options, by file name.
export function commandLineReport(files, ...options) {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-page-cli-'));
  try {
    const report = path.join(out, 'report.json');
    execFileSync(process.env.QUILLON_LEVEL, [...files, '--out', out, '--report', report, ...options], { stdio: 'pipe' });
    return Object.fromEntries(JSON.parse(fs.readFileSync(report, 'utf8')).files.map((f) => [f.file, f]));
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
}

// Integrated loudness (LUFS) and true peak (dBTP) by ffmpeg's ebur128 filter.
export function ffmpegLoudness(file) {
  const args = ['-nostats', '-hide_banner', '-i', file, '-filter_complex', '[0:a:0]ebur128=peak=true', '-f', 'null', '-'];
  const run = spawnSync('ffmpeg', args, { encoding: 'utf8' });
  if (run.status !== 0)
    throw new Error(`ffmpeg could not read ${file}: ${run.stderr}`);
  const summary = run.stderr.slice(run.stderr.lastIndexOf('Summary:'));
  return {
    integrated: Number(/I:\s+(-?[\d.]+) LUFS/.exec(summary)[1]),
    truePeak: Number(/Peak:\s+(-?[\d.]+|-inf) dBFS/.exec(summary)[1]),
  };
}

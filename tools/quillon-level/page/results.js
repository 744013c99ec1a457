// SPDX-License-Identifier: AGPL-3.0-or-later
// A finished file's results, opened on its row: the curves from the server and the player.

import { getCurves } from './api.js';
import { buildCharts } from './charts.js';
import { clock, figure } from './format.js';
import { Player } from './player.js';

function describe(entry, curves) {
  const r = entry.report;
  const st = (list) => list.filter(Number.isFinite);
  const range = (list) => (st(list).length ? `${figure(Math.min(...st(list)))} to ${figure(Math.max(...st(list)))} LUFS` : 'silent');
  return {
    waveIn: `Waveform of ${entry.name} before levelling, ${clock(curves.seconds)} long, true peak ${figure(r.in.true_peak_dbtp)} dBTP.`,
    waveOut: `Waveform after levelling, true peak ${figure(r.out.true_peak_dbtp)} dBTP.`,
    loudness: `Short-term loudness once a second: ${curves.peaksIn ? `before ${range(curves.shortTermIn)}, ` : ''}after ${range(curves.shortTermOut)}`
      + (Number.isFinite(curves.target) ? `; the target ${curves.target} LUFS.` : '.'),
    reduction: `Gain reduction once a second: the plug-in's up to ${figure(r.gain_reduction_db.max)} dB, `
      + `the limiter's up to ${figure(r.limiter_reduction_db.max)} dB.`,
    voices: `Gain that evened the voices once a second: from ${figure(Math.min(...(curves.voiceGain ?? [])))} `
      + `to ${figure(Math.max(...(curves.voiceGain ?? [])))} dB.`,
  };
}

export class Results {
  constructor(container, entry) {
    this.container = container;
    this.entry = entry;
  }

  async open() {
    const entry = this.entry;
    this.container.replaceChildren(document.getElementById('results').content.cloneNode(true));
    const status = document.createElement('p');
    status.className = 'loading';
    status.textContent = 'Loading the curves…';
    this.container.append(status);
    let curves;
    try {
      curves = await getCurves(entry.id);
    } catch (e) {
      status.textContent = `The curves could not be loaded: ${e.message}`;
      return;
    }
    status.remove();
    if (this.closed)
      return;
    const r = entry.report;
    const mix = entry.kind === 'episode';
    this.player = new Player(this.container.querySelector('.player'), entry.id, entry.name,
      mix ? null : { input: r.in.integrated_lufs, output: r.out.integrated_lufs }, (t) => this.charts?.setPlayhead(t));
    this.container.querySelector('.seek').max = String(curves.seconds);
    const figures = ['.wave-in', '.wave-out', '.loudness', '.reduction', '.voices']
      .map((c) => this.container.querySelector(c));
    this.charts = buildCharts(figures, curves, `curves-${entry.id}`, (t) => this.player.seekTo(t));
    const words = describe(entry, curves);
    const said = [words.waveOut, words.loudness, words.reduction];
    if (!mix)
      said.unshift(words.waveIn);
    if (curves.voiceGain?.length)
      said.push(words.voices);
    said.forEach((text, i) => {
      const canvas = this.charts.canvases[i];
      canvas.setAttribute('role', 'img');
      canvas.setAttribute('aria-label', text);
    });
    this.charts.setPlayhead(0);
    this.container.dataset.ready = 'true';
  }

  close() {
    this.closed = true;
    this.player?.stop();
    this.charts?.destroy();
    this.container.replaceChildren();
    delete this.container.dataset.ready;
  }
}

// SPDX-License-Identifier: AGPL-3.0-or-later
// One file's curves on one time axis: the waveform before and after, the short-term loudness
// in and out with the target, the plug-in's and the limiter's gain reduction. Everything comes
// reduced from the server; zooming one chart (drag across it; double-click to undo) zooms all.

import uPlot from './uplot.js';
import { clock } from './format.js';

// The byte pairs (lowest, highest) per bucket, -127..127 for -1..1.
function decodePeaks(base64) {
  const text = atob(base64 || '');
  const bytes = new Int8Array(text.length);
  for (let i = 0; i < text.length; ++i)
    bytes[i] = text.charCodeAt(i);
  return bytes;
}

// Draws the waveform into the plot area, one device pixel column at a time, each the lowest and
// highest of the buckets it covers; so an hour costs the same as a minute.
function drawWaveform(u, peaks, perSecond, colour) {
  const buckets = peaks.length >> 1;
  if (buckets === 0)
    return;
  const { left, top, width, height } = u.bbox;
  const { min, max } = u.scales.x;
  const ctx = u.ctx;
  const middle = top + height / 2;
  const half = height / 2 / 127;
  ctx.save();
  ctx.fillStyle = colour;
  const columns = Math.round(width);
  const span = ((max - min) * perSecond) / columns;
  for (let c = 0; c < columns; ++c) {
    const from = Math.floor((min * perSecond) + c * span);
    const to = Math.max(from + 1, Math.floor((min * perSecond) + (c + 1) * span));
    if (to <= 0 || from >= buckets)
      continue;
    let low = 127;
    let high = -127;
    for (let b = Math.max(0, from); b < Math.min(buckets, to); ++b) {
      low = Math.min(low, peaks[2 * b]);
      high = Math.max(high, peaks[2 * b + 1]);
    }
    const y = middle - high * half;
    ctx.fillRect(left + c, y, 1, Math.max(1, (high - low) * half));
  }
  ctx.restore();
}

const colours = () => {
  const style = getComputedStyle(document.documentElement);
  const read = (name) => style.getPropertyValue(name).trim();
  return {
    before: read('--before'), after: read('--after'), target: read('--target'),
    plugin: read('--plugin'), limiter: read('--limiter'), axis: read('--text-muted'), grid: read('--grid'),
  };
};

// X values at the end of each second (short-term loudness) or in its middle (reductions), with
// the series padded with nulls to the longest.
function perSecond(lists, offset) {
  const n = Math.max(0, ...lists.map((l) => l.length));
  const x = Array.from({ length: n }, (_, i) => i + offset);
  return [x, ...lists.map((l) => Array.from({ length: n }, (_, i) => l[i] ?? null))];
}

const noPoints = { show: false };

export function buildCharts(figures, curves, syncKey, onSeek) {
  const c = colours();
  const seconds = curves.seconds;
  const width = Math.max(320, figures[0].clientWidth);
  const axisX = { stroke: c.axis, grid: { stroke: c.grid }, ticks: { stroke: c.grid },
    values: (u, splits) => splits.map(clock) };
  // A fixed y-axis width keeps every plot area over the same stretch of time.
  const axisY = (unit) => ({ stroke: c.axis, grid: { stroke: c.grid }, ticks: { stroke: c.grid }, size: 60,
    values: (u, splits) => splits.map((v) => `${v}${unit}`) });
  const charts = [];
  const common = (height) => ({
    width,
    height,
    // The whole file until zoomed: the data's first and last points stand for 0 and its end.
    // The cursor's sync key carries a zoom (and the cursor) to every chart of the file.
    scales: { x: { time: false, range: (u, lo, hi) => [lo <= u.data[0][0] ? 0 : lo,
      hi >= u.data[0][u.data[0].length - 1] ? seconds : hi] } },
    cursor: { sync: { key: syncKey }, drag: { x: true, y: false } },
    legend: { live: false },
    hooks: {},
  });
  const waveform = (figure, peaksBase64, colour, label) => {
    const peaks = decodePeaks(peaksBase64);
    const opts = common(110);
    opts.legend = { show: false };
    opts.series = [{ label: 'time', value: (u, v) => clock(v) }, { label, stroke: colour }];
    opts.scales.y = { range: [-1, 1] };
    opts.axes = [axisX, { ...axisY(''), splits: () => [-1, 0, 1] }];
    opts.hooks.draw = [(u) => drawWaveform(u, peaks, curves.peaksPerSecond, colour)];
    return new uPlot(opts, [[0, seconds], [null, null]], figure);
  };
  // A mix has no "before": its figure stays empty and hidden.
  figures[0].hidden = !curves.peaksIn;
  if (curves.peaksIn)
    charts.push(waveform(figures[0], curves.peaksIn, c.before, 'before'));
  charts.push(waveform(figures[1], curves.peaksOut, c.after, 'after'));

  const loudness = common(200);
  const [x1, stIn, stOut] = perSecond([curves.shortTermIn, curves.shortTermOut], 1);
  const series = [{ label: 'time', value: (u, v) => clock(v) },
    { label: 'in', stroke: c.before, width: 1.5, points: noPoints },
    { label: 'out', stroke: c.after, width: 1.5, points: noPoints }];
  const loudnessData = [x1, stIn, stOut];
  if (Number.isFinite(curves.target)) {
    series.push({ label: `target ${curves.target}`, stroke: c.target, dash: [6, 4], width: 1, points: noPoints });
    loudnessData.push(x1.map(() => curves.target));
  }
  loudness.series = series;
  loudness.axes = [axisX, axisY('')];
  charts.push(new uPlot(loudness, loudnessData, figures[2]));

  const reduction = common(140);
  reduction.series = [{ label: 'time', value: (u, v) => clock(v) },
    { label: 'plug-in', stroke: c.plugin, width: 1.5, points: noPoints },
    { label: 'limiter', stroke: c.limiter, width: 1.5, points: noPoints }];
  reduction.axes = [axisX, axisY('')];
  reduction.scales.y = { range: (u, lo, hi) => [0, Math.max(3, Math.ceil(hi ?? 0))] };
  charts.push(new uPlot(reduction, perSecond([curves.pluginReduction, curves.limiterReduction], 0.5), figures[3]));

  // A click (not a drag) on any chart seeks the player; a line marks where it plays.
  const playheads = charts.map((u) => {
    const line = document.createElement('div');
    line.className = 'playhead';
    u.over.append(line);
    let downAt = null;
    u.over.addEventListener('mousedown', (e) => { downAt = e.clientX; });
    u.over.addEventListener('click', (e) => {
      if (downAt !== null && Math.abs(e.clientX - downAt) < 3)
        onSeek(u.posToVal(e.offsetX, 'x'));
    });
    return line;
  });

  const resize = new ResizeObserver(() => {
    const w = figures[1].clientWidth;
    if (w > 0)
      for (const u of charts)
        u.setSize({ width: Math.max(320, w), height: u.height });
  });
  resize.observe(figures[1]);

  return {
    canvases: charts.map((u) => u.ctx.canvas),
    setPlayhead(t) {
      charts.forEach((u, i) => {
        const x = u.valToPos(t, 'x');
        playheads[i].hidden = !(x >= 0 && x <= u.over.clientWidth);
        playheads[i].style.transform = `translateX(${x}px)`;
      });
    },
    destroy() {
      resize.disconnect();
      for (const u of charts)
        u.destroy();
    },
  };
}

// SPDX-License-Identifier: AGPL-3.0-or-later
// One file's curves on one time axis: the waveform before and after, the short-term loudness
// in and out with the target, the plug-in's and the limiter's gain reduction, and the gain
// that evened the voices before the plug-in (a file's, where they were evened). Everything comes
// reduced from the server; zooming one chart (drag across it; double-click to undo) zooms all.

import uPlot from './third_party/uplot/uplot.js';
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
    plugin: read('--plugin'), limiter: read('--limiter'), voices: read('--voices'), axis: read('--text-muted'), grid: read('--grid'),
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

// The axes and the options every chart of a file shares: one time axis over the whole file,
// zoomed and followed together through the sync key.
function chartFrame(figures, curves, syncKey) {
  const c = colours();
  const seconds = curves.seconds;
  const width = Math.max(320, figures[0].clientWidth);
  const axisX = { stroke: c.axis, grid: { stroke: c.grid }, ticks: { stroke: c.grid },
    values: (u, splits) => splits.map(clock) };
  // A fixed y-axis width keeps every plot area over the same stretch of time.
  const axisY = (unit) => ({ stroke: c.axis, grid: { stroke: c.grid }, ticks: { stroke: c.grid }, size: 60,
    values: (u, splits) => splits.map((v) => `${v}${unit}`) });
  const options = (height) => ({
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
  return { c, seconds, axisX, axisY, options };
}

const timeSeries = { label: 'time', value: (u, v) => clock(v) };

function waveformChart(frame, figure, curves, peaksBase64, colour, label) {
  const peaks = decodePeaks(peaksBase64);
  const opts = frame.options(110);
  opts.legend = { show: false };
  opts.series = [timeSeries, { label, stroke: colour }];
  opts.scales.y = { range: [-1, 1] };
  opts.axes = [frame.axisX, { ...frame.axisY(''), splits: () => [-1, 0, 1] }];
  opts.hooks.draw = [(u) => drawWaveform(u, peaks, curves.peaksPerSecond, colour)];
  return new uPlot(opts, [[0, frame.seconds], [null, null]], figure);
}

// The short-term loudness in and out, with the target where there is one.
function loudnessChart(frame, figure, curves) {
  const { c } = frame;
  const opts = frame.options(200);
  const [x, shortIn, shortOut] = perSecond([curves.shortTermIn, curves.shortTermOut], 1);
  opts.series = [timeSeries,
    { label: 'in', stroke: c.before, width: 1.5, points: noPoints },
    { label: 'out', stroke: c.after, width: 1.5, points: noPoints }];
  const data = [x, shortIn, shortOut];
  if (Number.isFinite(curves.target)) {
    opts.series.push({ label: `target ${curves.target}`, stroke: c.target, dash: [6, 4], width: 1, points: noPoints });
    data.push(x.map(() => curves.target));
  }
  opts.axes = [frame.axisX, frame.axisY('')];
  return new uPlot(opts, data, figure);
}

// The plug-in's mean and the limiter's largest gain reduction, once a second.
function reductionChart(frame, figure, curves) {
  const { c } = frame;
  const opts = frame.options(140);
  opts.series = [timeSeries,
    { label: 'plug-in', stroke: c.plugin, width: 1.5, points: noPoints },
    { label: 'limiter', stroke: c.limiter, width: 1.5, points: noPoints }];
  opts.axes = [frame.axisX, frame.axisY('')];
  opts.scales.y = { range: (u, lo, hi) => [0, Math.max(3, Math.ceil(hi ?? 0))] };
  return new uPlot(opts, perSecond([curves.pluginReduction, curves.limiterReduction], 0.5), figure);
}

// The gain before the plug-in that evened the voices, its mean each second: up raises, down cuts.
function voicesChart(frame, figure, curves) {
  const { c } = frame;
  const opts = frame.options(140);
  opts.series = [timeSeries, { label: 'voices', stroke: c.voices, width: 1.5, points: noPoints }];
  opts.axes = [frame.axisX, frame.axisY('')];
  opts.scales.y = { range: (u, lo, hi) => [Math.min(-3, Math.floor(lo ?? 0)), Math.max(3, Math.ceil(hi ?? 0))] };
  return new uPlot(opts, perSecond([curves.voiceGain], 0.5), figure);
}

// A click (not a drag) on any chart seeks the player; a line marks where it plays.
function addPlayheads(charts, onSeek) {
  return charts.map((u) => {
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
}

// The charts follow the width of the figure they sit in.
function followWidth(charts, figure) {
  const resize = new ResizeObserver(() => {
    const w = figure.clientWidth;
    if (w > 0)
      for (const u of charts)
        u.setSize({ width: Math.max(320, w), height: u.height });
  });
  resize.observe(figure);
  return resize;
}

export function buildCharts(figures, curves, syncKey, onSeek) {
  const frame = chartFrame(figures, curves, syncKey);
  const charts = [];
  // A mix has no "before": its figure stays empty and hidden.
  figures[0].hidden = !curves.peaksIn;
  if (curves.peaksIn)
    charts.push(waveformChart(frame, figures[0], curves, curves.peaksIn, frame.c.before, 'before'));
  charts.push(waveformChart(frame, figures[1], curves, curves.peaksOut, frame.c.after, 'after'));
  charts.push(loudnessChart(frame, figures[2], curves));
  charts.push(reductionChart(frame, figures[3], curves));
  // Voices left as they were (or a mix): no curve, and its figure hidden.
  figures[4].hidden = !curves.voiceGain?.length;
  if (curves.voiceGain?.length)
    charts.push(voicesChart(frame, figures[4], curves));
  const playheads = addPlayheads(charts, onSeek);
  const resize = followWidth(charts, figures[1]);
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

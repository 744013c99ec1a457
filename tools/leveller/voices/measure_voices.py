#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""Measures how evenly quillon-level and ffmpeg's levellers bring several voices on one track
together, on the recordings that make_voices.py makes (docs/leveller.md's table of voices).

Usage: /usr/bin/python3 tools/leveller/voices/measure_voices.py [--work DIR] [--level PROGRAM]
           [--render PROGRAM] [--tool NAME=ARGS ...] [--reuse] [--no-ffmpeg] [CASE...]

Makes the cases in DIR (default build/voices-measure), runs each tool on each (quillon-level
with its defaults, and ffmpeg's loudnorm at the podcast target, dynaudnorm and speechnorm with
theirs; --tool adds a quillon-level run with more options, e.g. --tool "even=--even-voices"),
and reads every output against its input and the truth of who speaks when, with plain
K-weighted energies (BS.1770's filter) in 10 ms frames:
  - voices apart: the loudest voice's level over its own phrases minus the quietest's;
  - pauses: the level change in the pauses between turns (no breath, cough or music in them,
    50 ms clear of any phrase) beyond the main voice's own change;
  - riding: in 200 ms windows across each phrase (those within 10 dB of the phrase's loudest,
    where the voice and not a pause between its words sets the level),
    the standard deviation of the level change around the phrase's own change;
  - riding beyond the plug-in's own: that riding less the riding of a reference, the plug-in
    alone (quillon-render at the leveller's preset) on the input with each voice brought to
    the main voice's level by the truth's phrases, so that every voice reaches it at speech
    level as an even voice would bring it; and riding apart from it: the standard deviation,
    window by window, of the difference between the two (0 where the gain rides as the plug-in
    alone would);
  - music: the intro's level change beyond the main voice's own change;
  - room: the main voice's level over the pauses' level, in and out;
and the delivered loudness and true peak from ffmpeg's ebur128 (mono read as dual mono).
Prints the tables as Markdown.
"""
import argparse
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "tools" / "leveller" / "conversation"))
sys.path.insert(0, str(ROOT / "tests" / "ardour"))
import make_conversation  # noqa: E402  (the K-weighting's coefficients)
import make_voices  # noqa: E402
import wavio  # noqa: E402

RATE = make_voices.RATE
FRAME = make_voices.FRAME
PLUGIN_PRESET = "Spoken Word"  # the leveller's (tools/leveller/Settings.h)
FFMPEG_FILTERS = {
    "loudnorm": "loudnorm=I=-16:TP=-1:LRA=11",
    "dynaudnorm": "dynaudnorm",
    "speechnorm": "speechnorm",
}


class Truth:
    """A case's phrases and other sounds, and the frames of each kind."""

    def __init__(self, folder, frames):
        self.phrases = [tuple(int(v) for v in line.split("\t")) for line in
                        (folder / "phrases.tsv").read_text().splitlines()]
        self.sounds = [(k, int(a), int(b)) for k, a, b in (line.split("\t") for line in
                                                           (folder / "sounds.tsv").read_text().splitlines())]
        self.voices = 1 + max(v for v, _, _ in self.phrases)
        self.voice_frames = [np.zeros(frames, bool) for _ in range(self.voices)]
        busy = np.zeros(frames, bool)
        for v, first, end in self.phrases:
            self.voice_frames[v][first // FRAME:(end + FRAME - 1) // FRAME] = True
            busy[max(0, first // FRAME - 5):end // FRAME + 5] = True
        self.music = np.zeros(frames, bool)
        for kind, first, end in self.sounds:
            busy[first // FRAME:(end + FRAME - 1) // FRAME] = True
            if kind == "music":
                self.music[first // FRAME:(end + FRAME - 1) // FRAME] = True
        self.pauses = ~busy
        self.intro = np.zeros(frames, bool)
        if self.music.any():
            self.intro[:self.phrases[0][1] // FRAME - 150] = True


def k_weighted(x):
    """x through BS.1770's K-weighting, by its complex response over a transform of the whole
    signal (its memory dies out long before the padding ends)."""
    size = 1 << (len(x) + RATE - 1).bit_length()
    z = np.exp(-1j * 2 * np.pi * np.arange(size // 2 + 1) / size)
    spectrum = np.fft.rfft(x, size)
    for b, a in make_conversation.K_WEIGHTING:
        spectrum *= np.polyval(b[::-1], z) / np.polyval(a[::-1], z)
    return np.fft.irfft(spectrum, size)[: len(x)]


def frame_energies(x):
    y = k_weighted(x)
    frames = (len(y) + FRAME - 1) // FRAME
    y = np.concatenate([y, np.zeros(frames * FRAME - len(y))])
    return np.mean(np.square(y).reshape(frames, FRAME), axis=1) + 1e-20


def level(energies, where):
    """A mono signal's K-weighted level over the frames `where`, in LUFS as dual mono."""
    return -0.691 + 10 * np.log10(2 * float(np.mean(energies[where])))


def mono(path):
    samples, rate = wavio.read(path)
    if rate != RATE:
        sys.exit(f"measure_voices: {path} is at {rate} Hz")
    return samples[:, 0].astype(np.float64)


def lag(reference, x):
    """How many samples x runs late against reference (within a second), from their envelopes."""
    def envelope(s):
        return np.abs(s[: len(s) // 48 * 48]).reshape(-1, 48).mean(axis=1)
    a, b = envelope(reference), envelope(x)
    n = min(len(a), len(b))
    size = 1 << (2 * n).bit_length()
    correlation = np.fft.irfft(np.conj(np.fft.rfft(a[:n], size)) * np.fft.rfft(b[:n], size), size)
    shifts = np.concatenate([np.arange(0, 1000), np.arange(-1000, 0)])
    best = shifts[int(np.argmax(np.concatenate([correlation[:1000], correlation[-1000:]])))]
    return int(best) * 48


def aligned(reference, x):
    shift = lag(reference, x)
    if shift > 0:
        x = x[shift:]
    elif shift < 0:
        x = np.concatenate([np.zeros(-shift), x])
    out = np.zeros(len(reference))
    out[: min(len(x), len(out))] = x[: len(out)]
    return out


def ride(e_in, e_out, truth):
    """In 200 ms windows across every phrase, the level change around that phrase's own change."""
    deviations = []
    for _, first, end in truth.phrases:
        a, b = first // FRAME, end // FRAME
        windows = [(f, f + 20) for f in range(a, b - 19, 20)]
        if not windows:
            continue
        inside = np.array([e_in[f:g].sum() for f, g in windows])
        outside = np.array([e_out[f:g].sum() for f, g in windows])
        loud = inside > inside.max() * 0.1
        own = 10 * np.log10(outside[loud].sum() / inside[loud].sum())
        deviations += list(10 * np.log10(outside[loud] / inside[loud]) - own)
    return np.array(deviations)


def riding(e_in, e_out, truth):
    """The standard deviation of ride: how much the gain moves inside phrases."""
    return float(np.std(ride(e_in, e_out, truth)))


def voices_evened(x, truth):
    """x with each voice's phrases brought to the main voice's level (its K-weighted level over its
    own phrases), the gain moving over 50 ms in the middle of the pause before each phrase."""
    e = frame_energies(x)
    levels = [level(e, truth.voice_frames[v]) for v in range(truth.voices)]
    gain = np.ones(len(x))
    ramp = RATE // 20
    phrases = sorted(truth.phrases, key=lambda p: p[1])
    before, last_end = 1.0, 0
    for v, first, end in phrases:
        g = 10 ** ((levels[0] - levels[v]) / 20)
        middle = max(last_end, (last_end + first) // 2 - ramp // 2)
        gain[last_end:middle] = before
        to = min(middle + ramp, first)
        gain[middle:to] = np.linspace(before, g, to - middle, endpoint=False)
        gain[to:end] = g
        before, last_end = g, end
    gain[last_end:] = before
    return x * gain


def plugin_alone(render_program, source, reference):
    """The plug-in alone, at the leveller's preset, on the voices brought to one level."""
    x = mono(source)
    folder = Path(source).parent
    truth = Truth(folder, (len(x) + FRAME - 1) // FRAME)
    evened = reference.with_name(reference.stem + "-in.wav")
    wavio.write_float(evened, voices_evened(x, truth)[:, None].astype(np.float32), RATE)
    subprocess.run([render_program, str(evened), str(reference), "--preset", PLUGIN_PRESET, "--bits", "32",
                    "--no-progress"], check=True, capture_output=True, text=True)


def ebur128(path):
    """ffmpeg's integrated loudness and true peak of a mono file, as dual mono."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-nostats", "-hide_banner", "-i", str(path), "-af",
                          "ebur128=peak=true:dualmono=true", "-f", "null", "-"], capture_output=True, text=True,
                         check=True).stderr
    summary = out[out.rindex("Summary:"):]
    return (float(re.search(r"I:\s+(-?[\d.]+) LUFS", summary).group(1)),
            float(re.search(r"Peak:\s+(-?[\d.]+|-inf) dBFS", summary).group(1)))


def measure(source, output, truth, reference=None):
    """`reference`: the plug-in alone on the voices evened (plugin_alone), for the riding beyond it."""
    x, y = mono(source), mono(output)
    y = aligned(x, y)
    e_in, e_out = frame_energies(x), frame_energies(y)
    voices_in = [level(e_in, truth.voice_frames[v]) for v in range(truth.voices)]
    voices_out = [level(e_out, truth.voice_frames[v]) for v in range(truth.voices)]
    main_change = voices_out[0] - voices_in[0]
    result = {
        "apart in": max(voices_in) - min(voices_in),
        "apart": max(voices_out) - min(voices_out),
        "riding": riding(e_in, e_out, truth),
        "main change": main_change,
    }
    if reference is not None:
        own = ride(e_in, frame_energies(aligned(x, mono(reference))), truth)
        result["riding beyond"] = result["riding"] - float(np.std(own))
        result["riding apart"] = float(np.std(ride(e_in, e_out, truth) - own))
    if truth.pauses.any():
        pause_in, pause_out = level(e_in, truth.pauses), level(e_out, truth.pauses)
        result["pauses"] = pause_out - pause_in - main_change
        result["room in"] = voices_in[0] - pause_in
        result["room"] = voices_out[0] - pause_out
    if truth.intro.any():
        result["music"] = level(e_out, truth.intro) - level(e_in, truth.intro) - main_change
    result["lufs"], result["peak"] = ebur128(output)
    return result


def run_tools(cases, work, level_program, extra, ffmpeg_filters):
    """Each tool's output of each case: {tool: {case: path}}."""
    inputs = work / "in"
    inputs.mkdir(parents=True, exist_ok=True)
    for case in cases:
        shutil.copyfile(work / "material" / case / "mix.wav", inputs / f"{case}.wav")
    outputs = {}
    quillon_runs = {"quillon-level": []}
    quillon_runs.update(extra)
    for tool, options in quillon_runs.items():
        out = work / tool
        subprocess.run([level_program, *[str(inputs / f"{c}.wav") for c in cases], "--out", str(out), "--force",
                        "--bits", "32", "-j", "1", *options], check=True, capture_output=True, text=True)
        outputs[tool] = {c: out / f"{c}.wav" for c in cases}
    for tool, chain in ffmpeg_filters.items():
        out = work / tool
        out.mkdir(exist_ok=True)
        for c in cases:
            subprocess.run(["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", str(inputs / f"{c}.wav"), "-af", chain,
                            "-ar", str(RATE), "-c:a", "pcm_f32le", str(out / f"{c}.wav")], check=True)
        outputs[tool] = {c: out / f"{c}.wav" for c in cases}
    return outputs


TABLES = [
    ("apart", "Voices apart over their own turns, dB (in → out)", "{:.1f}"),
    ("pauses", "Pauses raised beyond the main voice's own change, dB", "{:+.1f}"),
    ("riding", "Riding inside phrases, dB", "{:.2f}"),
    ("riding beyond", "Riding beyond the plug-in's own on the voices evened by their labels, dB", "{:+.2f}"),
    ("riding apart", "Riding apart from the plug-in's own, window by window, dB", "{:.2f}"),
    ("music", "The music intro's change beyond the main voice's, dB", "{:+.1f}"),
    ("room", "The main voice over the room, dB (in → out)", "{:.1f}"),
    ("lufs", "Delivered loudness, LUFS (ffmpeg's ebur128, dual mono)", "{:.1f}"),
    ("peak", "Delivered true peak, dBTP", "{:.1f}"),
]


def print_tables(results, cases):
    tools = list(results)
    for key, title, form in TABLES:
        rows = [c for c in cases if key in results[tools[0]][c]]
        if not rows:
            continue
        print(f"\n{title}\n\n| case | " + " | ".join(tools) + " |\n|---|" + "---|" * len(tools))
        for c in rows:
            cells = []
            for t in tools:
                value = form.format(results[t][c][key])
                if f"{key} in" in results[t][c]:
                    value = form.format(results[t][c][f"{key} in"]) + " → " + value
                cells.append(value)
            print(f"| {c} | " + " | ".join(cells) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", type=Path, default=ROOT / "build" / "voices-measure")
    parser.add_argument("--level", default=str(ROOT / "build" / "tools" / "quillon-level" / "quillon-level"))
    parser.add_argument("--render", default=str(ROOT / "build" / "tools" / "quillon-render" / "quillon-render"))
    parser.add_argument("--tool", action="append", default=[], metavar="NAME=ARGS",
                        help="a quillon-level run with these options too")
    parser.add_argument("--reuse", action="store_true", help="the cases already made in --work")
    parser.add_argument("--no-ffmpeg", action="store_true", help="quillon-level's runs alone")
    parser.add_argument("cases", nargs="*", default=list(make_voices.CASES))
    args = parser.parse_args()
    for name in args.cases:
        if name not in make_voices.CASES:
            parser.error(f"no case {name} (known: {', '.join(make_voices.CASES)})")
        if not (args.reuse and (args.work / "material" / name / "mix.wav").exists()):
            make_voices.write(args.work / "material" / name, make_voices.CASES[name])
    extra = {}
    for spec in args.tool:
        name, _, options = spec.partition("=")
        extra[name] = options.split()
    outputs = run_tools(args.cases, args.work, args.level, extra, {} if args.no_ffmpeg else FFMPEG_FILTERS)
    references = args.work / "plugin-alone"
    references.mkdir(exist_ok=True)
    for c in args.cases:
        plugin_alone(args.render, args.work / "material" / c / "mix.wav", references / f"{c}.wav")
    results = {}
    for tool, by_case in outputs.items():
        results[tool] = {}
        for c, path in by_case.items():
            folder = args.work / "material" / c
            truth = Truth(folder, (len(mono(folder / "mix.wav")) + FRAME - 1) // FRAME)
            results[tool][c] = measure(folder / "mix.wav", path, truth, references / f"{c}.wav")
    print_tables(results, args.cases)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""Measures each factory preset on its reference material, through quillon-render.

Usage: /usr/bin/python3 tools/presets/measure_presets.py [--render PATH] [--work FOLDER]
                                                        [--check] [--plot PNG]

Makes the reference material (make_material.py) in the work folder, renders each preset that
`quillon-render --list-presets` lists over the material it names, and prints a Markdown table:
the preset's settings, the gain reduction and the output level that quillon-render reports,
and how far apart the sentences (speech) or notes (bass) lie in level before and after.

  --render PATH   quillon-render (default: build/tools/quillon-render/quillon-render)
  --work FOLDER   where the material and the renders go (default: a temporary folder)
  --check         also holds each preset to what its name promises (PROMISES below) and
                  exits 1 when one falls short
  --plot PNG      draws the gain reduction over time of three contrasting presets
"""
import argparse
import json
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

import make_material
import wavio  # make_material has put its folder on the path

WINDOW = 480  # 10 ms, as quillon-render reads the gain reduction
QUIET_DB = -50.0  # windows with quieter input are not read, as in quillon-render

# What each name promises on its material. Every preset must also leave the loudness alone:
# output RMS within LOUDNESS_TOLERANCE_DB of the input's, so that switching a preset in
# changes the dynamics, not the level.
#   mean, max      the gain reduction quillon-render reports, in dB (low, high)
#   spread_ratio   the sentences' or notes' levels spread at most this part of what they did
#   crest_cut      the peaks at least this many dB closer to the RMS level than in the input
#   crest_kept     ... and at most this many: the hits come through
#   wet_mean       the squashed path alone (Mix 100): its mean gain reduction (low, high)
#   range_cut      the level range of the 10 ms windows at least this many dB narrower, yet
#                  wider than that of the squashed path alone
LOUDNESS_TOLERANCE_DB = 1.0
PROMISES = {
    "Vocal Leveller": {"mean": (3.0, 6.0), "spread_ratio": 0.5},
    "Spoken Word": {"mean": (5.0, 9.0), "spread_ratio": 0.5},
    "Steady Bass": {"mean": (3.0, 10.0), "spread_ratio": 0.5},
    "Drum Bus Glue": {"mean": (1.5, 4.0), "crest_kept": 0.5},
    "Gentle Mix Bus": {"mean": (0.5, 2.5), "max": (1.0, 5.0)},
    "Peak Limiter": {"max": (6.0, 12.0), "crest_cut": 2.0},
    "Parallel Squash": {"wet_mean": (10.0, 30.0), "range_cut": 5.0},
}


def db(x):
    return 20.0 * np.log10(max(x, 1e-12))


def presets(render):
    """(name, material, settings text) of each preset, in quillon-render's order."""
    text = subprocess.run([render, "--list-presets"], check=True, capture_output=True, text=True).stdout
    found = re.findall(r"^(\S.*)\n  .*\(tuned on (\w+)\)\n  (.*)$", text, re.MULTILINE)
    if not found:
        sys.exit("measure_presets: quillon-render --list-presets listed no presets")
    return found


def rendered(render, name, material, output, *settings):
    """Renders the material with the preset (and --set settings) and reads quillon-render's summary."""
    command = [render, "--no-progress", "--preset", name, str(material), str(output)]
    for setting in settings:
        command += ["--set", setting]
    text = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    number = r"([-+]?\d+\.\d+)"
    inp = re.search(rf"input\s+peak {number} dBFS, RMS {number} dBFS", text)
    out = re.search(rf"output\s+peak {number} dBFS, RMS {number} dBFS", text)
    reduction = re.search(rf"gain reduction\s+max {number} dB, mean {number} dB.*gain at rest, {number} dB", text)
    if not (inp and out and reduction):
        sys.exit(f"measure_presets: cannot read quillon-render's summary for {name}:\n{text}")
    return {
        "in_peak": float(inp[1]), "in_rms": float(inp[2]),
        "out_peak": float(out[1]), "out_rms": float(out[2]),
        "max": float(reduction[1]), "mean": float(reduction[2]), "rest": float(reduction[3]),
    }


def window_db(samples):
    frames = len(samples) // WINDOW
    power = np.mean(np.square(samples[: frames * WINDOW].astype(np.float64)).reshape(frames, -1), axis=1)
    return 10.0 * np.log10(np.maximum(power, 1e-24))


def over_time(material, output, rest_db):
    """The input's level and the gain reduction in each 10 ms window, as quillon-render reads the
    reduction; NaN where the input is too quiet to read it."""
    level_in, level_out = window_db(wavio.read(material)[0]), window_db(wavio.read(output)[0])
    return level_in, np.where(level_in > QUIET_DB, rest_db - (level_out - level_in), np.nan)


def level_range(path):
    """From the 10th to the 90th percentile of the 10 ms windows' levels, over the windows read."""
    levels = window_db(wavio.read(path)[0])
    levels = levels[levels > QUIET_DB]
    return float(np.percentile(levels, 90) - np.percentile(levels, 10))


def spread(samples, spans):
    """How far the segments' RMS levels lie apart: their standard deviation in dB."""
    return float(np.std([db(np.sqrt(np.mean(np.square(samples[a:b].astype(np.float64))))) for a, b in spans]))


def measure(render, work):
    material = work / "material"
    make_material.make(material)
    segments = json.loads((material / "segments.json").read_text())
    results = []
    for name, kind, settings in presets(render):
        source = material / f"{kind}.wav"
        output = work / f"{kind}-{name.replace(' ', '-').lower()}.wav"
        r = rendered(render, name, source, output)
        r.update(name=name, material=kind, settings=settings, source=source, output=output)
        # What sets the preset apart: Meter only labels the panel, and Power and Master Bypass stay as they are.
        r["short_settings"] = ", ".join(s.replace("Comp/Limit ", "") for s in settings.split(", ")
                                        if not s.startswith(("Meter ", "Power ", "Master Bypass ")))
        r["crest_cut"] = (r["in_peak"] - r["in_rms"]) - (r["out_peak"] - r["out_rms"])
        r["range_in"], r["range_out"] = level_range(source), level_range(output)
        r["level"], r["reduction"] = over_time(source, output, r["rest"])
        if kind in segments:
            r["spread_in"] = spread(wavio.read(source)[0], segments[kind])
            r["spread_out"] = spread(wavio.read(output)[0], segments[kind])
        if "Mix 100" not in settings:
            r["wet_mean"] = rendered(render, name, source, work / "wet.wav", "mix=100")["mean"]
            r["wet_range"] = level_range(work / "wet.wav")
        results.append(r)
    return results


def measured_promise(r):
    """The figures behind the preset's own promise, for the table."""
    promise = PROMISES.get(r["name"], {})
    crest = f"peak to RMS {r['in_peak'] - r['in_rms']:.1f} → {r['out_peak'] - r['out_rms']:.1f} dB"
    if "spread_ratio" in promise:
        segments = "sentences" if r["material"] == "speech" else "notes"
        return f"{segments}' levels spread {r['spread_in']:.1f} → {r['spread_out']:.1f} dB"
    if "crest_kept" in promise:
        return f"{crest}: the hits come through"
    if "crest_cut" in promise:
        return f"{crest}: the peaks pulled in"
    if "range_cut" in promise:
        return (f"10 ms levels' range {r['range_in']:.1f} → {r['range_out']:.1f} dB; the squashed path "
                f"alone: {r['wet_range']:.1f} dB, {r['wet_mean']:.1f} dB mean reduction")
    return f"{r['mean']:.1f} dB on average, {r['max']:.1f} dB at most"


def table(results):
    lines = [
        "| preset | material | settings | gain reduction mean / max | input RMS / peak | output RMS / peak "
        "| what the name promises, measured |",
        "|---|---|---|---|---|---|---|",
    ]
    for r in results:
        lines.append(f"| {r['name']} | {r['material']} | {r['short_settings']} | {r['mean']:.1f} / {r['max']:.1f} dB "
                     f"| {r['in_rms']:.1f} / {r['in_peak']:.1f} dBFS | {r['out_rms']:.1f} / {r['out_peak']:.1f} dBFS "
                     f"| {measured_promise(r)} |")
    return "\n".join(lines)


def shortfalls(r):
    """What the preset promises and does not do, as sentences."""
    promise = PROMISES.get(r["name"])
    if promise is None:
        return ["has no promise to hold it to (add it to PROMISES)"]
    found = []
    for key, label in (("mean", "mean reduction"), ("max", "largest reduction"), ("wet_mean", "squashed path's mean")):
        if key in promise:
            low, high = promise[key]
            if not low <= r[key] <= high:
                found.append(f"{label} {r[key]:.2f} dB, not {low:g} to {high:g} dB")
    if "spread_ratio" in promise and r["spread_out"] > promise["spread_ratio"] * r["spread_in"]:
        found.append(f"levels spread {r['spread_in']:.2f} dB in, {r['spread_out']:.2f} dB out: "
                     f"not down to {promise['spread_ratio']:g} of it")
    if "crest_cut" in promise and r["crest_cut"] < promise["crest_cut"]:
        found.append(f"peaks {r['crest_cut']:.2f} dB closer to the RMS level, not {promise['crest_cut']:g} dB")
    if "crest_kept" in promise and r["crest_cut"] > promise["crest_kept"]:
        found.append(f"peaks {r['crest_cut']:.2f} dB closer to the RMS level: the hits are held back")
    if "range_cut" in promise and not r["range_in"] - r["range_out"] >= promise["range_cut"]:
        found.append(f"level range {r['range_in']:.2f} dB in, {r['range_out']:.2f} dB out: "
                     f"not {promise['range_cut']:g} dB narrower")
    if "range_cut" in promise and not r["range_out"] > r["wet_range"]:
        found.append(f"level range {r['range_out']:.2f} dB, no wider than the squashed path's "
                     f"{r['wet_range']:.2f} dB: the dry hits are not back")
    if abs(r["out_rms"] - r["in_rms"]) > LOUDNESS_TOLERANCE_DB:
        found.append(f"output RMS {r['out_rms']:.2f} dBFS against input {r['in_rms']:.2f} dBFS: "
                     f"more than {LOUDNESS_TOLERANCE_DB:g} dB louder or softer")
    return found


def check(results):
    failed = 0
    for r in results:
        problems = shortfalls(r)
        failed += bool(problems)
        for problem in problems:
            print(f"FAIL {r['name']}: {problem}")
    print(f"{len(results) - failed} passed, {failed} failed")
    return failed == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    root = Path(__file__).resolve().parents[2]
    parser.add_argument("--render", default=str(root / "build/tools/quillon-render/quillon-render"))
    parser.add_argument("--work", type=Path)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--plot", type=Path)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        work = args.work or Path(scratch)
        results = measure(args.render, work)
        print(table(results))
        if args.plot:
            import plot_presets

            plot_presets.draw(results, args.plot)
        return 0 if not args.check or check(results) else 1


if __name__ == "__main__":
    sys.exit(main())

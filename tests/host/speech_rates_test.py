#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""The reference speech with "Spoken Word" at 44.1, 88.2 and 96 kHz, through quillon-render and
each built bundle: the gain reduction in every 10 ms window lies within 0.1 dB of the 48 kHz
render's, the preset sounds the same at every rate.

Usage: speech_rates_test.py --renderer PATH --plugin BUNDLE [--plugin BUNDLE ...]

The speech is make_material.py's (espeak-ng, 48 kHz). ffmpeg's soxr resampler, not the
plug-in's converters, makes it at the other rates. The gain reduction of a window is its input
level less its output level, over both channels, read where the input is above -50 dBFS, as
quillon-render reads it; the windows cover the same 10 ms at every rate. Prints the largest
difference for each rate and bundle. Exit status 0 when every one is within 0.1 dB, 1 when one
is not.
"""
import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "presets"))
import make_material  # noqa: E402  (the reference speech; puts tests/ardour on the path)
import wavio  # noqa: E402
import windows  # noqa: E402

RATES = (44100, 88200, 96000)
PRESET = "Spoken Word"
TOLERANCE_DB = 0.1


def converted(source, rate, folder):
    """The 48 kHz file at `rate`, by ffmpeg's soxr resampler at its highest precision."""
    path = folder / f"speech-{rate}.wav"
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", str(source), "-af",
                    "aresample=resampler=soxr:precision=33", "-ar", str(rate), "-c:a", "pcm_f32le", str(path)],
                   check=True)
    return path


def rendered(renderer, bundle, source, folder):
    path = folder / f"{source.stem}-{Path(bundle).suffix[1:]}.wav"
    subprocess.run([renderer, "--plugin", bundle, "--no-progress", "--preset", PRESET, str(source), str(path)],
                   check=True, capture_output=True)
    return path


def reduction(source, output):
    x, rate = wavio.read(source)
    y, out_rate = wavio.read(output)
    if out_rate != rate or y.shape != x.shape:
        sys.exit(f"speech_rates_test: {output} is not the input's rate and length")
    return windows.reduction_db(x, y, rate)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--renderer", required=True, help="the built quillon-render")
    parser.add_argument("--plugin", action="append", required=True, help="a built Quillon bundle (repeatable)")
    args = parser.parse_args()

    failed = False
    with tempfile.TemporaryDirectory(prefix="quillon-speech-rates-") as folder:
        folder = Path(folder)
        source = folder / "speech-48000.wav"
        wavio.write_float(source, make_material.speech()[0].astype(np.float32), make_material.RATE)
        sources = {rate: converted(source, rate, folder) for rate in RATES}
        for bundle in args.plugin:
            at48k = reduction(source, rendered(args.renderer, bundle, source, folder))
            for rate, speech in sources.items():
                here = reduction(speech, rendered(args.renderer, bundle, speech, folder))
                worst, read = windows.largest_difference(here, at48k)
                ok = worst <= TOLERANCE_DB and read > 0.5 * len(at48k)
                failed |= not ok
                print(f"{'PASS' if ok else 'FAIL'}  {Path(bundle).name} at {rate} Hz: {read} windows read, "
                      f"largest difference from 48 kHz {worst:.4f} dB", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""How much the gain moves on speech, and what the limiting costs in loudness and range.

Usage: /usr/bin/python3 speech_figures.py INPUT.wav NAME=PROCESSED.wav[:GAINS.f64]...

INPUT.wav is the speech as it went in; each PROCESSED.wav the same speech after one treatment,
at the same rate, and GAINS.f64 the gain the limiter reported for every frame (64-bit floats).
A NAME may hold '=' itself; the paths may not.
For each, prints ffmpeg's reading (ebur128, true peak on) of the integrated loudness, the
loudness range and the true peak, and how the gain moves between 100 ms windows: the gain of
a window is the level out against the level in (or, with GAINS, the mean of the reported
gains in dB), read only where the input speaks (a window above -50 dBFS RMS), and the figures
are the changes from each such window to the next: their standard deviation, their 95th
percentile and their largest size, in dB. A treatment that delays its output (ffmpeg's
loudnorm) is first lined up with the input by cross-correlation.
"""
import re
import subprocess
import sys

import numpy as np

WINDOW_SECONDS = 0.1
SPEAKING_DBFS = -50.0


def samples(path):
    """The file as float64 frames by channels, and its rate, decoded by ffmpeg."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                            "stream=sample_rate,channels", "-of", "csv=p=0", path],
                           check=True, capture_output=True, text=True).stdout.split(",")
    rate, channels = int(probe[0]), int(probe[1])
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "f32le", "-"], check=True,
                         capture_output=True).stdout
    return np.frombuffer(raw, dtype="<f4").astype(np.float64).reshape(-1, channels), rate


def ebur128(path):
    """Integrated loudness (LUFS), loudness range (LU) and true peak (dBTP), as ffmpeg reads them."""
    log = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-i", path, "-af", "ebur128=peak=true",
                          "-f", "null", "-"], check=True, capture_output=True, text=True).stderr
    summary = log[log.rindex("Summary:"):]
    return [float(re.search(name + r":\s+(-?[\d.]+|-inf)", summary).group(1))
            for name in (r"\bI", "LRA", "Peak")]


def lag_of(x, y):
    """How many frames y trails x, by cross-correlation of their mono sums."""
    a, b = x.sum(axis=1), y.sum(axis=1)
    n = 1 << int(np.ceil(np.log2(len(a) + len(b))))
    correlation = np.fft.irfft(np.fft.rfft(b, n) * np.conj(np.fft.rfft(a, n)), n)
    lag = int(np.argmax(correlation))
    return lag if lag < n // 2 else lag - n


def window_gains(x, y, rate, gains=None):
    """The gain of each 100 ms window in dB, NaN where the input does not speak."""
    size = int(round(WINDOW_SECONDS * rate))
    count = min(len(x), len(y)) // size
    result = np.full(count, np.nan)
    for w in range(count):
        part = slice(w * size, (w + 1) * size)
        energy_in = np.mean(np.square(x[part]))
        if 10.0 * np.log10(energy_in + 1e-300) < SPEAKING_DBFS:
            continue
        if gains is not None:
            result[w] = np.mean(20.0 * np.log10(gains[part]))
        else:
            result[w] = 10.0 * np.log10(np.mean(np.square(y[part])) / energy_in)
    return result


def movement(gains_db):
    """Standard deviation, 95th percentile and largest size of the changes between speaking windows."""
    changes = np.diff(gains_db)
    changes = changes[np.isfinite(changes)]
    return np.std(changes), np.percentile(np.abs(changes), 95), np.max(np.abs(changes))


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    x, rate = samples(sys.argv[1])
    lufs, lra, peak = ebur128(sys.argv[1])
    print(f"input: {lufs:.1f} LUFS, LRA {lra:.1f} LU, {peak:.1f} dBTP\n")
    print("| treatment | LUFS | LRA | dBTP | lag (frames) | changes between 100 ms windows: std, 95th pct., largest (dB) |")
    print("|---|---|---|---|---|---|")
    for argument in sys.argv[2:]:
        name, _, rest = argument.rpartition("=")
        path, _, gains_path = rest.partition(":")
        y, y_rate = samples(path)
        if y_rate != rate:
            sys.exit(f"{path}: {y_rate} Hz, not the input's {rate} Hz")
        lag = lag_of(x, y)
        y = y[lag:] if lag >= 0 else np.vstack([np.zeros((-lag, y.shape[1])), y])
        gains = np.fromfile(gains_path, dtype="<f8") if gains_path else None
        spread = movement(window_gains(x, y, rate, gains))
        lufs, lra, peak = ebur128(path)
        print(f"| {name} | {lufs:.1f} | {lra:.1f} | {peak:.2f} | {lag} | "
              + ", ".join(f"{value:.2f}" for value in spread) + " |")


if __name__ == "__main__":
    main()

# SPDX-License-Identifier: AGPL-3.0-or-later
"""Gain reduction in 10 ms windows, as quillon-render reads it: the input's level less the
output's, over all channels, where the input is above -50 dBFS. The windows cover the same
10 ms at every sample rate, so renders at different rates compare window by window."""
import numpy as np

QUIET_DB = -50.0


def levels_db(samples, rate):
    """The level (dB) of each whole 10 ms window of [frames, channels]."""
    window = int(rate) // 100
    frames = len(samples) // window
    power = np.mean(np.square(samples[: frames * window].astype(np.float64)).reshape(frames, -1), axis=1)
    return 10.0 * np.log10(np.maximum(power, 1e-30))


def reduction_db(source, output, rate):
    """The gain reduction of each 10 ms window; NaN where the input is below the gate."""
    level_in, level_out = levels_db(source, rate), levels_db(output, rate)
    return np.where(level_in > QUIET_DB, level_in - level_out, np.nan)


def largest_difference(a, b):
    """The largest difference between two windows' reductions where both were read, and how
    many windows that was."""
    n = min(len(a), len(b))
    both = ~np.isnan(a[:n]) & ~np.isnan(b[:n])
    return (float(np.max(np.abs(a[:n][both] - b[:n][both]))) if both.any() else float("nan")), int(both.sum())

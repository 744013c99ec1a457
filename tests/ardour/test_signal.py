# SPDX-License-Identifier: AGPL-3.0-or-later
"""The signal the host tests play: made here, the same on every run."""
import numpy as np


def syllables(rate):
    """Three seconds of stereo speech-like bursts: harmonic tones at 120 to 200 Hz with a 4 ms
    attack, from -20 to -4 dB, the first starting at sample 0. The right channel is 7 %
    higher, so a swapped or shared channel shows."""
    t = np.arange(3 * rate) / rate
    bursts = [(0.0, 0.25, -8, 140), (0.32, 0.18, -14, 180), (0.55, 0.4, -4, 120), (1.1, 0.3, -20, 200),
              (1.5, 0.5, -6, 160), (2.2, 0.6, -10, 130)]
    channels = []
    for shift in (1.0, 1.07):
        y = np.zeros_like(t)
        for start, length, level, f0 in bursts:
            i0, i1 = int(start * rate), int((start + length) * rate)
            tt = t[i0:i1] - start
            envelope = np.minimum(1, tt / 0.004) * np.exp(-3 * tt) * np.minimum(1, (length - tt) / 0.02)
            tone = sum(np.sin(2 * np.pi * f0 * shift * k * tt) / k for k in range(1, 8))
            y[i0:i1] += 10 ** (level / 20) * envelope * tone / 2
        channels.append(y)
    return np.stack(channels, axis=1).astype(np.float32)

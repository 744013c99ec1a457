# SPDX-License-Identifier: AGPL-3.0-or-later
"""Draws the picture of the factory presets in docs/: the gain reduction over time of three
contrasting presets on their reference material, over the material's level.

measure_presets.py --plot PNG calls it with its measurements. Needs Debian's
python3-matplotlib (measure-presets.sh installs it).
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "plots"))
import plot_curves  # noqa: E402  (found through the path above; it sets matplotlib's backend)

plt = plot_curves.plt

# Slow riding on a voice, a couple of dB on drums that lets the hits through, and Limit mode
# pulling a mix's peaks in.
SHOWN = (("Vocal Leveller", "#1f77b4"), ("Drum Bus Glue", "#2ca02c"), ("Peak Limiter", "#d62728"))
WINDOW_SECONDS = 0.01


def draw(results, path):
    """results: measure_presets.py's, each with its "reduction" and input "level" per window."""
    by_name = {r["name"]: r for r in results}
    figure, panels = plt.subplots(len(SHOWN), 1, figsize=(9, 7.2), sharex=True)
    for axes, (name, colour) in zip(panels, SHOWN):
        r = by_name[name]
        reduction = r["reduction"]
        time = np.arange(len(reduction)) * WINDOW_SECONDS
        level = axes.twinx()
        level.fill_between(time, -60, r["level"], color="#e8e8e8", step="mid")
        level.set_ylim(-60, 0)
        level.set_ylabel("input (dBFS)", fontsize=8, color="#888888")
        level.tick_params(labelsize=8, colors="#888888")
        axes.set_zorder(level.get_zorder() + 1)
        axes.patch.set_visible(False)
        axes.plot(time, reduction, color=colour, linewidth=1.3)
        axes.set_ylim(0, max(6.0, np.nanmax(reduction) * 1.1))
        axes.set_ylabel("gain reduction (dB)", fontsize=9)
        axes.set_title(f"{name} on the {r['material']} ({r['short_settings']}): "
                       f"mean {r['mean']:.1f} dB, max {r['max']:.1f} dB", fontsize=9)
        axes.grid(True, color="#e5e5e5")
    panels[-1].set_xlabel("time (s)")
    panels[-1].set_xlim(0, None)
    figure.suptitle("Gain reduction per 10 ms window against the gain at rest, over the input's level (grey)",
                    fontsize=10)
    plot_curves.save(figure, path)


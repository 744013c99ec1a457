#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""Draws one file of a quillon-level JSON report: its short-term loudness before and after, and
the gain reduction of the plug-in and of the limiter, once a second.

Usage: /usr/bin/python3 tools/quillon-level/plot_report.py REPORT.json [FILE] -o PICTURE.png
FILE is the file's name as the report gives it (default: the first file that was levelled).
Needs matplotlib (Debian's python3-matplotlib).
"""
import argparse
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after choosing the file-only backend)


def series(values):
    return [float("nan") if v is None else v for v in values]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("report")
    parser.add_argument("file", nargs="?")
    parser.add_argument("-o", "--output", required=True)
    args = parser.parse_args()

    with open(args.report) as f:
        files = [x for x in json.load(f)["files"] if x["status"] == "done"]
    chosen = [x for x in files if args.file in (None, x["file"])]
    if not chosen:
        sys.exit(f"plot_report: no levelled file {args.file!r} in {args.report}")
    entry = chosen[0]

    before, after = series(entry["short_term_in_lufs"]), series(entry["short_term_out_lufs"])
    reduction = series(entry["gain_reduction_each_second_db"])
    limiting = series(entry.get("limiter_reduction_each_second_db", []))
    seconds = list(range(1, len(before) + 1))
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(9, 5.5), sharex=True, gridspec_kw={"height_ratios": [3, 2]})
    top.plot(seconds, before, color="#8a8a8a", label=f"before: {entry['in']['integrated_lufs']:.1f} LUFS, "
             f"LRA {entry['in']['range_lu']:.1f} LU")
    top.plot(seconds, after, color="#c0392b", label=f"after: {entry['out']['integrated_lufs']:.1f} LUFS, "
             f"LRA {entry['out']['range_lu']:.1f} LU")
    target = entry.get("target")
    if target is not None:
        top.axhline(target, color="#c0392b", linestyle=":", linewidth=1, label="target")
    top.set_ylabel("short-term loudness (LUFS)")
    top.legend(loc="lower right", fontsize=9)
    top.grid(alpha=0.3)
    top.set_title(f"{entry['file']}: levelled, then {entry['gain_db']:+.2f} dB and the limiter "
                  f"(set by the {entry['set_by']})", fontsize=11)
    bottom.bar([s - 0.7 for s in seconds[: len(reduction)]], reduction, width=0.4, color="#2c3e50",
               label="plug-in, mean")
    if limiting:
        bottom.bar([s - 0.3 for s in seconds[: len(limiting)]], limiting, width=0.4, color="#e67e22",
                   label="limiter, largest")
    bottom.legend(loc="lower right", fontsize=9)
    bottom.set_ylabel("gain reduction (dB)")
    bottom.set_xlabel("time (s)")
    bottom.invert_yaxis()
    bottom.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(args.output, dpi=100)
    print(f"wrote {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

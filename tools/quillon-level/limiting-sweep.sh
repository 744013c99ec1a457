#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# How much the true-peak limiter works as the target rises: the reference speech, looped to
# 3 minutes, analysed (--analyze: nothing written) at targets from -16 to -9 LUFS under a -1 dBTP
# ceiling with no cap on the limiting. For each target: the loudness and range out, the
# limiter's largest and mean reduction, and the share of seconds in which it took more than
# 0.5 dB. The figures behind --max-limiting's default (docs/leveller.md).
# Usage: tools/quillon-level/limiting-sweep.sh [BUILD_DIR] (default: build)
set -euo pipefail
# ffmpeg takes keys from its standard input ('q' stops it): whatever a caller's input holds must
# not cut a file short.
exec < /dev/null

root=$(cd "$(dirname "$0")/../.." && pwd)
level=${1:-$root/build}/tools/quillon-level/quillon-level
[ -x "$level" ] || { echo "limiting-sweep: no $level; build first (scripts/build.sh)" >&2; exit 1; }
"$root/scripts/setup.sh" level-bench > /dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$root/tools/presets/make_material.py" "$work/material" > /dev/null
ffmpeg -v error -stream_loop -1 -i "$work/material/speech.wav" -t 180 -c:a pcm_f32le "$work/speech.wav"

printf '%-7s %8s %6s %8s %8s %10s\n' target "LUFS" "LRA" "largest" "mean" "busy secs"
for target in -16 -15 -14 -13 -12 -11 -10 -9; do
    "$level" --no-progress --analyze "$work/speech.wav" --target "$target" --max-limiting 24 \
        --report "$work/report.json" > /dev/null
    /usr/bin/python3 - "$work/report.json" "$target" <<'PY'
import json, sys
f = json.load(open(sys.argv[1]))["files"][0]
seconds = [v for v in f["limiter_reduction_each_second_db"] if v is not None]
busy = sum(v > 0.5 for v in seconds) / max(1, len(seconds))
lim = f["limiter_reduction_db"]
print(f"{sys.argv[2]:>7} {f['out']['integrated_lufs']:8.2f} {f['out']['range_lu']:6.2f} {lim['max'] or 0:8.2f} "
      f"{lim['mean'] or 0:8.2f} {100 * busy:9.0f}%")
PY
done

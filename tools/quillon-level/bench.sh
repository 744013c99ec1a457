#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# quillon-level's throughput on this machine, as a user runs it, on FLAC files made from the
# project's reference speech:
#   - the realtime factor of one job at 48 kHz and at 44.1 kHz (the converters' share);
#   - the speed-up from 1 to 2 jobs on a folder of four files;
#   - the peak memory (maximum resident set) of a 3-hour file against a 3-minute one.
# Each figure is the best of RUNS runs (default 3), with the load average beside it, since
# other work on the machine slows a run down. Usage: bench.sh [BUILD_DIR] (default: build);
# LONG=0 leaves out the 3-hour file (six minutes of the run).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
level=$build/tools/quillon-level/quillon-level
runs=${RUNS:-3}
[ -x "$level" ] || { echo "bench: no $level; build first (scripts/build.sh)" >&2; exit 1; }

# The benchmark's own tools: GNU time for the peak memory, ffmpeg to make the FLAC files,
# espeak-ng for the reference speech.
"$root/scripts/setup.sh" level-bench

work=$(mktemp -d /var/tmp/quillon-level-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/material" "$work/in48" "$work/in44" "$work/folder" "$work/long" "$work/short"
/usr/bin/python3 "$root/tools/presets/make_material.py" "$work/material" > /dev/null
speech=$work/material/speech.wav

# Loops the speech to SECONDS at RATE as 24-bit FLAC.
make_flac() { # seconds rate path
    ffmpeg -v error -y -stream_loop -1 -i "$speech" -t "$1" -ar "$2" -af aresample=resampler=soxr \
        -sample_fmt s32 -c:a flac "$3"
}
make_flac 180 48000 "$work/in48/three-minutes.flac"
make_flac 180 44100 "$work/in44/three-minutes.flac"
for i in 1 2 3 4; do make_flac 60 48000 "$work/folder/part-$i.flac"; done
cp "$work/in48/three-minutes.flac" "$work/short/"
[ "${LONG:-1}" = 0 ] || make_flac 10800 48000 "$work/long/three-hours.flac"

# Wall-clock seconds (and CPU seconds, and peak KB) of one quillon-level run, as "wall cpu kb".
measure() { # output-folder args...
    local out=$1
    shift
    rm -rf "$out"
    /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$level" --no-progress --out "$out" "$@" > /dev/null
    awk '{ printf "%.3f %.3f %d\n", $1, $2 + $3, $4 }' "$work/time.txt"
}

# The best wall time of $runs runs: "wall cpu kb".
best() {
    local best_line="" line
    for _ in $(seq "$runs"); do
        line=$(measure "$@")
        if [ -z "$best_line" ] || awk -v a="$line" -v b="$best_line" 'BEGIN { split(a, x); split(b, y); exit !(x[1] < y[1]) }'; then
            best_line=$line
        fi
    done
    echo "$best_line"
}

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "quillon-level benchmark, $(nproc) cores, commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')"
echo "load average before: $(load)"

report_rate() { # label seconds-of-audio "wall cpu kb"
    read -r wall cpu _ <<< "$3"
    awk -v l="$1" -v a="$2" -v w="$wall" -v c="$cpu" \
        'BEGIN { printf "%-34s %6.1fx realtime (wall %.2f s; CPU %.2f s: %.1fx)\n", l, a / w, w, c, a / c }'
}
report_rate "one job, 48 kHz FLAC in and out" 180 "$(best "$work/out48" "$work/in48" --jobs 1)"
report_rate "one job, 44.1 kHz FLAC in and out" 180 "$(best "$work/out44" "$work/in44" --jobs 1)"

one=$(best "$work/out1" "$work/folder" --jobs 1)
two=$(best "$work/out2" "$work/folder" --jobs 2)
# On a busy machine the wall times say little; the CPU time shows whether two jobs in one
# process slow each other down (equal CPU time: none, and an idle machine gets the full 2x).
read -r wall1 cpu1 _ <<< "$one"
read -r wall2 cpu2 _ <<< "$two"
awk -v a="$wall1" -v b="$wall2" -v c="$cpu1" -v d="$cpu2" \
    'BEGIN { printf "%-34s %6.2fx (4 files of 1 min: %.2f s with 1 job, %.2f s with 2; CPU %.2f s and %.2f s)\n", "speed-up from 1 to 2 jobs", a / b, a, b, c, d }'

if [ "${LONG:-1}" = 0 ]; then
    echo "load average after: $(load)"
    exit 0
fi
short=$(measure "$work/out-short" "$work/short" --jobs 1)
long=$(measure "$work/out-long" "$work/long" --jobs 1)
awk -v s="${short##* }" -v l="${long##* }" \
    'BEGIN { printf "%-34s 3 min: %.1f MB, 3 h: %.1f MB (%+.1f MB)\n", "peak memory (max RSS)", s / 1024, l / 1024, (l - s) / 1024 }'
report_rate "  the 3-hour file itself" 10800 "$long"
echo "load average after: $(load)"

#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# quillon-level's throughput on this machine, as a user runs it, on files made from the
# project's reference speech:
#   - the realtime factor of one job on 48 kHz FLAC, on 44.1 kHz FLAC (the converters' share),
#     and on 44.1 kHz AAC (M4A) and MP3 as podcasts arrive, each written as FLAC; and on the
#     48 kHz FLAC at the streaming spec, where the limiter works and the gain is chased;
#   - the speed-up from 1 to 2 jobs on a folder of four files, beside the machine's own: the
#     same files through two independent ffmpeg processes against one (a yardstick that our
#     changes cannot move; a virtual machine's second core is rarely a whole second core);
#   - the peak memory (maximum resident set) of a 3-hour file against a 3-minute one;
#   - a one-hour, two-person conversation (one track per person, tools/leveller/conversation/
#     make_conversation.py's quiet-guest case looped to an hour) mixed with --multitrack on
#     every core: its realtime factor, against the 60x that an hour in a minute is.
# Each figure is the best of RUNS runs (default 3), with the load average beside it, since
# other work on the machine slows a run down. The one-job figures are measured in rounds that
# alternate with ffmpeg's own FLAC-to-FLAC rate on the same 3 minutes, as a measure of how fast
# the machine is at the time.
# Usage: bench.sh [BUILD_DIR] (default: build); LONG=0 leaves out the 3-hour file and the
# hour-long conversation (eight minutes of the run); BEFORE=OTHER_BUILD_DIR also measures that build's quillon-level (an earlier
# commit's) in the one-job rounds, in turn with this one, so that both meet the same load.
set -euo pipefail
# ffmpeg takes keys from its standard input ('q' stops it): whatever a caller's input holds must
# not cut a file short.
exec < /dev/null

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
level=$build/tools/quillon-level/quillon-level
runs=${RUNS:-3}
[ -x "$level" ] || { echo "bench: no $level; build first (scripts/build.sh)" >&2; exit 1; }
before=${BEFORE:+$BEFORE/tools/quillon-level/quillon-level}
[ -z "$before" ] || [ -x "$before" ] || { echo "bench: no $before" >&2; exit 1; }

# The benchmark's own tools: GNU time for the peak memory, ffmpeg to make the FLAC files,
# espeak-ng for the reference speech.
"$root/scripts/setup.sh" level-bench

work=$(mktemp -d /var/tmp/quillon-level-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/material" "$work/in48" "$work/in44" "$work/aac44" "$work/mp344" "$work/folder" "$work/long" \
    "$work/short"
/usr/bin/python3 "$root/tools/presets/make_material.py" "$work/material" > /dev/null
speech=$work/material/speech.wav

# Loops the speech to SECONDS at RATE as 24-bit FLAC.
make_flac() { # seconds rate path
    ffmpeg -v error -y -stream_loop -1 -i "$speech" -t "$1" -ar "$2" -af aresample=resampler=soxr \
        -sample_fmt s32 -c:a flac "$3"
}
make_flac 180 48000 "$work/in48/three-minutes.flac"
make_flac 180 44100 "$work/in44/three-minutes.flac"
# The same 3 minutes as a phone or a remote-recording service delivers them: 44.1 kHz AAC in
# M4A, and MP3, at 128 kbps.
ffmpeg -v error -y -i "$work/in44/three-minutes.flac" -c:a aac -b:a 128k "$work/aac44/three-minutes.m4a"
ffmpeg -v error -y -i "$work/in44/three-minutes.flac" -c:a libmp3lame -b:a 128k "$work/mp344/three-minutes.mp3"
for i in 1 2 3 4; do make_flac 60 48000 "$work/folder/part-$i.flac"; done
cp "$work/in48/three-minutes.flac" "$work/short/"
[ "${LONG:-1}" = 0 ] || make_flac 10800 48000 "$work/long/three-hours.flac"

# Wall-clock seconds (and CPU seconds, and peak KB) of one quillon-level run, as "wall cpu kb".
measure() { # output-folder args...
    measure_program "$level" "$@"
}
measure_program() { # program output-folder args...
    local program=$1 out=$2
    shift 2
    rm -rf "$out"
    /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$program" --no-progress --out "$out" "$@" > /dev/null
    awk '{ printf "%.3f %.3f %d\n", $1, $2 + $3, $4 }' "$work/time.txt"
}

# The best of $runs runs of a measuring command whose output starts with the wall time.
best() { # command args...
    local best_line="" line
    for _ in $(seq "$runs"); do
        line=$("$@")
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
# The yardstick: ffmpeg decoding FLAC and encoding it again as FLAC at its slowest setting
# (about as long per file as quillon-level takes), on one thread, the output thrown away.
# Prints wall-clock seconds.
yardstick() { # files...
    local start f
    start=$(date +%s.%N)
    for f in "$@"; do ffmpeg -v error -threads 1 -i "$f" -c:a flac -compression_level 12 -threads 1 -f null - < /dev/null; done
    seconds_since "$start"
}
seconds_since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f\n", b - a }'; }

# Rounds of the one-job measurements and the yardstick, taken in turn; the best of each.
declare -A best_wall=() best_line=()
cases=(in48 in44 aac44 mp344)
keep_best() { # key line
    local wall=${2%% *}
    if [ -z "${best_wall[$1]:-}" ] || awk -v a="$wall" -v b="${best_wall[$1]}" 'BEGIN { exit !(a < b) }'; then
        best_wall[$1]=$wall best_line[$1]=$2
    fi
}
for _ in $(seq "$runs"); do
    for c in "${cases[@]}"; do
        keep_best "$c" "$(measure "$work/out-$c" "$work/$c" --jobs 1)"
        [ -z "$before" ] || keep_best "before-$c" "$(measure_program "$before" "$work/out-$c" "$work/$c" --jobs 1)"
    done
    keep_best streaming "$(measure "$work/out-streaming" "$work/in48" --jobs 1 --spec streaming)"
    keep_best yard "$(yardstick "$work/in48/three-minutes.flac")"
done
report_rate "one job, 48 kHz FLAC in and out" 180 "${best_line[in48]}"
report_rate "one job, 44.1 kHz FLAC in and out" 180 "${best_line[in44]}"
report_rate "one job, 44.1 kHz AAC in, FLAC out" 180 "${best_line[aac44]}"
report_rate "one job, 44.1 kHz MP3 in, FLAC out" 180 "${best_line[mp344]}"
report_rate "one job, 48 kHz FLAC, -14 LUFS" 180 "${best_line[streaming]}"
echo "  (the limiter working and the gain chased through it; the first line, the same file at -16 LUFS, needs neither)"
if [ -n "$before" ]; then
    echo "  the same by $before:"
    report_rate "  48 kHz FLAC in and out" 180 "${best_line[before-in48]}"
    report_rate "  44.1 kHz FLAC in and out" 180 "${best_line[before-in44]}"
    report_rate "  44.1 kHz AAC in, FLAC out" 180 "${best_line[before-aac44]}"
    report_rate "  44.1 kHz MP3 in, FLAC out" 180 "${best_line[before-mp344]}"
fi
awk -v t="${best_wall[yard]}" \
    'BEGIN { printf "%-34s %6.1fx realtime (wall %.2f s)\n", "  yardstick: ffmpeg FLAC to FLAC", 180 / t, t }'

# Rounds of four measurements taken in turn, so that the machine's changing speed falls on
# them alike: 1 job, 2 jobs, then the yardstick's one process and two.
parts=("$work"/folder/*.flac)
ours=() machine=() walls1=() walls2=() alones=() togethers=()
for round in $(seq "$runs"); do
    read -r wall1 _ <<< "$(measure "$work/out1" "$work/folder" --jobs 1)"
    read -r wall2 _ <<< "$(measure "$work/out2" "$work/folder" --jobs 2)"
    alone=$(yardstick "${parts[@]}")
    together_start=$(date +%s.%N)
    yardstick "${parts[0]}" "${parts[1]}" > /dev/null &
    yardstick "${parts[2]}" "${parts[3]}" > /dev/null
    wait
    together=$(seconds_since "$together_start")
    walls1+=("$wall1") walls2+=("$wall2") alones+=("$alone") togethers+=("$together")
    ours+=("$(awk -v a="$wall1" -v b="$wall2" 'BEGIN { printf "%.3f", a / b }')")
    machine+=("$(awk -v a="$alone" -v b="$together" 'BEGIN { printf "%.3f", a / b }')")
    awk -v r="$round" -v a="$wall1" -v b="$wall2" -v c="$alone" -v d="$together" \
        'BEGIN { printf "  round %d: quillon-level %.2f s with 1 job, %.2f s with 2 (%.2fx); ffmpeg %.2f s in one process, %.2f s in two (%.2fx)\n", r, a, b, a / b, c, d, c / d }'
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
lowest() { printf '%s\n' "$@" | sort -g | head -n 1; }
awk -v a="$(lowest "${walls1[@]}")" -v b="$(lowest "${walls2[@]}")" -v c="$(lowest "${alones[@]}")" \
    -v d="$(lowest "${togethers[@]}")" -v o="$(median "${ours[@]}")" -v m="$(median "${machine[@]}")" \
    'BEGIN { printf "%-34s %6.2fx (best against best: %.2f s and %.2f s); the yardstick %.2fx (%.2f s and %.2f s)\n", "speed-up from 1 to 2 jobs", a / b, a, b, c / d, c, d
             printf "%-34s %6.2fx; the yardstick %.2fx\n", "  median of the rounds", o, m }'

if [ "${LONG:-1}" = 0 ]; then
    echo "load average after: $(load)"
    exit 0
fi
/usr/bin/python3 "$root/tools/leveller/conversation/make_conversation.py" "$work/conversation" quiet-guest > /dev/null
mkdir -p "$work/episode/hour"
for track in "$work"/conversation/quiet-guest/track-*.wav; do
    ffmpeg -v error -y -stream_loop -1 -i "$track" -t 3600 -c:a pcm_s24le "$work/episode/hour/$(basename "$track")"
done
episode=$(best measure "$work/out-episode" --multitrack "$work/episode/hour")
report_rate "an hour's conversation, 2 tracks" 3600 "$episode"
echo "  (an hour in a minute is 60x realtime)"
short=$(measure "$work/out-short" "$work/short" --jobs 1)
long=$(measure "$work/out-long" "$work/long" --jobs 1)
awk -v s="${short##* }" -v l="${long##* }" \
    'BEGIN { printf "%-34s 3 min: %.1f MB, 3 h: %.1f MB (%+.1f MB)\n", "peak memory (max RSS)", s / 1024, l / 1024, (l - s) / 1024 }'
report_rate "  the 3-hour file itself" 10800 "$long"
echo "load average after: $(load)"

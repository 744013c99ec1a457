#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# The true-peak limiter's figures on docs/measurements.md, measured on this machine:
#   - THD+N of sines 3 dB over the ceiling, at the shipped settings and others;
#   - the reference speech brought to -14 LUFS and limited at -1 dBTP, at the shipped settings
#     and at other releases, beside ffmpeg's loudnorm in its dynamic mode (I=-14:TP=-1) on the
#     same speech: loudness, loudness range and true peak as ffmpeg's ebur128 reads them, and
#     how much the gain moves between 100 ms windows (speech_figures.py);
#   - the limiter's speed against the true-peak meter alone.
# Usage: measure-limiter.sh [BUILD_DIR] (default: build, configured by scripts/build.sh)
set -euo pipefail
# ffmpeg takes keys from its standard input ('q' stops it): whatever a caller's input holds must
# not cut a file short.
exec < /dev/null

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
here=$root/tools/limiter-bench
bench=$build/tools/limiter-bench/quillon-limiter-bench

# ffmpeg, numpy and espeak-ng (the reference speech).
"$root/scripts/setup.sh" level-bench
cmake --build "$build" -j2 --target quillon-limiter-bench > /dev/null

work=$(mktemp -d /var/tmp/quillon-limiter.XXXXXX)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$root/tools/presets/make_material.py" "$work" > /dev/null
speech=$work/speech.wav

echo "quillon-limiter-bench, commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?'), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
"$bench" distortion
echo
echo "The reference speech brought to -14 LUFS, limited at -1 dBTP:"
treatments=()
for release in 0.05 0.1 0.15 0.3; do
    out=$work/limited-$release.wav
    "$bench" limit "$speech" "$out" --lufs -14 --release "$release" --gains "$work/gains-$release.f64" \
        --levelled "$work/levelled.wav" > /dev/null
    treatments+=("limiter, release ${release} s=$out")
    [ "$release" != 0.15 ] || treatments+=("the same, its reported gains=$out:$work/gains-$release.f64")
done
ffmpeg -v error -y -i "$speech" -af loudnorm=I=-14:TP=-1 -ar 48000 -c:a pcm_f32le "$work/loudnorm.wav"
treatments+=("ffmpeg loudnorm I=-14:TP=-1=$work/loudnorm.wav")
/usr/bin/python3 "$here/speech_figures.py" "$work/levelled.wav" "${treatments[@]}"
echo
"$bench" speed "$speech"

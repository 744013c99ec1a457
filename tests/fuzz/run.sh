#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# Builds the fuzz targets (clang, libFuzzer, ASan, UBSan) and runs each in turn: the saved-state
# fuzzer, then the media fuzzer. Each replays its seeds and regression cases once, then fuzzes
# for a bounded time. Exits non-zero on any crash, sanitizer report, broken invariant, timeout or
# memory blow-up; what the media fuzzer found is left in build-fuzz/run/media/artifacts/, to be
# added to tests/fuzz/media-regressions/ once mended.
# Usage: tests/fuzz/run.sh [seconds]        (default 60, for each fuzzer)
# The targets build with the fuzz preset into build-fuzz/.
set -euo pipefail

if [[ "${1:-}" == "-h" || "${1:-}" == "--help" ]]; then
    awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
    exit 0
fi
seconds=${1:-60}
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "run.sh: seconds must be a whole number, not '$seconds'" >&2; exit 2; }

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build-fuzz

cd "$root"
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz -j"$(nproc)"

work="$build/run"
rm -rf "$work"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

# fuzz NAME MAX_LEN TIMEOUT [libFuzzer options]: replays $work/NAME/seeds and regressions, then
# fuzzes from them.
fuzz() {
    local name=$1 max_len=$2 timeout=$3
    shift 3
    local fuzzer="$build/tests/fuzz/quillon_${name}_fuzzer" dir="$work/$name"
    local limits=(-rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout="$timeout" -artifact_prefix="$dir/artifacts/")
    mkdir -p "$dir/corpus" "$dir/artifacts"
    echo "== $name fuzzer: replaying $(find "$dir/seeds" "$dir/regressions" -type f | wc -l) inputs"
    find "$dir/regressions" "$dir/seeds" -type f -print0 | xargs -0 "$fuzzer" "${limits[@]}"
    echo "== $name fuzzer: fuzzing for ${seconds} s"
    "$fuzzer" "${limits[@]}" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 "$@" \
        "$dir/corpus" "$dir/seeds"
}

mkdir -p "$work/state/seeds" "$work/state/regressions"
python3 "$here/seeds.py" "$work/state/seeds" "$work/state/regressions"
fuzz state 4096 30 -dict="$here/state.dict"

mkdir -p "$work/media/seeds" "$work/media/regressions"
python3 "$here/media_seeds.py" "$work/media/seeds"
if [ -d "$here/media-regressions" ]; then
    cp "$here/media-regressions/"* "$work/media/regressions/"
fi
fuzz media 32768 60 -dict="$here/media.dict"

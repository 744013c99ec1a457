#!/usr/bin/env bash
# Runs a third-party conformance checker on a built bundle: run.sh NAME ARGS...
# NAME is looked for in $QUILLON_CHECKERS_DIR, then in ../shared/tools beside the project, then
# on PATH. A machine without it skips the check (exit 77, which ctest reports as skipped);
# under CI=true a missing checker is an error. pluginval needs a display: it runs under
# xvfb-run. The validator's report must also say "0 tests failed".
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
name="$1"
shift

checker=""
for dir in "${QUILLON_CHECKERS_DIR:-}" "$root/../shared/tools"; do
    if [ -n "$dir" ] && [ -x "$dir/$name" ]; then
        checker="$dir/$name"
        break
    fi
done
[ -n "$checker" ] || checker=$(command -v "$name" || true)

if [ -z "$checker" ]; then
    if [ "${CI:-}" = true ]; then
        echo "error: the checker $name is missing (looked in \$QUILLON_CHECKERS_DIR, ../shared/tools and PATH)" >&2
        exit 1
    fi
    echo "skipped: the checker $name is not on this machine (see the README's conformance section)"
    exit 77
fi

case "$name" in
    pluginval)
        command -v xvfb-run >/dev/null || { echo "error: xvfb-run is missing: run scripts/setup.sh" >&2; exit 1; }
        exec xvfb-run -a "$checker" "$@" ;;
    vst3-validator)
        report=$("$checker" "$@" 2>&1)
        status=$?
        printf '%s\n' "$report"
        grep -q "tests passed, 0 tests failed" <<<"$report" || exit 1
        exit "$status" ;;
    *)
        exec "$checker" "$@" ;;
esac

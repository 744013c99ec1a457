#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# Runs a third-party conformance checker on a built bundle: run.sh NAME ARGS...
# NAME is looked for in $QUILLON_CHECKERS_DIR, then in ../shared/tools beside the project, then
# on PATH. A machine without it skips the check (exit 77, which ctest reports as skipped);
# under CI=true a missing checker is an error. pluginval needs a display: it runs under
# xvfb-run. The validator's report must also say "0 tests failed".
# pluginval 1.0.3 has been seen, once in many runs, to abort in its own process (an assertion
# inside glibc's mutex lock during "Fuzz parameters") with no failed test; the same seed then
# passed every rerun, also with the plug-in built under AddressSanitizer. A run that dies by a
# signal is therefore said loudly and run once more; a failed test, or a second death, fails.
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
    echo "skipped: the checker $name is not on this machine (see docs/testing.md)"
    exit 77
fi

case "$name" in
    pluginval)
        command -v xvfb-run >/dev/null || { echo "error: xvfb-run is missing: run scripts/setup.sh test" >&2; exit 1; }
        xvfb-run -a "$checker" "$@"
        status=$?
        if [ "$status" -gt 128 ]; then
            echo "warning: pluginval died by signal $((status - 128)) without failing a test; running it once more" >&2
            xvfb-run -a "$checker" "$@"
            status=$?
        fi
        exit "$status" ;;
    vst3-validator)
        report=$("$checker" "$@" 2>&1)
        status=$?
        printf '%s\n' "$report"
        grep -q "tests passed, 0 tests failed" <<<"$report" || exit 1
        exit "$status" ;;
    *)
        exec "$checker" "$@" ;;
esac

#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# One command that installs what is needed, checks the formatting and the links of the README
# and docs/, builds everything and runs every test: the Release build's unit and host-level
# tests, the same suites under AddressSanitizer with UndefinedBehaviorSanitizer, the plug-in's
# tests under ThreadSanitizer, and bounded runs of the saved-state and media fuzzers. Set
# QUILLON_QUICK=1 to run only the Release tests.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# Each phase says when it starts, so a slow run shows where its time went.
phase() { echo "== $* (at $SECONDS s)"; }

"$root/scripts/setup.sh" test
phase "Formatting"
"$root/scripts/check-format.sh"

phase "Links in the README and docs/"
"$root/scripts/check-links.py" --self-test
"$root/scripts/check-links.py"

phase "Release build"
"$root/scripts/build.sh"

phase "Release: unit and host-level tests"
(cd "$root" && ctest --preset release -j"$(nproc)" --output-on-failure)

if [ "${QUILLON_QUICK:-0}" = 1 ]; then
    phase "Release tests passed"
    exit 0
fi

# The fuzzers work one core, a minute each; the AddressSanitizer build takes the rest meanwhile.
phase "Saved-state and media fuzzers, 60 s each, beside the AddressSanitizer build"
fuzz_log=$(mktemp)
"$root/tests/fuzz/run.sh" 60 > "$fuzz_log" 2>&1 &
fuzzer=$!
trap 'kill "$fuzzer" 2> /dev/null || true; rm -f "$fuzz_log"' EXIT
"$root/scripts/sanitize.sh" address build
fuzz_status=0
wait "$fuzzer" || fuzz_status=$?
cat "$fuzz_log"
[ "$fuzz_status" = 0 ] || { echo "a fuzzer failed (exit $fuzz_status)" >&2; exit 1; }

phase "AddressSanitizer and UndefinedBehaviorSanitizer: unit and host-level tests"
"$root/scripts/sanitize.sh" address test

phase "ThreadSanitizer: the plug-in's tests"
"$root/scripts/sanitize.sh" thread

phase "All passed"

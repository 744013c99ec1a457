#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# One command that installs what is needed, checks the formatting and the links of the README
# and docs/, builds everything and runs every test: the Release build's unit and host-level
# tests, the same suites under AddressSanitizer with UndefinedBehaviorSanitizer, the plug-in's
# tests under ThreadSanitizer, and a bounded run of the saved-state fuzzer. Set QUILLON_QUICK=1
# to run only the Release tests.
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
(cd "$root" && ctest --preset release -j"$(nproc)")

if [ "${QUILLON_QUICK:-0}" = 1 ]; then
    phase "Release tests passed"
    exit 0
fi

phase "Saved-state fuzzer, 60 s"
"$root/tests/fuzz/run.sh" 60

phase "AddressSanitizer and UndefinedBehaviorSanitizer: unit and host-level tests"
"$root/scripts/sanitize.sh" address

phase "ThreadSanitizer: the plug-in's tests"
"$root/scripts/sanitize.sh" thread

phase "All passed"

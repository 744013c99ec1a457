#!/usr/bin/env bash
# One command that installs what is needed, checks the formatting, builds everything and runs
# every test: the Release build's unit and host-level tests, the same suites under
# AddressSanitizer with UndefinedBehaviorSanitizer, the plug-in's tests under ThreadSanitizer,
# and a bounded run of the saved-state fuzzer. Set QUILLON_QUICK=1 to run only the Release tests.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# Each phase says when it starts, so a slow run shows where its time went.
phase() { echo "== $* (at $SECONDS s)"; }

"$root/scripts/setup.sh"
# For the tests only: quillon-level's output is checked with ffmpeg's loudness meter.
if ! command -v ffmpeg > /dev/null; then
    sudo=$([ "$(id -u)" -eq 0 ] || echo sudo)
    $sudo apt-get update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ffmpeg > /dev/null
fi
phase "Formatting"
"$root/scripts/check-format.sh"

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

#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# Builds the project with a sanitizer and runs its tests under it.
# Usage: scripts/sanitize.sh address|thread [build|test]   (both steps when neither is named)
#   address: AddressSanitizer and UndefinedBehaviorSanitizer over every unit and host test
#   thread:  ThreadSanitizer over the plug-in's tests (audio, automation, state and editor threads)
# The third-party checkers and Ardour load the bundle into programs of their own, which cannot
# take an instrumented plug-in; they run on the release build only.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in
    address) preset=asan ;;
    thread) preset=tsan ;;
    *)
        echo "usage: $0 address|thread" >&2
        exit 2 ;;
esac

step=${2:-all}
case "$step" in
    build|test|all) ;;
    *)
        echo "usage: $0 address|thread [build|test]" >&2
        exit 2 ;;
esac

"$root/scripts/setup.sh" test
cd "$root"
if [ "$step" != test ]; then
    cmake --preset "$preset" > /dev/null
    cmake --build --preset "$preset" -j"$(nproc)"
fi
if [ "$step" != build ]; then
    ctest --preset "$preset" -j"$(nproc)" --output-on-failure
fi

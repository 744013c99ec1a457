#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# Times the page on an hour of speech, which ctest leaves to this script (levelling the hour
# takes minutes): makes the files with an hour-long long.mp3 and runs the speed test on them.
# Prints the first paint and the time the hour's results take to open.
# Usage: tests/page/measure-speed.sh [BUILD_FOLDER]   (default: build)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
material="$build/tests/page/material-hour"
PAGE_LONG_SECONDS=3600 "$here/make-material.sh" "$material"
QUILLON_LEVEL="$build/tools/quillon-level/quillon-level" PAGE_MATERIAL="$material" "$here/run.sh" speed.test.mjs

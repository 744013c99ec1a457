#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# Builds the project (scripts/build.sh) and runs quillon-bench, after installing its yardstick:
# LSP Compressor Stereo, run through lilv's lv2bench.
# Usage: scripts/bench.sh [quillon-bench arguments]   (--help lists them)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" bench
"$root/scripts/build.sh"
"$root/build/tools/quillon-bench/quillon-bench" "$@"

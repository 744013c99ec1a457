#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# Measures the factory presets on their reference material through quillon-render, after
# installing what that needs (espeak-ng for the speech, numpy, matplotlib for --plot).
# Usage: tools/presets/measure-presets.sh [measure_presets.py arguments]
#   e.g. tools/presets/measure-presets.sh --check --plot docs/plot-presets.png
# quillon-render is built into build/ first (as scripts/build.sh makes it).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/scripts/setup.sh" presets
cmake --build "$root/build" --target quillon-render
/usr/bin/python3 "$root/tools/presets/measure_presets.py" "$@"

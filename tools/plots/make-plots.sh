#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# Measures Quillon's curves through the built bundle and redraws the plots in docs/.
# Usage: tools/plots/make-plots.sh [BUILD_FOLDER]   (default: build/, as scripts/build.sh makes it)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build="${1:-$root/build}"
"$root/scripts/setup.sh" plots
cmake --build "$build" --target quillon-curves
"$build/tools/plots/quillon-curves" --out "$build/plots"
/usr/bin/python3 "$root/tools/plots/plot_curves.py" "$build/plots" "$root/docs"

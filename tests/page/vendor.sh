#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# Copies the front-end library the page ships, uPlot, from node_modules (the version that
# package-lock.json pins) into tools/quillon-level/page/third_party/uplot/, with its licence,
# where the program's build embeds it.
# The copies are committed, so building quillon-level needs no npm; the page's tests check
# that they are still byte for byte the locked package's files. After changing its version in
# package.json: npm install, then this script, and commit all three.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
page="$here/../../tools/quillon-level/page/third_party/uplot"
dist="$here/node_modules/uplot/dist"
[ -d "$dist" ] || { echo "vendor.sh: run 'npm ci' in $here first" >&2; exit 1; }
cp "$dist/uPlot.esm.js" "$page/uplot.js"
cp "$dist/uPlot.min.css" "$page/uplot.css"
cp "$dist/../LICENSE" "$page/LICENSE"
echo "uPlot $(node -p "require('$here/node_modules/uplot/package.json').version") copied into $page"

#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# Copies the pictures the page tests took in their last run into docs/.
# Usage: ctest --preset release -L page && tests/page/update-screenshots.sh [BUILD_FOLDER]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
shots="${1:-$here/../../build}/tests/page/screenshots"
[ -d "$shots" ] || { echo "no screenshots in $shots: run ctest -L page first" >&2; exit 1; }
cp -v "$shots"/*.png "$here/../../docs/"

#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# Configures and builds the project into build/ (the release preset), after installing what
# the build needs and nothing else (scripts/setup.sh without a NEED).
# Usage: scripts/build.sh [extra cmake --build arguments]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

cd "$root"
cmake --preset release > /dev/null
cmake --build --preset release -j"$(nproc)" "$@"

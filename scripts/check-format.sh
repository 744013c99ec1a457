#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# Fails when a tracked C++ file differs from what clang-format (Debian's, version 14) makes
# of it under .clang-format, and prints the difference.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
command -v clang-format >/dev/null || { echo "clang-format is missing: run scripts/setup.sh test" >&2; exit 1; }

status=0
while IFS= read -r -d '' file; do
    if ! clang-format --style=file "$file" | diff -u --label "$file" --label "$file (formatted)" "$file" - ; then
        status=1
    fi
done < <(git ls-files -z '*.cpp' '*.h')

if [ "$status" -ne 0 ]; then
    echo "Formatting differs: run  git ls-files '*.cpp' '*.h' | xargs clang-format -i" >&2
fi
exit "$status"

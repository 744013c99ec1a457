#!/usr/bin/env bash
# Every source file of the project names its licence in its first lines:
#   SPDX-License-Identifier: AGPL-3.0-or-later
# Usage: scripts/spdx.sh check   lists the tracked source files without it; fails when there are any
#        scripts/spdx.sh add     puts the line, as a comment of the file's language, at the top of
#                                each file without it (after a #! line), and changes nothing else
# Source files: C++, Python, shell, Lua, CMake and linker version scripts. Patches to the framework
# are not ours, and data, pictures and the docs are not source.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
identifier="SPDX-License-Identifier: AGPL-3.0-or-later"

source_files() {
    git ls-files -z '*.cpp' '*.h' '*.py' '*.sh' '*.lua' '*.cmake' '*.map' 'CMakeLists.txt' '*/CMakeLists.txt' .ci/run
}

# The line as a comment in the file's language.
comment_for() {
    case "$1" in
        *.cpp | *.h) echo "// $identifier" ;;
        *.map) echo "/* $identifier */" ;;
        *.lua) echo "-- $identifier" ;;
        *) echo "# $identifier" ;;
    esac
}

# Within the first three lines: after a #! line, and before a Python file's docstring.
has_identifier() {
    head -n 3 "$1" | grep -qF "$identifier"
}

case "${1:-}" in
    check)
        missing=0
        while IFS= read -r -d '' file; do
            if ! has_identifier "$file"; then
                echo "no licence line: $file"
                missing=$((missing + 1))
            fi
        done < <(source_files)
        if [ "$missing" -ne 0 ]; then
            echo "$missing source files lack \"$identifier\": run scripts/spdx.sh add" >&2
            exit 1
        fi
        echo "Every source file names its licence"
        ;;
    add)
        while IFS= read -r -d '' file; do
            has_identifier "$file" && continue
            line=$(comment_for "$file")
            if head -n 1 "$file" | grep -q '^#!'; then
                sed -i "1a $line" "$file"
            else
                sed -i "1i $line" "$file"
            fi
            echo "added: $file"
        done < <(source_files)
        ;;
    *)
        echo "usage: $0 check|add" >&2
        exit 2
        ;;
esac

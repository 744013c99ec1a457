#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# Runs one of the page's test files with Node's test runner, or skips it (exit 77) where the
# browser or the npm packages are missing: `scripts/setup.sh test` installs both.
# Usage: tests/page/run.sh NAME.test.mjs
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
for need in node "${CHROMIUM:-/usr/bin/chromium}"; do
    command -v "$need" > /dev/null || { echo "skipped: $need is not installed (scripts/setup.sh test)"; exit 77; }
done
[ -d "$here/node_modules/puppeteer-core" ] || { echo "skipped: no npm packages in $here (scripts/setup.sh test)"; exit 77; }
exec node --test --test-reporter=spec "$here/$1"

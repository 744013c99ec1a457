// SPDX-License-Identifier: AGPL-3.0-or-later
// The library the page ships is byte for byte the package that package-lock.json pins: a
// version changed in one place and not copied (tests/page/vendor.sh) fails here.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';

const require = createRequire(import.meta.url);
const shipped = path.resolve(import.meta.dirname ?? path.dirname(new URL(import.meta.url).pathname), '../../tools/quillon-level/page/third_party/uplot');
const dist = path.dirname(require.resolve('uplot/dist/uPlot.esm.js'));

test('uplot.js, uplot.css and the licence beside them are the locked uPlot\'s own files', () => {
  for (const [file, original] of [['uplot.js', 'uPlot.esm.js'], ['uplot.css', 'uPlot.min.css'], ['LICENSE', '../LICENSE']])
    assert.ok(fs.readFileSync(path.join(shipped, file)).equals(fs.readFileSync(path.join(dist, original))),
      `${file} differs from uplot/dist/${original}: run tests/page/vendor.sh`);
});

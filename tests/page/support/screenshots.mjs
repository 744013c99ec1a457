// SPDX-License-Identifier: AGPL-3.0-or-later
// Pictures of the page for docs/, taken by the tests' own browser into PAGE_SCREENSHOTS (ctest:
// the build folder; tests/page/update-screenshots.sh copies them into docs/).

import fs from 'node:fs';
import path from 'node:path';

export async function screenshot(page, name) {
  const folder = process.env.PAGE_SCREENSHOTS;
  if (!folder)
    return;
  fs.mkdirSync(folder, { recursive: true });
  await page.screenshot({ path: path.join(folder, name), fullPage: true });
}

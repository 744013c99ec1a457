// SPDX-License-Identifier: AGPL-3.0-or-later
// What a test file started (the server, the browser, temporary folders), ended once its last
// test has run, the last started first.

import { after } from 'node:test';

const steps = [];

export const atEnd = (step) => steps.push(step);

after(async () => {
  for (const step of steps.reverse())
    await step();
});

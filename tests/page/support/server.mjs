// SPDX-License-Identifier: AGPL-3.0-or-later
// quillon-level --serve, started for one test file and stopped after it.

import { spawn } from 'node:child_process';
import { atEnd } from './cleanup.mjs';

// Starts the server on a free port and resolves with the address it printed, token included.
export async function startServer(...extra) {
  const program = process.env.QUILLON_LEVEL;
  if (!program)
    throw new Error('QUILLON_LEVEL names the quillon-level to test (ctest sets it)');
  const child = spawn(program, ['--serve', ...extra], { stdio: ['ignore', 'pipe', 'pipe'] });
  let printed = '';
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address from quillon-level --serve:\n${printed}`)), 30000);
    const read = (chunk) => {
      printed += chunk;
      const found = /Open (http:\/\/127\.0\.0\.1:\d+\/#token=[A-Za-z0-9_-]+)/.exec(printed);
      if (found) {
        clearTimeout(timer);
        resolve(found[1]);
      }
    };
    child.stdout.on('data', read);
    child.stderr.on('data', read);
    child.on('exit', (code) => reject(new Error(`quillon-level --serve ended (${code}):\n${printed}`)));
  });
  atEnd(() => child.kill('SIGTERM'));
  const address = new URL(url);
  return { url, origin: address.origin, token: new URLSearchParams(address.hash.slice(1)).get('token'), output: () => printed };
}

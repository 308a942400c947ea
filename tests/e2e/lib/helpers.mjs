// Processes a test runs beside the application (a private bus, the BlueZ
// double, a LAN controller), recorded for the run's clean-up like everything
// else tests/e2e/run starts.

import { spawn } from 'node:child_process';
import { appendFile } from 'node:fs/promises';

import { env } from './app.mjs';

// Starts `command`, records its id and resolves with { child, match } once
// `ready` matches its standard output so far; its standard error and output go
// to `log`. `keepStdinOpen` is for a program that ends at the end of its input.
export async function startHelper(command, args, ready, log, { keepStdinOpen = false, startTimeoutMs = 15000 } = {}) {
  const child = spawn(command, args, { stdio: [keepStdinOpen ? 'pipe' : 'ignore', 'pipe', 'pipe'] });
  await appendFile(env.helperPids, `${child.pid}\n`);
  let seen = '';
  child.stderr.on('data', (chunk) => appendFile(log, chunk).catch(() => {}));
  const match = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${command} did not start (see ${log})`)), startTimeoutMs);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${command} ended with ${code} (see ${log})`));
    });
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      appendFile(log, chunk).catch(() => {});
      const found = ready.exec(seen);
      if (found) {
        clearTimeout(timer);
        resolve(found);
      }
    });
  });
  return { child, match };
}

// Ends a helper started by startHelper and resolves once it has gone.
export function stopHelper(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.on('exit', resolve);
    child.kill('SIGTERM');
  });
}

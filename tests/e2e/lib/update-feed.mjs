// A signed update feed for end-to-end runs of the application's updater: starts
// build/tests/support/zelvo-update-feed, which makes a signing key and a package
// of the offered version, serves the feed over HTTPS on 127.0.0.1 with a test CA
// and, with `install`, lays out an installed copy of the running version (a copy
// of the built program with install.json) for the application to run from and
// replace. `appEnv` are the settings that point the application at all of it:
// write them to env.appEnv before starting the application.
import { spawn } from 'node:child_process';
import { appendFile } from 'node:fs/promises';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { env } from './app.mjs';

export async function startUpdateFeed({ dir, current = '0.1.25', version = '0.1.26', install = true, noUpdate = false }) {
  const args = ['--dir', dir, '--current', current, '--version', version];
  if (install) args.push('--install-from', join(env.buildDir, 'bin', 'zelvo-control-center'));
  if (noUpdate) args.push('--no-update');
  const child = spawn(join(env.buildDir, 'tests', 'support', 'zelvo-update-feed'), args, {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  await appendFile(env.helperPids, `${child.pid}\n`);
  child.stderr.on('data', (chunk) => appendFile(join(env.outDir, 'update-feed.log'), chunk).catch(() => {}));
  const first = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => resolve(JSON.parse(line)));
    child.once('exit', (code) => reject(new Error(`zelvo-update-feed ended (${code}); see update-feed.log`)));
  });
  const appEnv = [
    `ZELVO_UPDATE_ORIGIN='${first.origin}'`,
    `ZELVO_UPDATE_CA_FILE='${first.caFile}'`,
    `ZELVO_UPDATE_PUBLIC_KEY_FILE='${first.publicKeyFile}'`,
  ];
  // The launcher runs this program instead of the build's (tests/e2e/run).
  if (first.program) appEnv.push(`ZELVO_E2E_APP_BINARY='${first.program}'`);
  return {
    ...first,
    appEnv,
    stop() {
      child.stdin.end();
      return new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on('exit', resolve)));
    },
  };
}

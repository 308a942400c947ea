// One of bench_window's idle subjects: starts the application under the
// WebKitWebDriver bench_window started (the ZELVO_E2E_* settings tests/e2e/run
// gives its tests), opens the device given (if any) from the sidebar and waits
// until its workspace shows the Show Editor with the device's files read, then
// prints "ready" and touches the page no more, except when told:
//
//   SIGUSR1   the page's wake-up counts start again from nothing
//   SIGUSR2   the counts since then are written, as JSON, to the counts file;
//             "counted" is printed
//
//   node idle-subject.mjs <counts file> [<device id>]

import { writeFile } from 'node:fs/promises';

import { startApp, waitFor } from '../../tests/e2e/lib/app.mjs';
import { pageOf } from '../../tests/e2e/lib/page.mjs';

const [countsFile, deviceId] = process.argv.slice(2);
if (!countsFile) {
  console.error('usage: idle-subject.mjs <counts file> [<device id>]');
  process.exit(2);
}

// The page's load of a device's files can take a while on a busy machine.
const OPENING_LIMIT_MS = 120000;

async function main() {
  const session = await startApp();
  const counted = await session.execute('return typeof window.__zelvoAutomation?.wakeups === "function";');
  if (!counted) throw new Error('the page counts no wake-ups (no automation port)');
  if (deviceId) {
    await pageOf(session).openDevice(deviceId);
    await waitFor(
      `the Show Editor of ${deviceId} with its files read`,
      () =>
        session
          .execute(
            `return !document.querySelector('.ws-loading') &&
               [...document.querySelectorAll('.ws-tab')].some((t) => t.classList.contains('active') && t.textContent.trim() === 'Show Editor') &&
               !!document.querySelector('[data-lane-id]');`,
          )
          .catch(() => false),
      { timeoutMs: OPENING_LIMIT_MS, intervalMs: 200 },
    );
  }

  // Signals are taken one at a time, in the order they came.
  let queue = Promise.resolve();
  const later = (job) => {
    queue = queue.then(job).catch((error) => console.error(`idle-subject: ${error.message}`));
  };
  process.on('SIGUSR1', () => later(() => session.execute('window.__zelvoAutomation.wakeups(true);')));
  process.on('SIGUSR2', () =>
    later(async () => {
      const counts = await session.execute('return window.__zelvoAutomation.wakeups(false);');
      await writeFile(countsFile, JSON.stringify(counts) + '\n');
      console.log('counted');
    }),
  );
  process.on('SIGTERM', () => process.exit(0));
  console.log('ready');
  // Kept alive by the signal handlers; the session ends with the application.
  setInterval(() => undefined, 1 << 30);
}

main().catch((error) => {
  console.error(`idle-subject: ${error.message}`);
  process.exit(1);
});

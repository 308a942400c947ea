// What the page switched on is switched off when the page lets go, and after
// a crash the page still knows what it left on. On a simulated secure
// controller: an output turned on and one held by its key when the window's
// close request comes — both offs are in the controller's record before the
// application has ended; and an output turned on when the application is
// killed — started again, the page says "Left on by this application: output 1
// (since hh:mm)" and its Switch off reaches the controller (or, where the
// controller's report shows the same boot and no show, the off goes by itself).

import assert from 'node:assert/strict';
import { readFile, rm } from 'node:fs/promises';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { appPid, commandExists, env, execFile, processRunning, saveScreenshot, seedPairedController, startApp, waitFor, windowIdByTitle } from './lib/app.mjs';
import { openManualTesting } from './lib/page.mjs';

const TITLE = 'Zelvo Control Voduro';
const KEY = '7a'.repeat(32);
const DEVICE = {
  kind: 'secure',
  id: 'sim-secure-offs',
  name: 'ZELVO-0FF5',
  serial: 'ZV-000733',
  authModel: 3,
  pairingMode: false,
  rssi: -50,
  enrollmentSlots: 2,
  enrollmentKeys: [KEY],
  files: {
    '/system.json': { serial: 'ZV-000733', model: 'zelvo-brava' },
    '/controller.json': {
      id: 'controller-offs',
      peripherals: { outputs: [1, 2, 3].map((n) => ({ id: String(n), type: 'switching' })) },
    },
    '/show.json': { shows: [{ id: 0, name: 'Ambient', isEnabled: true, triggerType: 'manual', outputs: [] }] },
  },
};

const closeRequestScript = fileURLToPath(new URL('./lib/close-request.py', import.meta.url));

describe('offs when the page lets go', () => {
  const dir = join(env.outDir, 'offs');
  const recordFile = join(dir, 'controllers.record.json');
  let session;
  const js = (script, args = []) => session.execute(script, args);
  const keys = (...actions) => session.performActions([{ type: 'key', id: 'keyboard', actions }]);
  /** "OUTPUT_ON 1"-style lines of what the controller received, in order. */
  const outputLines = async () => {
    const record = JSON.parse((await readFile(recordFile, 'utf8').catch(() => '')) || '{}');
    return (record[DEVICE.id] ?? [])
      .map((entry) => `${entry.command} ${entry.argument}`.trim())
      .filter((line) => /^OUTPUT_(ON|OFF)\b/.test(line));
  };
  /** The record holds `word` (OUTPUT_ON, OUTPUT_OFF) for output `n`. */
  const has = (lines, word, n) => lines.some((line) => new RegExp(`^${word}\\b\\D*${n}\\b`).test(line));
  const turnOn = (n) =>
    waitFor(`Turn ON of output ${n}`, () =>
      js(
        `const b = document.querySelectorAll('.mt-output-table tbody tr')[arguments[0] - 1]?.querySelector('.mt-actions button');
         if (!b || b.textContent !== 'Turn ON' || b.disabled) return false; b.click(); return true;`,
        [n],
      ),
    { timeoutMs: 15000 });

  async function startOnManualTesting() {
    session = await startApp();
    await openManualTesting(session, DEVICE.id, 3);
  }

  async function waitForExit(pid, what) {
    await waitFor(what, async () => !processRunning(pid) && (await windowIdByTitle(TITLE).catch(() => undefined)) === null, { timeoutMs: 20000, intervalMs: 100 });
  }

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    await seedPairedController({ dataHome: join(dir, 'data'), devicesFile: join(dir, 'controllers.json'), controllers: [DEVICE], paired: DEVICE, key: KEY });
  });

  after(async () => {
    if (session) await session.delete().catch(() => {});
    await rm(env.appEnv, { force: true });
  });

  test('killed with an output on, started again: the left-on line, and its Switch off reaches the controller', async () => {
    await startOnManualTesting();
    await turnOn(1);
    await waitFor('the on in the record', async () => has(await outputLines(), 'OUTPUT_ON', 1), { timeoutMs: 15000, intervalMs: 200 });
    await waitFor('the row reading ON', () => js("return document.querySelector('.mt-output-table tbody tr .mt-state')?.textContent === 'ON';"));
    const pid = appPid();
    process.kill(pid, 'SIGKILL');
    await waitForExit(pid, 'the killed application to go');
    await session.delete().catch(() => {});
    session = null;

    // The first run sent no off of output 1; the record may start again with the new run.
    assert.ok(!has(await outputLines(), 'OUTPUT_OFF', 1));
    await startOnManualTesting();
    const shown = await waitFor(
      'the left-on line, or the automatic off',
      async () => {
        const line = await js("return document.querySelector('[data-left-on=\"output:1\"]')?.textContent ?? null;");
        if (line) return { line };
        return has(await outputLines(), 'OUTPUT_OFF', 1) ? { automatic: true } : null;
      },
      { timeoutMs: 30000, intervalMs: 200 },
    );
    await saveScreenshot(session, 'offs-left-on.png');
    if (shown.line) {
      assert.match(shown.line, /^Left on by this application: output 1 \(since \d\d:\d\d\)/);
      assert.equal(await js("return document.querySelector('.mt-output-table tbody tr .mt-state')?.textContent;"), 'ON');
      await js("document.querySelector('[data-left-on=\"output:1\"] button').click();");
    }
    await waitFor('the off in the record', async () => has(await outputLines(), 'OUTPUT_OFF', 1), { timeoutMs: 15000, intervalMs: 200 });
    await waitFor('the line gone and the row OFF', () =>
      js("return !document.querySelector('[data-left-on]') && document.querySelector('.mt-output-table tbody tr .mt-state')?.textContent === 'OFF';"),
    );
  });

  test('an output on and one held by its key when the window is closed: both offs reach the controller before the application ends', async (t) => {
    if (!(await commandExists('python3'))) {
      t.skip('python3 is not installed: no close request reaches the native window');
      return;
    }
    const before = (await outputLines()).length;
    await turnOn(2);
    await js('document.activeElement && document.activeElement.blur && document.activeElement.blur();');
    await keys({ type: 'keyDown', value: '3' });
    await waitFor('both ons in the record', async () => {
      const lines = (await outputLines()).slice(before);
      return has(lines, 'OUTPUT_ON', 2) && has(lines, 'OUTPUT_ON', 3);
    }, { timeoutMs: 15000, intervalMs: 200 });
    const pid = appPid();
    const id = await windowIdByTitle(TITLE);
    assert.ok(id, `no window titled ${TITLE}`);
    await execFile('python3', [closeRequestScript, id]);
    await waitForExit(pid, 'the application to end after the close request');
    const lines = (await outputLines()).slice(before);
    assert.ok(has(lines, 'OUTPUT_OFF', 2), `no off of output 2 in ${JSON.stringify(lines)}`);
    assert.ok(has(lines, 'OUTPUT_OFF', 3), `no off of output 3 in ${JSON.stringify(lines)}`);
    await session.delete().catch(() => {});
    session = null;
  });
});

// Manual Testing's outputs belong to the controller they were switched on: two
// simulated secure controllers opened in turn each show their own outputs and
// take only their own commands, an output switched on stays shown on across a
// visit to another workspace tab and is switched off from there, and an output
// held by a key when the link drops goes off once the controller is back. What
// each controller's outputs are now is read from the simulated controllers'
// outputs file, what they received from their record, so the test asks them
// nothing itself.

import assert from 'node:assert/strict';
import { readFile, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { env, saveScreenshot, seedPairedController, startApp, waitFor, waitForDevice } from './lib/app.mjs';
import { pairedSecureController, switchingOutputs } from './lib/fixtures.mjs';

const KEY = '6e'.repeat(32);
const controller = (letter, serial) =>
  pairedSecureController({
    id: `sim-secure-mt-${letter}`,
    name: `ZELVO-MT0${letter.toUpperCase()}`,
    serial,
    key: KEY,
    files: {
      '/controller.json': { id: `controller-mt-${letter}`, peripherals: { outputs: switchingOutputs(3), audio: [{ id: 'audio1' }] } },
      '/show.json': { shows: [{ id: 0, name: 'Ambient', isEnabled: true, triggerType: 'manual', outputs: [] }] },
    },
  });
const A = controller('a', 'ZV-000611');
const B = controller('b', 'ZV-000612');

const row = (id) => `ul[aria-label="Online devices"] [data-device-id="${id}"]`;
const connected = (s) => s.connectionState === 'connected';

describe('manual testing on two controllers', () => {
  let session;
  const dir = join(env.outDir, 'manualtesting-devices');
  const devicesFile = join(dir, 'controllers.json');
  const links = `${devicesFile}.links`;
  const js = (script, args = []) => session.execute(script, args);
  // A script can fail to run while the web view is busy: for a probe that only means not yet.
  const probe = (script, args = []) => js(script, args).catch(() => null);
  const keys = (...actions) => session.performActions([{ type: 'key', id: 'keyboard', actions }]);
  const readJson = async (suffix) => JSON.parse((await readFile(join(dir, `controllers.${suffix}.json`), 'utf8').catch(() => '')) || '{}');
  /** The controller's outputs as it holds them now: output number → "on" / "off". */
  const outputsOf = async (device) => (await readJson('outputs'))[device.id] ?? {};
  /** The output commands the controller received: "OUTPUT_ON 2" lines. */
  const outputCommands = async (device) =>
    ((await readJson('record'))[device.id] ?? [])
      .filter((entry) => /^OUTPUT_(ON|OFF|PWM)$/.test(entry.command))
      .map((entry) => `${entry.command} ${entry.argument.match(/\d+/)?.[0] ?? ''}`.trim());
  const rowState = (output) => probe("return document.querySelector(`[data-output-id=\"${arguments[0]}\"] .mt-state`)?.textContent ?? null;", [output]);
  const status = () => probe("return document.querySelector('.mt-status')?.textContent ?? null;");
  const clickIn = (text, output) =>
    waitFor(`the button "${text}" of output ${output}`, () =>
      probe(
        `const b = [...(document.querySelector('[data-output-id="' + arguments[1] + '"]')?.querySelectorAll('button') ?? [])].find((e) => e.textContent === arguments[0]);
         if (!b || b.disabled) return false; b.click(); return true;`,
        [text, output],
      ),
    { timeoutMs: 15000, intervalMs: 100 });
  const tab = (name) =>
    waitFor(`the ${name} tab`, () => probe(`const t = document.querySelector('[data-tab="${name}"]'); if (!t) return false; t.click(); return true;`), {
      timeoutMs: 30000,
      intervalMs: 200,
    });
  const outputsShown = (what) =>
    waitFor(what, async () => (await probe("return document.querySelectorAll('.mt-output-table tbody tr').length;")) === 3, { timeoutMs: 60000, intervalMs: 200 });

  /** Opens the controller from the sidebar on Manual Testing, its outputs shown. */
  async function open(device) {
    await waitFor(`${device.id} online`, () => probe('return !!document.querySelector(arguments[0]);', [row(device.id)]), { timeoutMs: 40000, intervalMs: 200 });
    await js('document.querySelector(arguments[0]).click();', [row(device.id)]);
    await waitFor(`${device.id} open`, async () => (await probe('return document.querySelector(arguments[0])?.getAttribute("aria-pressed");', [row(device.id)])) === 'true', {
      timeoutMs: 30000,
      intervalMs: 200,
    });
    await tab('manual-testing');
    await outputsShown(`the outputs of ${device.id}`).catch(async (error) => {
      await saveScreenshot(session, `manualtesting-devices-${device.id}-failed.png`);
      throw new Error(`${error.message}: ${await probe("return document.querySelector('main')?.innerText;")}`);
    });
  }

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    await seedPairedController({ dataHome: join(dir, 'data'), devicesFile, controllers: [A, B], paired: [A, B], key: KEY });
    session = await startApp();
    await waitForDevice(session, A.id, 'A to connect', connected, { timeoutMs: 40000, intervalMs: 200 });
    await waitForDevice(session, B.id, 'B to connect', connected, { timeoutMs: 40000, intervalMs: 200 });
  });

  after(async () => {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
  });

  test("an output on on A stays shown on on A, B shows its own, and Turn OFF on A reaches A alone", async () => {
    await open(A);
    await clickIn('Turn ON', '2');
    await waitFor("A's output 2 on", async () => (await outputsOf(A))['2'] === 'on', { timeoutMs: 15000, intervalMs: 100 });
    await waitFor('the status', async () => (await status()) === 'Output 2 ON.');

    await open(B);
    assert.deepEqual([await rowState('1'), await rowState('2'), await rowState('3')], ['OFF', 'OFF', 'OFF'], "B's rows");
    assert.notEqual(await status(), 'Output 2 ON.', "A's status line is not shown on B");
    assert.deepEqual(await outputCommands(B), []);

    await open(A);
    await waitFor("A's row 2 on", async () => (await rowState('2')) === 'ON');
    await clickIn('Turn OFF', '2');
    await waitFor("A's output 2 off", async () => (await outputsOf(A))['2'] === 'off', { timeoutMs: 15000, intervalMs: 100 });
    await waitFor("A's row 2 off", async () => (await rowState('2')) === 'OFF');
    assert.deepEqual(await outputCommands(A), ['OUTPUT_ON 2', 'OUTPUT_OFF 2']);
    assert.deepEqual(await outputCommands(B), [], 'B received no output command');
    await saveScreenshot(session, 'manualtesting-devices-two.png');
  });

  test('an output turned on reads ON after a visit to another tab, and Turn OFF from there switches it off', async () => {
    await open(A);
    await clickIn('Turn ON', '3');
    await waitFor("A's output 3 on", async () => (await outputsOf(A))['3'] === 'on', { timeoutMs: 15000, intervalMs: 100 });
    await tab('show-editor');
    await waitFor('Manual Testing gone', async () => (await probe("return document.querySelectorAll('.mt-output-table').length;")) === 0, { timeoutMs: 15000 });
    await tab('manual-testing');
    await outputsShown('the outputs again');
    assert.equal(await rowState('3'), 'ON');
    await clickIn('Turn OFF', '3');
    await waitFor("A's output 3 off", async () => (await outputsOf(A))['3'] === 'off', { timeoutMs: 15000, intervalMs: 100 });
    await waitFor("A's row 3 off", async () => (await rowState('3')) === 'OFF');
  });

  test('an output held by a key when the link drops goes off once the controller is back', async () => {
    await open(A);
    const before = (await outputCommands(A)).length;
    await js('document.activeElement && document.activeElement.blur && document.activeElement.blur();');
    await keys({ type: 'keyDown', value: '1' });
    await waitFor("A's output 1 on", async () => (await outputsOf(A))['1'] === 'on', { timeoutMs: 15000, intervalMs: 100 });
    assert.equal(await rowState('1'), 'ON', 'a held output reads ON');

    await writeFile(links, `${A.id}\n`);
    try {
      await waitForDevice(session, A.id, 'the link to drop', (s) => !connected(s), { timeoutMs: 20000, intervalMs: 200 });
      await keys({ type: 'keyUp', value: '1' });
      // The off cannot reach the controller while it is away: it stays owed, and the output on.
      await new Promise((resolve) => setTimeout(resolve, 1500));
      assert.equal((await outputsOf(A))['1'], 'on');
      const shown = await rowState('1');
      assert.ok(shown === null || shown === 'ON', `output 1 reads ${shown} while its off is owed`);
    } finally {
      await writeFile(links, '');
    }
    await waitForDevice(session, A.id, 'the controller back', connected, { timeoutMs: 60000, intervalMs: 200 });
    await waitFor("A's output 1 off", async () => (await outputsOf(A))['1'] === 'off', { timeoutMs: 30000, intervalMs: 200 }).catch(async (error) => {
      await saveScreenshot(session, 'manualtesting-devices-drop-failed.png');
      throw error;
    });
    const sent = (await outputCommands(A)).slice(before);
    assert.deepEqual(sent, ['OUTPUT_ON 1', 'OUTPUT_OFF 1']);
    await outputsShown('the outputs after the reconnect');
    await waitFor('row 1 off', async () => (await rowState('1')) === 'OFF', { timeoutMs: 15000 });
    assert.deepEqual(await outputCommands(B), [], 'B received no output command');
  });
});

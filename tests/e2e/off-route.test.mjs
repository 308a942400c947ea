// An off goes by whatever reaches the controller now. A simulated secure
// controller joins WiFi over Bluetooth; output 1 is turned on over Bluetooth;
// the Device Manager moves the controller to WiFi; then the controller goes
// out of Bluetooth range (the link file beside its description). Turn OFF goes
// over the LAN — the controller's record shows `set_output` … off arriving on
// its network side — and the row reads OFF once it went.

import assert from 'node:assert/strict';
import { readFile, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { env, saveScreenshot, seedPairedController, startApp, waitFor, waitForDevice } from './lib/app.mjs';
import { pairedSecureController, switchingOutputs } from './lib/fixtures.mjs';
import { pageOf } from './lib/page.mjs';

const KEY = '6b'.repeat(32);
const DEVICE = pairedSecureController({
  id: 'sim-secure-off-route',
  name: 'ZELVO-0FRT',
  serial: 'ZV-000744',
  key: KEY,
  rssi: -50,
  files: {
    '/controller.json': { id: 'controller-off-route', peripherals: { outputs: switchingOutputs(3) } },
    '/show.json': { shows: [{ id: 0, name: 'Ambient', isEnabled: true, triggerType: 'manual', outputs: [] }] },
  },
});

const ROW_STATE = "return document.querySelector('.mt-output-table tbody tr .mt-state')?.textContent ?? null;";
const ROWS = "return document.querySelectorAll('.mt-output-table tbody tr').length;";

describe('an off over the route that reaches the controller', () => {
  let session;
  let page;
  let address;
  const dir = join(env.outDir, 'off-route');
  const devicesFile = join(dir, 'controllers.json');
  const recordFile = join(dir, 'controllers.record.json');
  const js = (script, args = []) => session.execute(script, args);
  /** What the controller received about output 1, as "<road> <command> <argument>". */
  const output1 = async () => {
    const record = JSON.parse((await readFile(recordFile, 'utf8').catch(() => '')) || '{}');
    return (record[DEVICE.id] ?? [])
      .filter((entry) => /^OUTPUT_(ON|OFF)$/.test(entry.command) || entry.command === 'set_output')
      .map((entry) => `${entry.road} ${entry.command} ${entry.argument}`)
      .filter((line) => /"output":(1\b|"output1")/.test(line));
  };
  /** Clicks output 1's action button once it reads `label` and can be pressed. */
  const press = (label) =>
    waitFor(`${label} of output 1`, () =>
      js(
        `const b = document.querySelector('.mt-output-table tbody tr .mt-actions button');
         if (!b || b.textContent !== arguments[0] || b.disabled) return false; b.click(); return true;`,
        [label],
      ),
    { timeoutMs: 20000, intervalMs: 200 });
  async function openManualTesting() {
    await page.openDevice(DEVICE.id);
    await page.openTab('Manual Testing');
    await waitFor('the outputs', async () => (await js(ROWS)) === 3, { timeoutMs: 60000, intervalMs: 200 });
  }

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    await seedPairedController({ dataHome: join(dir, 'data'), devicesFile, controllers: [DEVICE], paired: DEVICE, key: KEY });
    session = await startApp();
    page = pageOf(session);
    await waitForDevice(session, DEVICE.id, 'the controller to connect', (s) => s.connectionState === 'connected', { timeoutMs: 40000, intervalMs: 200 });
  });

  after(async () => {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
  });

  test('output 1 on over Bluetooth, the controller moved to WiFi, Bluetooth gone: Turn OFF goes over the LAN', async () => {
    await page.openDevice(DEVICE.id);
    await page.openTab('WiFi Settings');
    address = await page.joinSimulatedWifi();

    await openManualTesting();
    await press('Turn ON');
    await waitFor('the on over Bluetooth in the record', async () => (await output1()).some((line) => line.startsWith('secure OUTPUT_ON')), {
      timeoutMs: 15000,
      intervalMs: 200,
    });
    await waitFor('the row reading ON', async () => (await js(ROW_STATE)) === 'ON');

    await page.switchToWifi(DEVICE.id, address, 'off-route-not-connected.png');
    await openManualTesting();
    assert.equal(await js(ROW_STATE), 'ON', 'the output the page switched on still reads ON on the WiFi route');

    await writeFile(`${devicesFile}.links`, `${DEVICE.id}\n`);
    await waitForDevice(session, DEVICE.id, 'the Bluetooth link to drop', (s) => s.connectionState !== 'connected', { timeoutMs: 20000, intervalMs: 200 });
    assert.equal(await js(ROW_STATE), 'ON', 'output 1 still reads ON with its Bluetooth route gone');
    const before = (await output1()).length;

    await press('Turn OFF');
    const offs = await waitFor(
      'the off in the record',
      async () => {
        const lines = (await output1()).slice(before);
        return lines.length ? lines : null;
      },
      { timeoutMs: 15000, intervalMs: 200 },
    ).catch(async (error) => {
      await saveScreenshot(session, 'off-route-no-off.png');
      throw new Error(`${error.message}: ${await page.panelText()}`);
    });
    assert.ok(offs.includes('lan set_output {"output":"output1","state":"off"}'), `no LAN off in ${JSON.stringify(offs)}`);
    assert.ok(offs.every((line) => line.startsWith('lan ')), `something went over Bluetooth: ${JSON.stringify(offs)}`);
    const outputs = JSON.parse((await readFile(join(dir, 'controllers.outputs.json'), 'utf8').catch(() => '')) || '{}');
    assert.equal(outputs[DEVICE.id]?.['1'], 'off', 'the controller has output 1 off');
    await waitFor('the row reading OFF', async () => (await js(ROW_STATE)) === 'OFF', { timeoutMs: 10000, intervalMs: 200 });
    await saveScreenshot(session, 'off-route-off-over-wifi.png');
    assert.doesNotMatch((await page.panelText()) ?? '', /Output OFF failed/);
  });
});

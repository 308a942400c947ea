// A held WiFi output is let go at the controller, whatever the route's checks
// say, and a strobe left running is stopped at close. A simulated secure
// controller strobes continuously over Bluetooth; it joins WiFi, the Device
// Manager moves it there, and output 1 is held by its key over the LAN (the
// native side sends its "on" every heartbeat). Then the controller stops
// answering on its command lane (the LAN fault file beside its description)
// while its live-output datagrams still arrive, so the key is let go with the
// route not answering and Bluetooth ready: the heartbeat ends, no "on"
// follows for three seconds and the controller has output 1 off. Last, the
// window's close request: the strobe-off reaches the controller before the
// application has ended.

import assert from 'node:assert/strict';
import { readFile, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { appPid, commandExists, env, execFile, processRunning, saveScreenshot, seedPairedController, startApp, waitFor, waitForDevice, windowIdByTitle } from './lib/app.mjs';
import { pairedSecureController, switchingOutputs } from './lib/fixtures.mjs';
import { pageOf } from './lib/page.mjs';

const TITLE = 'Zelvo Control Voduro';
const KEY = '6c'.repeat(32);
const DEVICE = pairedSecureController({
  id: 'sim-secure-lan-let-go',
  name: 'ZELVO-L3TG',
  serial: 'ZV-000766',
  key: KEY,
  rssi: -50,
  files: {
    '/controller.json': { id: 'controller-lan-let-go', peripherals: { outputs: switchingOutputs(3), dmx: { channels: 512 } } },
    '/show.json': { shows: [{ id: 0, name: 'Ambient', isEnabled: true, triggerType: 'manual', outputs: [] }] },
  },
});
const closeRequestScript = fileURLToPath(new URL('./lib/close-request.py', import.meta.url));

describe('a held WiFi output let go while the route does not answer', () => {
  let session;
  let page;
  let address;
  const dir = join(env.outDir, 'lan-let-go');
  const devicesFile = join(dir, 'controllers.json');
  const recordFile = join(dir, 'controllers.record.json');
  const js = (script, args = []) => session.execute(script, args);
  const keys = (...actions) => session.performActions([{ type: 'key', id: 'keyboard', actions }]);
  /** What the controller received, as "<command> <argument>" lines in order. */
  const received = async () => {
    const record = JSON.parse((await readFile(recordFile, 'utf8').catch(() => '')) || '{}');
    return (record[DEVICE.id] ?? []).map((entry) => `${entry.command} ${entry.argument}`.trim());
  };
  const output1 = async () => {
    const outputs = JSON.parse((await readFile(join(dir, 'controllers.outputs.json'), 'utf8').catch(() => '')) || '{}');
    return outputs[DEVICE.id]?.['1'];
  };
  const manualTab = async (sub) => {
    await page.openDevice(DEVICE.id);
    await page.openTab('Manual Testing');
    await page.click(sub, '.manual-testing', 60000);
  };

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    await seedPairedController({ dataHome: join(dir, 'data'), devicesFile, controllers: [DEVICE], paired: DEVICE, key: KEY });
    session = await startApp();
    page = pageOf(session);
    await waitForDevice(session, DEVICE.id, 'the controller to connect', (s) => s.connectionState === 'connected', { timeoutMs: 40000, intervalMs: 200 });
  });

  after(async () => {
    if (session) await session.delete().catch(() => {});
    await rm(env.appEnv, { force: true });
  });

  test('a continuous strobe runs over Bluetooth', async () => {
    await manualTab('DMX');
    await js(
      `const input = [...document.querySelectorAll('.mt-dmx label')].find((l) => l.textContent.startsWith('Duration')).querySelector('input');
       const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
       set.call(input, '0');
       input.dispatchEvent(new Event('input', { bubbles: true }));`,
    );
    await page.click('Strobe OFF', '.mt-dmx');
    await waitFor('the strobe in the record', async () => (await received()).some((line) => line.startsWith('DMX_STROBE')), { timeoutMs: 15000, intervalMs: 200 });
    await waitFor('the toggle reading Strobe ON', () => js("return [...document.querySelectorAll('.mt-dmx button')].some((b) => b.textContent === 'Strobe ON');"));
  });

  test('the key let go with the route not answering: the heartbeat ends, no "on" follows for 3 s, and output 1 is off', async () => {
    await page.openTab('WiFi Settings');
    address = await page.joinSimulatedWifi();
    await page.switchToWifi(DEVICE.id, address, 'lan-let-go-not-connected.png');
    await manualTab('Output Controls');
    await waitFor('the outputs', () => js("return document.querySelectorAll('.mt-output-table tbody tr').length === 3;"), { timeoutMs: 60000, intervalMs: 200 });

    const before = (await received()).length;
    await js('document.activeElement && document.activeElement.blur && document.activeElement.blur();');
    await keys({ type: 'keyDown', value: '1' });
    await waitFor('the heartbeat', async () => (await received()).slice(before).filter((line) => line === 'LIVE_OUTPUT output1 on').length >= 2, {
      timeoutMs: 15000,
      intervalMs: 100,
    });
    assert.equal(await output1(), 'on', 'the live datagrams switched the controller\'s output on');

    // The command lane stops answering; datagrams still arrive. Once a check has failed, the screen says so.
    await writeFile(`${devicesFile}.lan-faults`, `${DEVICE.id} silent\n`);
    await waitFor('the route check failing', () => js('return !document.querySelector(".mt-output-table");'), { timeoutMs: 100000, intervalMs: 250 }).catch(async (error) => {
      await saveScreenshot(session, 'lan-let-go-still-answering.png');
      throw error;
    });
    await waitForDevice(session, DEVICE.id, 'Bluetooth still ready', (s) => s.connectionState === 'connected', { timeoutMs: 5000, intervalMs: 200 });
    await saveScreenshot(session, 'lan-let-go-route-silent.png');
    await keys({ type: 'keyUp', value: '1' });

    const atOff = await waitFor(
      'the live off in the record',
      async () => {
        const lines = await received();
        const at = lines.lastIndexOf('LIVE_OUTPUT output1 off');
        return at > before ? at : null;
      },
      { timeoutMs: 15000, intervalMs: 100 },
    ).catch(async (error) => {
      await saveScreenshot(session, 'lan-let-go-no-live-off.png');
      throw new Error(`${error.message}: ${JSON.stringify((await received()).slice(before).filter((line) => /OUTPUT/.test(line)).slice(-8))}`);
    });
    await new Promise((resolve) => setTimeout(resolve, 3000));
    const after = (await received()).slice(atOff + 1);
    assert.ok(!after.includes('LIVE_OUTPUT output1 on'), `an "on" after the release: ${JSON.stringify(after)}`);
    assert.equal(await output1(), 'off', 'the controller has output 1 off');
    await saveScreenshot(session, 'lan-let-go-released.png');
  });

  test('the window closed: the strobe-off reaches the controller before the application ends', async (t) => {
    if (!(await commandExists('python3'))) {
      t.skip('python3 is not installed: no close request reaches the native window');
      return;
    }
    const before = (await received()).length;
    const pid = appPid();
    const id = await windowIdByTitle(TITLE);
    assert.ok(id, `no window titled ${TITLE}`);
    await execFile('python3', [closeRequestScript, id]);
    await waitFor('the application to end after the close request', async () => !processRunning(pid) && (await windowIdByTitle(TITLE).catch(() => undefined)) === null, {
      timeoutMs: 20000,
      intervalMs: 100,
    });
    const lines = (await received()).slice(before);
    assert.ok(lines.includes('DMX_FX_OFF'), `no strobe-off in ${JSON.stringify(lines)}`);
    await session.delete().catch(() => {});
    session = null;
  });
});

// A show started with Play over WiFi is the application's to stop. A simulated
// secure controller joins WiFi and the Device Manager moves it there; the Show
// Editor's Play on the Front door tab starts that trigger over the LAN. The
// window is closed while it plays: a playing show runs the prop by itself, so
// no stop goes. Started again, the page says "Left on by this application: the
// show (since hh:mm)" (the controller still plays it), and its Switch off stops
// the show at the controller.

import assert from 'node:assert/strict';
import { readFile, rm } from 'node:fs/promises';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { appPid, commandExists, env, execFile, processRunning, saveScreenshot, seedPairedController, startApp, waitFor, waitForDevice, windowIdByTitle } from './lib/app.mjs';
import { pairedSecureController, switchingOutputs, triggerFile } from './lib/fixtures.mjs';
import { pageOf } from './lib/page.mjs';

const TITLE = 'Zelvo Control Voduro';
const KEY = '5d'.repeat(32);
const DEVICE = pairedSecureController({
  id: 'sim-secure-lan-play',
  name: 'ZELVO-P1AY',
  serial: 'ZV-000781',
  key: KEY,
  rssi: -50,
  files: {
    '/controller.json': { id: 'controller-lan-play', peripherals: { outputs: switchingOutputs(2) } },
    '/show.json': { shows: [{ id: 0, name: 'Ambient', isEnabled: true, triggerType: 'manual', outputs: [] }] },
    '/trigger1.json': triggerFile('Front door', 2),
  },
});
const closeRequestScript = fileURLToPath(new URL('./lib/close-request.py', import.meta.url));

describe('a show played over WiFi', () => {
  let session;
  let page;
  const dir = join(env.outDir, 'lan-play');
  const devicesFile = join(dir, 'controllers.json');
  const recordFile = join(dir, 'controllers.record.json');
  const js = (script, args = []) => session.execute(script, args);
  /** The show commands the controller received, as "<command> <argument>" lines in order. */
  const showLines = async () => {
    const record = JSON.parse((await readFile(recordFile, 'utf8').catch(() => '')) || '{}');
    return (record[DEVICE.id] ?? []).map((entry) => `${entry.command} ${entry.argument}`.trim()).filter((line) => /^(run_|stop_|RUN_|STOP_)/.test(line));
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

  test('Play on a trigger tab over WiFi, then the window closed: the show plays on, no stop goes', async (t) => {
    if (!(await commandExists('python3'))) {
      t.skip('python3 is not installed: no close request reaches the native window');
      return;
    }
    await page.openDevice(DEVICE.id);
    await page.openTab('WiFi Settings');
    const address = await page.joinSimulatedWifi();
    await page.switchToWifi(DEVICE.id, address, 'lan-play-not-connected.png');
    await page.openDevice(DEVICE.id);
    await page.openTab('Show Editor');
    await waitFor('the Front door tab', () =>
      js("return [...document.querySelectorAll('.se-tabs [role=tab]')].some((t) => t.textContent === 'Front door' && t.getAttribute('aria-selected') === 'true');"),
    { timeoutMs: 60000 });
    await page.click('▶ Play', '.show-editor', 30000);
    await waitFor('the trigger started over the LAN', async () => (await showLines()).some((line) => line.startsWith('run_trigger')), { timeoutMs: 15000, intervalMs: 200 }).catch(async (error) => {
      await saveScreenshot(session, 'lan-play-no-run.png');
      throw new Error(`${error.message}: ${JSON.stringify(await showLines())} ${await page.status()}`);
    });
    const before = (await showLines()).length;
    const pid = appPid();
    const id = await windowIdByTitle(TITLE);
    assert.ok(id, `no window titled ${TITLE}`);
    await execFile('python3', [closeRequestScript, id]);
    await waitFor('the application to end after the close request', async () => !processRunning(pid) && (await windowIdByTitle(TITLE).catch(() => undefined)) === null, {
      timeoutMs: 20000,
      intervalMs: 100,
    });
    await session.delete().catch(() => {});
    session = null;
    assert.deepEqual((await showLines()).slice(before), [], 'a stop went at close');
  });

  test('started again: the left-on line names the show, and its Switch off stops it at the controller', async () => {
    session = await startApp();
    page = pageOf(session);
    // The controller's network went with the application that joined it: its Bluetooth link carries the stop.
    await waitForDevice(session, DEVICE.id, 'the controller to connect', (s) => s.connectionState === 'connected', { timeoutMs: 40000, intervalMs: 200 });
    await page.openDevice(DEVICE.id);
    await waitFor('the Manual Testing tab', () => js("const t = document.querySelector('[data-tab=\"manual-testing\"]'); if (!t) return false; t.click(); return true;"), {
      timeoutMs: 30000,
      intervalMs: 200,
    });
    const line = await waitFor('the left-on line of the show', () => js("return document.querySelector('[data-left-on=\"show\"]')?.textContent ?? null;"), {
      timeoutMs: 30000,
      intervalMs: 200,
    }).catch(async (error) => {
      await saveScreenshot(session, 'lan-play-no-left-on.png');
      throw new Error(`${error.message}: ${await js("return document.querySelector('main').innerText;")}`);
    });
    await saveScreenshot(session, 'lan-play-left-on.png');
    assert.match(line, /^Left on by this application: the show \(since \d\d:\d\d\)/);
    const before = (await showLines()).length;
    await js("document.querySelector('[data-left-on=\"show\"] button').click();");
    await waitFor('the stop at the controller', async () => (await showLines()).slice(before).some((line) => /^(stop_show|STOP_ALL)\b/.test(line)), { timeoutMs: 15000, intervalMs: 200 });
    await waitFor('the line gone', () => js("return !document.querySelector('[data-left-on=\"show\"]');"));
  });
});

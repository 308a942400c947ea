// Two simulated secure controllers on WiFi, and what an earlier release left:
// A holds B's LAN key, not vouched for A (B holds it as its own). A is linked
// over Bluetooth, as the screen advises, and gets a key of its own there; then
// the router swaps their addresses. Each is found at the other's old address
// with its own key, and nothing meant for A is opened by B: the workspace
// loaded for A reads A's files at A. Then B leaves Bluetooth range and the
// router swaps them back: each is found at its own address again.

import assert from 'node:assert/strict';
import { appendFile, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { callBridge, env, reloadPage as reloadPageOf, saveScreenshot, seedPairedController, startAppWithoutLanKeys, waitFor, waitForDevice } from './lib/app.mjs';
import { pairedSecureController } from './lib/fixtures.mjs';
import { pageOf } from './lib/page.mjs';

const controllerFiles = (serial) => ({
  '/system.json': { model: 'zelvo-brava-sense', serial, serial_number: serial, firmware: '3.1.0', hw_variant: 'zelvo-brava', timezone: 'UTC' },
  '/controller.json': { id: `controller-${serial}`, peripherals: { outputs: [{ id: '1', type: 'switching' }] } },
  '/show.json': { shows: [{ id: 0, name: `Show of ${serial}`, isEnabled: true, triggerType: 'manual', outputs: [] }] },
});
const controller = (id, name, serial, key) => pairedSecureController({ id, name, serial, key, rssi: -50, files: controllerFiles(serial) });
const A = controller('sim-swap-a', 'ZELVO-5A0A', 'ZV-005A0A', '5a'.repeat(32));
const B = controller('sim-swap-b', 'ZELVO-5B0B', 'ZV-005B0B', '5c'.repeat(32));
// A route check and the proof's read of system.json touch no device's files.
const PROBES = ['request_telemetry', 'get_diagnostics'];
const isProof = (entry) => entry.command === 'read_file' && /system\.json/.test(entry.argument ?? '');

describe('two controllers on WiFi whose addresses are swapped, one holding the other’s key from before', () => {
  let session;
  let page;
  const address = {};
  const dir = join(env.outDir, 'lan-swap');
  const devicesFile = join(dir, 'controllers.json');
  const moves = join(dir, 'lan-moves.txt');
  const js = (script, args = []) => session.execute(script, args);
  const card = (id) => `.dm-card[data-device-id="${id}"]`;
  const chip = (id) => js('return document.querySelector(arguments[0] + " .conn-chip")?.title ?? null;', [card(id)]);
  const cardText = (id) => js('return document.querySelector(arguments[0])?.innerText ?? "";', [card(id)]);
  const record = async (id) => JSON.parse((await readFile(join(dir, 'controllers.record.json'), 'utf8').catch(() => '')) || '{}')[id] ?? [];
  // The LAN key each simulated controller opens frames with, as it keeps it.
  const heldAt = async (id) => JSON.parse((await readFile(join(dir, 'controllers.state.json'), 'utf8').catch(() => '')) || '{}')[id]?.lanKey;
  const openDeviceManager = () => js("[...document.querySelectorAll('.sidebar-nav-item')].find((b) => b.textContent === 'Device Manager').click();");
  const lanKeys = async () => {
    const answer = await callBridge(session, 'credentials.read', 'lan-keys');
    assert.equal(answer.ok, true, answer.error);
    return JSON.parse(answer.value ?? '{}');
  };
  const reloadPage = () => reloadPageOf(session);
  const bothConnected = async () => {
    for (const c of [A, B]) {
      await waitForDevice(session, c.id, `${c.name} to connect`, (s) => s.connectionState === 'connected', { timeoutMs: 40000, intervalMs: 200 });
    }
  };
  const onWifiAt = (c, ip, what, timeoutMs = 60000) =>
    waitFor(what, async () => {
      await openDeviceManager();
      return (await chip(c.id)) === `LAN ${ip}`;
    }, { timeoutMs, intervalMs: 500 }).catch(async (error) => {
      await saveScreenshot(session, `lan-swap-${c.id}.png`);
      throw new Error(`${error.message}: ${await cardText(c.id)}`);
    });

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    await mkdir(dir, { recursive: true });
    const dataHome = join(dir, 'data');
    await seedPairedController({ dataHome, devicesFile, controllers: [A, B], paired: [A, B], key: A.enrollmentKeys[0] });
    // Each is paired with its own key.
    const keysFile = join(dataHome, 'com.zelvo.controlcenter', 'ble-enrollment-keys.json');
    const keys = JSON.parse(await readFile(keysFile, 'utf8'));
    keys[B.serial] = B.enrollmentKeys[0];
    await writeFile(keysFile, JSON.stringify(keys, null, 2));
    await writeFile(moves, '');
    await appendFile(env.appEnv, `ZELVO_SIM_LAN_MOVES='${moves}'\n`);
    session = await startAppWithoutLanKeys();
    page = pageOf(session);
    await bothConnected();
  });

  after(async () => {
    if (session) await session.delete().catch(() => {});
    await rm(env.appEnv, { force: true });
  });

  test('both join WiFi; B is reached there with a key of its own', async () => {
    for (const c of [A, B]) {
      await page.openDevice(c.id);
      await page.openTab('WiFi Settings');
      address[c.id] = await page.joinSimulatedWifi();
    }
    await page.switchToWifi(B.id, address[B.id], 'lan-swap-b-not-connected.png');
  });

  test('A, holding B’s key from before, gets a key of its own over its Bluetooth link and is reached at its own address', async () => {
    const keyOfB = (await lanKeys())[B.id];
    assert.ok(keyOfB, 'B holds a key');
    // What an earlier release left: A holds B's key, vouched for nobody, and A's route is WiFi.
    const stored = await session.executeAsync(
      `const [a, keys, done] = arguments;
       const routes = JSON.parse(localStorage.getItem('zelvo_connection_routes') ?? '{}');
       localStorage.setItem('zelvo_connection_routes', JSON.stringify({ ...routes, [a]: 'wifi' }));
       window.__ZELVO__.credentials.store('lan-keys', JSON.stringify(keys)).then(() => done(true), (e) => done(String(e)));`,
      [A.id, { ...(await lanKeys()), [A.id]: keyOfB }],
    );
    assert.equal(stored, true);
    await reloadPage();
    await bothConnected();
    await onWifiAt(A, address[A.id], 'A on WiFi at its own address', 90000);
    await onWifiAt(B, address[B.id], 'B still on WiFi');
    await saveScreenshot(session, 'lan-swap-both-on-wifi.png');
    // One key belongs to one controller: A was given a key of its own (and B may have been too).
    assert.notEqual(await heldAt(A.id), keyOfB, 'B’s key was never written into A');
    // The key pushed to A is kept beside the held one until A answered with it;
    // it takes the held one's place a moment after.
    await waitFor('the key A answered with to be the one held for it', async () => (await lanKeys())[A.id] === (await heldAt(A.id)), {
      timeoutMs: 10000,
      intervalMs: 200,
    });
    const keys = await lanKeys();
    assert.notEqual(keys[A.id], keyOfB, 'A was given a key of its own, not B’s');
    assert.notEqual(keys[A.id], keys[B.id]);
    assert.equal(await heldAt(B.id), keys[B.id], 'B opens the key held for it');
  });

  test('after the router swaps their addresses, each is reached at the other’s old one, and nothing meant for A opens at B', async () => {
    const beforeB = (await record(B.id)).length;
    const beforeA = (await record(A.id)).length;
    await appendFile(moves, `swap ${A.id} ${B.id}\n`);
    await onWifiAt(A, address[B.id], 'A at B’s old address', 150000);
    await onWifiAt(B, address[A.id], 'B at A’s old address', 150000);
    await saveScreenshot(session, 'lan-swap-swapped.png');

    // A's workspace, loaded over WiFi: every file it reads is meant for A.
    await page.openDevice(A.id);
    await page.openTab('Show Editor');
    const readsAtA = async () => (await record(A.id)).slice(beforeA).filter((entry) => entry.road === 'lan' && entry.command === 'read_file' && !isProof(entry));
    await waitFor("A's files read at A", async () => (await readsAtA()).length > 0, { timeoutMs: 30000, intervalMs: 250 });
    // A controller opens only frames sealed with its own key, and the two hold
    // different ones: what B opened was sealed for B.
    const atB = (await record(B.id)).slice(beforeB).filter((entry) => entry.road === 'lan');
    assert.deepEqual(atB.filter((entry) => !PROBES.includes(entry.command) && !isProof(entry)), [], 'B opened only its own checks');
  });

  test('with only A linked over Bluetooth, a second swap finds each back at its own address, and nothing meant for A opens at B', async () => {
    await writeFile(`${devicesFile}.links`, `${B.id}\n`);
    await waitForDevice(session, B.id, 'B’s Bluetooth link to drop', (s) => s.connectionState !== 'connected', { timeoutMs: 20000, intervalMs: 200 });
    const beforeB = (await record(B.id)).length;
    await appendFile(moves, `swap ${A.id} ${B.id}\n`);
    await onWifiAt(A, address[A.id], 'A back at its own address', 150000);
    await onWifiAt(B, address[B.id], 'B back at its own address', 150000);
    await saveScreenshot(session, 'lan-swap-swapped-back.png');
    const atB = (await record(B.id)).slice(beforeB).filter((entry) => entry.road === 'lan');
    assert.deepEqual(atB.filter((entry) => !PROBES.includes(entry.command) && !isProof(entry)), [], 'B opened only its own checks');
  });
});

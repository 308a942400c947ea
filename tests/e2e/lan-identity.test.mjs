// Two simulated secure controllers paired with this computer and an account
// (a small HTTPS double of the test) that lists only A, with A's LAN key. A
// joins WiFi and is switched to it; after the page starts again B, never opened
// since, is pinned to WiFi: it asks B for its serial over Bluetooth, and B never shows A's
// address, never takes A's key, and nothing meant for B reaches A.

import assert from 'node:assert/strict';
import { createServer } from 'node:https';
import { appendFile, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { callBridge, env, reloadPage as reloadPageOf, saveScreenshot, seedPairedController, startAppWithoutLanKeys, waitFor, waitForDevice } from './lib/app.mjs';
import { pairedSecureController } from './lib/fixtures.mjs';
import { pageOf } from './lib/page.mjs';
import { testCertificates } from './lib/tls.mjs';

const controllerFiles = (serial) => ({
  '/system.json': { model: 'zelvo-brava-sense', serial, serial_number: serial, firmware: '3.1.0', hw_variant: 'zelvo-brava', timezone: 'UTC' },
  '/controller.json': { id: `controller-${serial}`, peripherals: { outputs: [{ id: '1', type: 'switching' }, { id: '2', type: 'switching' }] } },
  '/show.json': { shows: [{ id: 0, name: 'Ambient', isEnabled: true, triggerType: 'manual', outputs: [] }] },
});
const controller = (id, name, serial, key) => pairedSecureController({ id, name, serial, key, rssi: -50, files: controllerFiles(serial) });
const A = controller('sim-identity-a', 'ZELVO-51A0', 'ZV-0051A0', '51'.repeat(32));
const B = controller('sim-identity-b', 'ZELVO-51B0', 'ZV-0051B0', '5b'.repeat(32));

// The account: it lists A alone and hands out the LAN key it holds for A.
async function startAccount(tls) {
  const account = { requests: [], keyOfA: null };
  const server = createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    account.requests.push(`${req.method} ${req.url}`);
    const json = (status, value) => res.writeHead(status, { 'content-type': 'application/json' }).end(JSON.stringify(value));
    if (req.headers.authorization !== 'Bearer e2e-access') return json(401, { error: 'unauthorized' });
    if (req.method === 'GET' && req.url === '/devices') {
      return json(200, {
        devices: [{ device_id: 'cloud-a', label: 'A', model: 'brava', serial_number: A.serial, firmware: '3.1.0', controller_name: 'A', registered_at: 1 }],
      });
    }
    if (req.method === 'GET' && req.url === '/devices/cloud-a/lan-key' && account.keyOfA) return json(200, { lan_key: account.keyOfA });
    return json(404, { error: 'not_found' });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  account.origin = `https://127.0.0.1:${server.address().port}`;
  account.close = () => new Promise((resolve) => server.close(resolve));
  return account;
}

describe('two controllers, one of them on WiFi, and an account that lists only it', () => {
  let session;
  let page;
  let account;
  let addressOfA;
  const dir = join(env.outDir, 'lan-identity');
  const js = (script, args = []) => session.execute(script, args);
  const card = (id) => `.dm-card[data-device-id="${id}"]`;
  const chip = (id) => js('return document.querySelector(arguments[0] + " .conn-chip")?.title ?? null;', [card(id)]);
  const stored = (key) => js('return JSON.parse(localStorage.getItem(arguments[0]) ?? "null");', [key]);
  const lanKeys = async () => {
    const answer = await callBridge(session, 'credentials.read', 'lan-keys');
    assert.equal(answer.ok, true, answer.error);
    return JSON.parse(answer.value ?? '{}');
  };
  const record = async (id) => JSON.parse((await readFile(join(dir, 'controllers.record.json'), 'utf8').catch(() => '')) || '{}')[id] ?? [];
  const openDeviceManager = () => js("[...document.querySelectorAll('.sidebar-nav-item')].find((b) => b.textContent === 'Device Manager').click();");
  async function pinWifi(id) {
    await openDeviceManager();
    await page.click('Connection type: BLE \u25BE', card(id));
    await page.click('\u25CB WiFi', card(id));
  }
  // A new page: what it keeps in memory (the serials of controllers it read) is gone, what it stored is read back.
  const reloadPage = () => reloadPageOf(session);
  const bothConnected = async () => {
    for (const c of [A, B]) {
      await waitForDevice(session, c.id, `${c.name} to connect`, (s) => s.connectionState === 'connected', { timeoutMs: 40000, intervalMs: 200 });
    }
  };

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    await mkdir(dir, { recursive: true });
    const tls = await testCertificates(dir);
    account = await startAccount(tls);
    const dataHome = join(dir, 'data');
    await seedPairedController({ dataHome, devicesFile: join(dir, 'controllers.json'), controllers: [A, B], paired: A, key: A.enrollmentKeys[0] });
    // B is paired with this computer too.
    const dataDir = join(dataHome, 'com.zelvo.controlcenter');
    const managed = JSON.parse(await readFile(join(dataDir, 'managed-ble-devices.json'), 'utf8'));
    managed.managedDeviceIds.push(B.id);
    managed.managedDeviceNames[B.name] = B.id;
    const keys = JSON.parse(await readFile(join(dataDir, 'ble-enrollment-keys.json'), 'utf8'));
    keys[B.serial] = B.enrollmentKeys[0];
    await writeFile(join(dataDir, 'managed-ble-devices.json'), JSON.stringify(managed, null, 2));
    await writeFile(join(dataDir, 'ble-enrollment-keys.json'), JSON.stringify(keys, null, 2));
    await appendFile(env.appEnv, `ZELVO_API_ORIGIN='${account.origin}'\nZELVO_API_CA_FILE='${tls.caFile}'\n`);
    session = await startAppWithoutLanKeys();
    page = pageOf(session);
    await bothConnected();
  });

  after(async () => {
    // The keyring outlives each file of a run: a session left in it would sign in the files after this one.
    if (session) await callBridge(session, 'credentials.delete', 'cloud-session').catch(() => {});
    if (session) await session.delete().catch(() => {});
    await rm(env.appEnv, { force: true });
    await account?.close();
  });

  test('A joins WiFi and is reached there with a key of its own; its serial and endpoint are kept', async () => {
    await page.openDevice(A.id);
    await page.openTab('WiFi Settings');
    addressOfA = await page.joinSimulatedWifi();

    await pinWifi(A.id);
    await waitFor('A on WiFi', async () => (await chip(A.id)) === `LAN ${addressOfA}`, { timeoutMs: 45000, intervalMs: 250 }).catch(async (error) => {
      await saveScreenshot(session, 'lan-identity-a-not-connected.png');
      throw error;
    });
    const keyOfA = (await lanKeys())[A.id];
    assert.match(keyOfA ?? '', /^[A-Za-z0-9+/]{43}=$/);
    assert.deepEqual(await stored('zelvo_device_serials'), { [A.id]: A.serial });
    assert.deepEqual((await stored('zelvo_lan_endpoints'))[A.id], {
      ip: addressOfA,
      tcpPort: 5886,
      udpPort: 5885,
      serial: A.serial,
      discoveredAt: (await stored('zelvo_lan_endpoints'))[A.id].discoveredAt,
      serialProven: true,
    });
    // The account holds the same key for A, and the page is signed in to it after the restart.
    account.keyOfA = keyOfA;
    const signedIn = await callBridge(
      session,
      'credentials.store',
      'cloud-session',
      JSON.stringify({ accessToken: 'e2e-access', refreshToken: null, idToken: null, expiresAt: null, updatedAt: Date.now() }),
    );
    assert.equal(signedIn.ok, true, signedIn.error);
  });

  test('after the page starts again, B, pinned to WiFi before it was opened, never takes A’s address or key', async () => {
    assert.ok(addressOfA, 'A is on WiFi');
    // The page starts again (the simulated controllers draw new addresses when the whole program does).
    await reloadPage();
    await bothConnected();
    await waitFor('A on WiFi again', async () => {
      await openDeviceManager();
      return (await chip(A.id)) === `LAN ${addressOfA}`;
    }, { timeoutMs: 45000, intervalMs: 500 });
    const keyOfA = (await lanKeys())[A.id];
    const before = (await record(A.id)).length;

    await pinWifi(B.id);
    const settled = await waitFor('B’s WiFi route to settle', async () => {
      // Past its Bluetooth signal ("-50 dBm") and the checks under way ("Checking…").
      const title = await chip(B.id);
      return title && !/…$/.test(title) && !/dBm$/.test(title) ? title : null;
    }, { timeoutMs: 45000, intervalMs: 250 });
    await saveScreenshot(session, 'lan-identity-b-pinned.png');
    assert.notEqual(settled, `LAN ${addressOfA}`);
    // B told its own serial over Bluetooth; nothing of A's was taken for it.
    assert.equal((await stored('zelvo_device_serials'))[B.id], B.serial);
    assert.notEqual((await stored('zelvo_lan_endpoints'))?.[B.id]?.ip, addressOfA);
    const keys = await lanKeys();
    assert.notEqual(keys[B.id], keyOfA);
    assert.equal(keys[A.id], keyOfA);
    assert.ok(!account.requests.includes('GET /devices/cloud-a/lan-key'), account.requests.join(', '));
    // A received nothing over the LAN meanwhile but its own route probes (which touch no file), so nothing meant for B.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    const probes = ['request_telemetry', 'get_diagnostics'];
    assert.deepEqual(
      (await record(A.id)).slice(before).filter((entry) => entry.road === 'lan' && !probes.includes(entry.command)),
      [],
    );
  });
});

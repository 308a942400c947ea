// The real window without the simulated radio: the program talks to BlueZ over
// its system bus, here a private bus on which the BlueZ double carries one
// simulated secure controller. The controller is found, probed, paired through
// the pair dialog, opened in its workspace and sent a command, every step
// through the BlueZ backend.

import assert from 'node:assert/strict';
import { mkdir, rm, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { env, invoke, readText, saveScreenshot, startApp, waitFor, waitForDevice } from './lib/app.mjs';
import { startHelper, stopHelper } from './lib/helpers.mjs';

// Over BlueZ a controller is known by its Bluetooth address.
const SECURE = { kind: 'secure', id: 'C0:FF:EE:5C:1D:01', name: 'ZELVO-5C1D', serial: 'ZV-000456', rssi: -62 };

const row = (list, id) => `ul[aria-label="${list}"] [data-device-id="${id}"]`;

describe('a secure controller through BlueZ', () => {
  let session;
  let bus;
  let bluez;
  const dir = join(env.outDir, 'bluez');

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    await mkdir(dir, { recursive: true });
    const double = join(env.buildDir, 'tests', 'support', 'zelvo-bluez-double');
    assert.ok(existsSync(double), `${double} is not built`);

    // The program's "system" bus: a private one, so no root and no real BlueZ.
    const address = `unix:path=${join(dir, 'system-bus')}`;
    ({ child: bus } = await startHelper(
      'dbus-daemon',
      ['--session', '--nofork', '--nopidfile', `--address=${address}`, '--print-address=1'],
      /unix:/,
      join(dir, 'bus.log'),
    ));
    const devices = join(dir, 'sim-devices.json');
    await writeFile(devices, JSON.stringify([SECURE]));
    ({ child: bluez } = await startHelper(double, ['--bus', address, '--devices', devices], /^ready$/m, join(dir, 'bluez-double.log')));

    await writeFile(
      env.appEnv,
      [`DBUS_SYSTEM_BUS_ADDRESS='${address}'`, `XDG_DATA_HOME='${join(dir, 'data')}'`].join('\n') + '\n',
    );
    session = await startApp();
  });

  after(async () => {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
    await stopHelper(bluez);
    await stopHelper(bus);
  });

  test('a scan finds the controller by its Bluetooth address', async () => {
    const scanned = await invoke(session, 'start_ble_scan', {});
    assert.equal(scanned.ok, true, scanned.error);
    assert.equal(scanned.value.transportReady, true);
    const found = scanned.value.discoveredDevices.find((s) => s.deviceId === SECURE.id);
    assert.ok(found, JSON.stringify(scanned.value));
    assert.equal(found.name, SECURE.name);
    assert.equal(found.status, 'adopt');
    await waitFor('the nearby card', () =>
      session.execute('return !!document.querySelector(arguments[0]);', [row('Nearby devices', SECURE.id)]),
    { timeoutMs: 15000 });
  });

  test('it is probed, paired through the dialog and opens in its workspace', async () => {
    const probe = await invoke(session, 'probe_device_auth', { peripheralId: SECURE.id });
    assert.equal(probe.ok, true, probe.error);
    assert.equal(probe.value.authModel, 3);
    assert.equal(probe.value.serial, SECURE.serial);

    await session.execute("document.querySelector(arguments[0]).querySelector('.dm-card-actions button').click();", [
      row('Nearby devices', SECURE.id),
    ]);
    await waitFor('the pair dialog', () =>
      session.execute("const d = document.querySelector('[role=dialog] h2'); return d && d.textContent;").then(
        (t) => t === `Pair ${SECURE.name}`,
      ),
    { timeoutMs: 15000 });
    await session.execute(
      "[...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent === 'Pair').click();",
    );
    // Enrolled and connected by itself, the controller opens in its workspace.
    await waitFor('the workspace of the paired controller', () =>
      session.execute(
        "const h = document.querySelector('.workspace h1'); return !!h && h.textContent === arguments[0];",
        [SECURE.name],
      ),
    { timeoutMs: 20000, intervalMs: 200 });
    const paired = await waitForDevice(
      session,
      SECURE.id,
      'the paired controller to be managed and connected',
      (s) => s.connectionState === 'connected',
    );
    assert.equal(paired.status, 'managed');
    await saveScreenshot(session, 'bluez-device-open.png');
  });

  test('it answers a command over its secure session', async () => {
    // The auto-connect's link preparation ends with the session start; a
    // command sent before that would prepare the link a second time beside it.
    await waitFor('the secure session on the new link', async () =>
      (await readText(env.appStdout)).includes(`[v1] \u2190 Session::Start OK on ${SECURE.id}`),
    { timeoutMs: 20000, intervalMs: 200 });

    const sent = await invoke(session, 'send_ble_command', { deviceId: SECURE.id, commandText: 'GET_SYSTEM' });
    assert.equal(sent.ok, true, sent.error);
    const device = sent.value.discoveredDevices.find((s) => s.deviceId === SECURE.id);
    assert.equal(device.lastResponseCommand, 'GET_SYSTEM');
    assert.equal(JSON.parse(device.lastResponsePayload).serial, SECURE.serial);
  });
});

// A LAN output held on for a page is let go with that page: the simulated
// secure controller joins WiFi and takes a LAN key over Bluetooth, the page
// holds an output on over UDP (the native side re-sends the "on" every
// heartbeat), then the page reloads. The reloaded page knows nothing of the
// hold, so the controller gets one "off" and then no datagram at all.

import assert from 'node:assert/strict';
import { mkdir, readFile, rm } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { env, invoke, seedPairedController, startApp, waitFor, waitForDevice } from './lib/app.mjs';

const KEY = '5d'.repeat(32);
const LAN_KEY = Buffer.alloc(32, 0x4c).toString('base64');
const DEVICE = {
  kind: 'secure',
  id: 'sim-secure-lan-holds',
  name: 'ZELVO-LH0LD',
  serial: 'ZV-000618',
  authModel: 3,
  pairingMode: false,
  rssi: -50,
  enrollmentSlots: 2,
  enrollmentKeys: [KEY],
  files: {
    '/system.json': { serial: 'ZV-000618', model: 'zelvo-brava' },
    '/controller.json': {
      id: 'controller-lan-holds',
      peripherals: { outputs: [1, 2].map((n) => ({ id: String(n), type: 'switching' })) },
    },
    '/show.json': { shows: [] },
  },
};

describe('a held LAN output ends with its page', () => {
  let session;
  let address;
  const dir = join(env.outDir, 'lan-holds');
  const recordFile = join(dir, 'controllers.record.json');
  const send = async (commandText) => {
    const answer = await invoke(session, 'send_ble_command', { deviceId: DEVICE.id, commandText });
    assert.ok(answer.ok, answer.error);
    return answer.value.discoveredDevices.find((d) => d.deviceId === DEVICE.id);
  };
  /** The live-output datagrams the controller took, in order: "output1 on", "output1 off". */
  const datagrams = async () => {
    const record = JSON.parse((await readFile(recordFile, 'utf8').catch(() => '')) || '{}');
    return (record[DEVICE.id] ?? []).filter((entry) => entry.command === 'LIVE_OUTPUT').map((entry) => entry.argument);
  };

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    await mkdir(dir, { recursive: true });
    await seedPairedController({
      dataHome: join(dir, 'data'),
      devicesFile: join(dir, 'controllers.json'),
      controllers: [DEVICE],
      paired: DEVICE,
      key: KEY,
    });
    session = await startApp();
    await waitForDevice(session, DEVICE.id, 'the controller to connect', (s) => s.connectionState === 'connected', {
      timeoutMs: 40000,
      intervalMs: 200,
    });
  });

  after(async () => {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
  });

  test('the controller joins WiFi and takes a LAN key', async () => {
    await send('SET_WIFI:{"type":"station","ssid":"Haunted-House","password":"boo-12345"}');
    const status = await waitFor(
      'the controller on the network',
      async () => {
        const reply = JSON.parse((await send('GET_WIFI_STATUS')).lastResponsePayload ?? '{}');
        return reply.connected && reply.ip ? reply : null;
      },
      { timeoutMs: 20000, intervalMs: 300 },
    );
    address = status.ip;
    const pushed = await invoke(session, 'ble_provision_lan_key', { deviceId: DEVICE.id, keyB64: LAN_KEY });
    assert.ok(pushed.ok, pushed.error);
  });

  test('an output held over the LAN goes off once when its page reloads, and nothing follows', async () => {
    const held = await invoke(session, 'lan_live_output', { ip: address, keyB64: LAN_KEY, output: 'output1', state: true });
    assert.ok(held.ok, held.error);
    // The heartbeat runs: the "on" again every half second.
    await waitFor('the heartbeat', async () => (await datagrams()).filter((d) => d === 'output1 on').length >= 3, {
      timeoutMs: 10000,
      intervalMs: 100,
    });
    assert.ok(!(await datagrams()).includes('output1 off'));

    await session.execute('window.__beforeReload = true; setTimeout(() => location.reload(), 20);');
    await waitFor('the reloaded page', () =>
      session.execute("return document.readyState === 'complete' && typeof window.__ZELVO__ === 'object' && !window.__beforeReload;"),
    { timeoutMs: 20000 });
    await waitFor('the off', async () => (await datagrams()).includes('output1 off'), { timeoutMs: 5000, intervalMs: 100 });
    const atOff = await datagrams();
    assert.equal(atOff.at(-1), 'output1 off', 'nothing after the off');
    assert.equal(atOff.filter((d) => d === 'output1 off').length, 1);
    // Three heartbeat periods later nothing more has come.
    await new Promise((resolve) => setTimeout(resolve, 1600));
    assert.deepEqual(await datagrams(), atOff);
  });
});

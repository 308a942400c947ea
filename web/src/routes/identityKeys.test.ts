// Whose a key is, and what becomes of keys and serials as controllers are set
// up, moved and re-keyed. A is the controller being used (serial ZV-A, 10.0.0.5),
// B another one (ZV-B, 10.0.0.9). The fake network delivers a frame to whatever
// listens at its address; only a controller holding the key opens it.

import { beforeEach, describe, expect, it, vi } from 'vitest';
import { A, A_IP, B, B_IP, ctlA, ctlB, KEY_FRESH, lan, useIdentityKit } from '../testing/identityKit';
import { loadDeviceSerials, useDeviceSerialStore } from '../stores/deviceSerialStore';
import { vouchedSerial } from '../stores/lanStore';
import { useRouteStore } from '../stores/routeStore';
import {
  deliverKeys,
  fakeLan,
  holdKey,
  KEY_A,
  KEY_B,
  lanDevice,
  linkOverBluetooth,
  manage,
  registered,
  signIn,
  type NetController,
  type RouteKit,
} from '../testing/routeKit';
import { keepSerial, keepSerialFromBluetooth } from './deviceSerials';
import { lanKeyForDevice, SHARED_KEY } from './lanKey';
import { KEY_UNCONFIRMED } from './lanProof';
import { chipForm } from './wifiReach';
import { resolveLanEndpoint } from './lanResolve';
import { probeLanRoute, serialOf, validateRoute } from './probe';

const ids = useIdentityKit();
const { announce, notOnBluetooth, storedKeys } = ids;
let kit: RouteKit;
beforeEach(() => {
  kit = ids.kit();
});
const pinWifi = (...ids: string[]) => ids.forEach((id) => useRouteStore.getState().setRoute(id, 'wifi', { pinned: true }));
const statusOf = (id: string) => useRouteStore.getState().statusByDevice[id];
/** A serial kept by an earlier build, which recorded nowhere how it was learnt. */
const keptBefore = (id: string, serial: string) => useDeviceSerialStore.getState().keepSerial(id, serial);

describe('a key held from before, with no record of the serial it was vouched for', () => {
  beforeEach(() => {
    manage(A, B);
    pinWifi(A);
    notOnBluetooth();
  });

  it('never makes A the lone controller that answers to it', async () => {
    // The earlier fault: A was given B's key. B has not been opened on this computer.
    void lan().setKey(A, KEY_B);
    announce(lanDevice('ZV-B', B_IP));
    const net = fakeLan(kit.bridge, [ctlB]);
    await validateRoute(A);
    expect(statusOf(A)).toEqual({ health: 'error', detail: chipForm(KEY_UNCONFIRMED), full: KEY_UNCONFIRMED, signal: null });
    expect(net.delivered).toEqual([]);
    expect(serialOf(A)).toBeUndefined();
    expect(lan().endpointByDevice[A]).toBeUndefined();
    // B, opened over Bluetooth, is the only device with its serial.
    keepSerialFromBluetooth(B, { serial: 'ZV-B' });
    expect(useDeviceSerialStore.getState().serialByDevice).toEqual({ [B]: 'ZV-B' });
  });

  it('is confirmed once the device’s Bluetooth tells the serial it answers with, and then trusted as it stands', async () => {
    void lan().setKey(A, KEY_A);
    keptBefore(A, 'ZV-A');
    lan().setEndpoint(A, { ip: A_IP, tcpPort: 5886, udpPort: 5885, serial: 'ZV-A', discoveredAt: 0 });
    announce(lanDevice('ZV-A', A_IP));
    const net = fakeLan(kit.bridge, [ctlA]);
    await validateRoute(A);
    expect(statusOf(A)?.detail).toBe(chipForm(KEY_UNCONFIRMED));
    expect(net.delivered).toEqual([]);

    const controller = linkOverBluetooth(kit.bridge, A, 'ZV-A');
    await validateRoute(A);
    expect(statusOf(A)).toMatchObject({ health: 'connected', detail: `LAN ${A_IP}` });
    expect(controller.commands).toEqual(['GET_SYSTEM']);
    expect(vouchedSerial(lan(), A, KEY_A)).toBe('ZV-A');
    const record = localStorage.getItem('zelvo_lan_key_serials')!;
    expect(Object.values(JSON.parse(record)[A])).toEqual(['ZV-A']);
    expect(record).not.toContain(KEY_A);

    net.delivered.length = 0;
    await validateRoute(A);
    expect(net.delivered.map((d) => d.command)).toEqual(['request_telemetry', 'get_diagnostics']);
  });

  it('is confirmed, signed in, when the account’s key for the device’s serial is that key', async () => {
    void lan().setKey(A, KEY_A);
    keptBefore(A, 'ZV-A');
    signIn();
    kit.bridge.answer('cloud_list_devices', [registered('cloud-a', 'ZV-A')]).answer('cloud_get_device_lan_key', { lan_key: KEY_A });
    announce(lanDevice('ZV-A', A_IP));
    fakeLan(kit.bridge, [ctlA]);
    await validateRoute(A);
    expect(statusOf(A)).toMatchObject({ health: 'connected', detail: `LAN ${A_IP}` });
    expect(vouchedSerial(lan(), A, KEY_A)).toBe('ZV-A');
  });
});

describe('a serial, by how it came', () => {
  beforeEach(() => manage(A, B));

  it.each<[string, () => void, () => boolean, { kept: boolean; a?: string; b?: string; bEndpoint: boolean }]>([
    ['read, no other device holds it', () => undefined, () => keepSerial(A, 'ZV-A', 'read'), { kept: true, a: 'ZV-A', bEndpoint: true }],
    [
      'read, another managed device holds it',
      () => keepSerial(B, 'ZV-B', 'read'),
      () => keepSerial(A, 'zv-b', 'read'),
      { kept: false, b: 'ZV-B', bEndpoint: true },
    ],
    [
      'told over Bluetooth, another device read it: taken from it with its endpoint',
      () => keepSerial(B, 'ZV-A', 'read'),
      () => keepSerial(A, 'ZV-A', 'told'),
      { kept: true, a: 'ZV-A', bEndpoint: false },
    ],
    [
      'read, the device told another itself',
      () => keepSerial(A, 'ZV-A', 'told'),
      () => keepSerial(A, 'ZV-X', 'read'),
      { kept: false, a: 'ZV-A', bEndpoint: true },
    ],
  ])('%s', (_what, before, keep, expected) => {
    lan().setEndpoint(B, { ip: B_IP, tcpPort: 5886, udpPort: 5885, serial: null, discoveredAt: 1 });
    before();
    expect(keep()).toBe(expected.kept);
    const serials = useDeviceSerialStore.getState().serialByDevice;
    expect([serials[A], serials[B]]).toEqual([expected.a, expected.b]);
    expect(lan().endpointByDevice[B] !== undefined).toBe(expected.bEndpoint);
  });

  it('read back, one held by two devices counts for neither unless a device told it', () => {
    localStorage.setItem('zelvo_device_serials', JSON.stringify({ [A]: 'ZV-B', [B]: 'ZV-B', c: 'ZV-C', d: 'ZV-D', e: 'zv-d' }));
    expect(loadDeviceSerials()).toEqual({ c: 'ZV-C' });
    localStorage.setItem('zelvo_device_serials_told', JSON.stringify({ [B]: 'ZV-B' }));
    expect(loadDeviceSerials()).toEqual({ [B]: 'ZV-B', c: 'ZV-C' });
  });
});

describe('a key made for the device', () => {
  beforeEach(() => manage(A));

  it('is stored before it is pushed: a keyring that refuses the write fails the key step, and nothing is pushed', async () => {
    linkOverBluetooth(kit.bridge, A, 'ZV-A');
    const pushed = deliverKeys(kit.bridge);
    vi.spyOn(kit.bridge.api.credentials, 'store').mockRejectedValue('Secret Service is locked');
    await expect(lanKeyForDevice(A, undefined, { establishKey: true })).rejects.toMatchObject({
      kind: 'no-key',
      message: "Couldn't save the WiFi key — Secret Service is locked. Unlock the system keyring, then try again.",
    });
    expect(pushed()).toEqual([]);
    expect(lan().keyByDevice[A]).toBeUndefined();
    expect(lan().pendingKeyByDevice[A]).toBeUndefined();
  });

  it.each<[string, 'pushed' | 'held' | 'account']>([
    ['a new key the controller took though its push timed out', 'pushed'],
    ['the account’s key, pushed again, that never reached the controller', 'held'],
    ['the account’s key, pushed again, that reached the controller', 'account'],
  ])('%s: both stay candidates until the controller answers to one, which is kept', async (_what, controllerUses) => {
    linkOverBluetooth(kit.bridge, A, 'ZV-A');
    announce(lanDevice('ZV-A', A_IP));
    const controller: NetController = { ...ctlA, key: KEY_A };
    const net = fakeLan(kit.bridge, [controller]);
    const keyringAtPush: Array<Record<string, string>> = [];
    kit.bridge.on('ble_provision_lan_key', (args) => {
      keyringAtPush.push(storedKeys());
      if (controllerUses !== 'held') controller.key = String(args.keyB64);
      return Promise.reject('BLE command timed out after 10000 ms');
    });
    if (controllerUses === 'pushed') {
      await resolveLanEndpoint(A, undefined, 'wifi');
    } else {
      holdKey(A, KEY_A, 'ZV-A');
      signIn();
      kit.bridge.answer('cloud_list_devices', [registered('cloud-a', 'ZV-A')]).answer('cloud_get_device_lan_key', { lan_key: KEY_FRESH });
      await resolveLanEndpoint(A, 'ZV-A', 'wifi', { rediscover: true, refreshKey: true });
    }
    const pushedKey = String(kit.bridge.callsOf('ble_provision_lan_key')[0]!.keyB64);
    expect(keyringAtPush).toEqual([controllerUses === 'pushed' ? { [`${A}#pending`]: pushedKey } : { [A]: KEY_A, [`${A}#pending`]: KEY_FRESH }]);
    await vi.advanceTimersByTimeAsync(0);
    expect(storedKeys()).toEqual({ [A]: controller.key });
    expect(lan().pendingKeyByDevice).toEqual({});
    expect(net.delivered.filter((d) => d.opened).map((d) => d.keyB64)).toEqual([controller.key]);
  });
});

describe('a controller that moved while out of Bluetooth range, not signed in', () => {
  it('is proven at its new address with the key held for it, in the same probe', async () => {
    manage(A);
    pinWifi(A);
    holdKey(A, KEY_A, 'ZV-A');
    lan().setEndpoint(A, { ip: A_IP, tcpPort: 5886, udpPort: 5885, serial: 'ZV-A', discoveredAt: 0 });
    announce(lanDevice('ZV-A', '10.0.0.6'));
    notOnBluetooth();
    fakeLan(kit.bridge, [{ ...ctlA, ip: '10.0.0.6' }]);
    await expect(probeLanRoute(A, 'ZV-A', 'wifi')).resolves.toMatchObject({ health: 'connected', detail: 'LAN 10.0.0.6' });
    expect(lan().endpointByDevice[A]).toMatchObject({ ip: '10.0.0.6', serial: 'ZV-A' });
    expect(lan().keyByDevice[A]).toBe(KEY_A);
  });
});

describe('a held key the controller closes the connection on', () => {
  it('is pushed to it again over its Bluetooth link, and the route answers in the same probe', async () => {
    manage(A);
    pinWifi(A);
    void lan().setKey(A, KEY_B);
    linkOverBluetooth(kit.bridge, A, 'ZV-A');
    announce(lanDevice('ZV-A', A_IP));
    const controllerA: NetController = { ...ctlA, key: KEY_A, hangsUp: true };
    fakeLan(kit.bridge, [controllerA]);
    kit.bridge.on('ble_provision_lan_key', (args) => (controllerA.key = String(args.keyB64)));
    await expect(probeLanRoute(A, undefined, 'wifi')).resolves.toMatchObject({ health: 'connected', detail: `LAN ${A_IP}` });
    expect(kit.bridge.callsOf('ble_provision_lan_key')).toEqual([{ deviceId: A, keyB64: KEY_B }]);
    expect(vouchedSerial(lan(), A, KEY_B)).toBe('ZV-A');
  });
});

describe('one key held for two controllers', () => {
  beforeEach(() => {
    manage(A, B);
    pinWifi(A, B);
    void lan().setKey(A, KEY_B);
    holdKey(B, KEY_B, 'ZV-B');
    announce(lanDevice('ZV-A', A_IP), lanDevice('ZV-B', B_IP));
    notOnBluetooth();
  });

  it('is replaced on A’s next Bluetooth link by a key of its own, and B is cleared then', async () => {
    keptBefore(A, 'ZV-A');
    const controllerA: NetController = { ...ctlA, key: KEY_B };
    fakeLan(kit.bridge, [controllerA, ctlB]);
    await expect(resolveLanEndpoint(A, undefined, 'wifi')).rejects.toMatchObject({ kind: 'no-key', message: SHARED_KEY });
    await expect(resolveLanEndpoint(B, 'ZV-B', 'wifi')).rejects.toMatchObject({ kind: 'no-key', message: SHARED_KEY });

    linkOverBluetooth(kit.bridge, A, 'ZV-A');
    kit.bridge.on('ble_provision_lan_key', (args) => (controllerA.key = String(args.keyB64)));
    const resolved = await resolveLanEndpoint(A, undefined, 'wifi');
    expect(resolved).toMatchObject({ ip: A_IP });
    expect(resolved.keyB64).not.toBe(KEY_B);
    expect(lan().keyByDevice[A]).toBe(controllerA.key);
    await expect(resolveLanEndpoint(B, 'ZV-B', 'wifi')).resolves.toEqual({ ip: B_IP, keyB64: KEY_B, tcpPort: 5886 });
  });

  it('is probed again the moment A’s Bluetooth link is up, whatever its back-off', async () => {
    keptBefore(A, 'ZV-A');
    const controllerA: NetController = { ...ctlA, key: KEY_B };
    fakeLan(kit.bridge, [controllerA, ctlB]);
    await validateRoute(A);
    expect(statusOf(A)).toMatchObject({ health: 'error', detail: chipForm(SHARED_KEY) });
    kit.bridge.on('ble_provision_lan_key', (args) => (controllerA.key = String(args.keyB64)));
    linkOverBluetooth(kit.bridge, A, 'ZV-A');
    await vi.advanceTimersByTimeAsync(0);
    expect(statusOf(A)).toMatchObject({ health: 'connected', detail: `LAN ${A_IP}` });
  });

  it('gives no new key to a device whose serial is unknown', async () => {
    linkOverBluetooth(kit.bridge, A, null);
    announce(lanDevice('ZV-A', A_IP));
    fakeLan(kit.bridge, [ctlA, ctlB]);
    await expect(resolveLanEndpoint(A, undefined, 'wifi')).rejects.toMatchObject({ kind: 'no-key', message: SHARED_KEY });
    expect(kit.bridge.callsOf('ble_provision_lan_key')).toEqual([]);
    expect(lan().keyByDevice[A]).toBe(KEY_B);
  });
});

describe('making a key while signed in', () => {
  it.each<[string, boolean, () => void]>([
    ['not signed in', true, () => undefined],
    ['the account lists no device of the serial', true, () => kit.bridge.answer('cloud_list_devices', [registered('cloud-b', 'ZV-B')])],
    ['the key read answers 404', true, () => accountWithKeyRead('HTTP 404 Not Found')],
    ['the key read answers 403', true, () => accountWithKeyRead('HTTP 403 Forbidden')],
    ['the listing fails', false, () => kit.bridge.fail('cloud_list_devices', 'HTTP 500 Internal Server Error')],
    ['the key read fails', false, () => accountWithKeyRead('HTTP 500 Internal Server Error')],
    // A refused session ends: the key step runs as not signed in.
    ['the session is refused', true, () => accountWithKeyRead('HTTP 401 Unauthorized')],
    ['the listing refuses the session', true, () => kit.bridge.fail('cloud_list_devices', 'HTTP 401 Unauthorized')],
  ])('%s: a key is made: %s', async (what, minted, account) => {
    manage(A);
    if (what !== 'not signed in') signIn();
    account();
    linkOverBluetooth(kit.bridge, A, 'ZV-A');
    const pushed = deliverKeys(kit.bridge);
    const pending = lanKeyForDevice(A, 'ZV-A', { establishKey: true });
    if (minted) {
      const key = await pending;
      expect(pushed()).toEqual([key]);
    } else {
      await expect(pending).rejects.toMatchObject({ kind: 'no-key', message: expect.stringMatching(/^Couldn't get the WiFi key from your account — HTTP/) });
      expect(pushed()).toEqual([]);
      expect(kit.lines()).not.toContain(`[lan-key] ${A} key pushed over BLE (newly minted)`);
    }
  });
});

function accountWithKeyRead(failure: string) {
  kit.bridge.answer('cloud_list_devices', [registered('cloud-a', 'ZV-A')]).fail('cloud_get_device_lan_key', failure);
}

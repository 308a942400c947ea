// Whose a key is, and what becomes of keys and serials as controllers are set
// up, moved and re-keyed. A is the controller being used (serial ZV-A, 10.0.0.5),
// B another one (ZV-B, 10.0.0.9). The fake network delivers a frame to whatever
// listens at its address; only a controller holding the key opens it.

import { beforeEach, describe, expect, it, vi } from 'vitest';
import { A, A_IP, B, B_IP, ctlA, ctlB, KEY_FRESH, lan, useIdentityKit } from '../testing/identityKit';
import { loadDeviceSerials, useDeviceSerialStore } from '../stores/deviceSerialStore';
import { vouchedSerial } from '../stores/lanStore';
import { useRouteStore } from '../stores/routeStore';
import { useAppStore } from '../stores/appStore';
import { INITIAL_SNAPSHOT } from '../stores/constants';
import { useDeviceDataStore } from '../stores/deviceDataStore';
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
import { markStoredKeysUpgraded, STORAGE_KEYS_UPGRADED } from './keyUpgrade';
import { lanKeyForDevice, SHARED_KEY } from './lanKey';
import { KEY_UNCONFIRMED, KEY_UNCONFIRMED_NO_BLUETOOTH } from './lanProof';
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

  it('is confirmed, signed in, when the account’s key for the serial the device told is that key', async () => {
    void lan().setKey(A, KEY_A);
    useDeviceSerialStore.getState().keepSerial(A, 'ZV-A', true);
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

const MOVED_IP = '10.0.0.6';
/** A on WiFi, its key vouched and its endpoint proven at A_IP, linked over Bluetooth where it reports `reported`. */
function provenAtLinkedReporting(reported: string): void {
  manage(A, B);
  pinWifi(A);
  holdKey(A, KEY_A, 'ZV-A');
  lan().setEndpoint(A, { ip: A_IP, tcpPort: 5886, udpPort: 5885, serial: 'ZV-A', discoveredAt: 0 });
  linkOverBluetooth(kit.bridge, A, 'ZV-A');
  useDeviceDataStore.setState({ wifiStatusByDevice: { [A]: { connected: true, mode: 'sta', ssid: 'home', ip: reported, clients: null, rssi: -50 } } });
}

describe('a controller linked over Bluetooth that reports another address than the one proven for it', () => {
  it.each<[string, NetController[]]>([
    ['another controller now at the old address', [{ ...ctlA, ip: MOVED_IP }, { ...ctlB, ip: A_IP }]],
    ['nobody at the old address', [{ ...ctlA, ip: MOVED_IP }]],
  ])('is proven at the address it reports, on the quick probe of a route that answered before (%s)', async (_name, controllers) => {
    provenAtLinkedReporting(MOVED_IP);
    // The router's announcements lag behind: the old address is still announced for A.
    announce(lanDevice('ZV-A', A_IP));
    const net = fakeLan(kit.bridge, controllers);
    await validateRoute(A, { quickFail: true });
    expect(statusOf(A)).toMatchObject({ health: 'connected', detail: `LAN ${MOVED_IP}` });
    expect(net.at(A_IP)).toEqual([]);
    expect(lan().endpointByDevice[A]).toMatchObject({ ip: MOVED_IP, serial: 'ZV-A' });
    expect(lan().keyByDevice[A]).toBe(KEY_A);
    expect(kit.bridge.callsOf('ble_provision_lan_key')).toEqual([]);
  });
});

describe('a controller linked over Bluetooth whose report of its address is older than the address proven for it', () => {
  it('is reached at the proven address, and nothing goes to the address it reported before it moved', async () => {
    provenAtLinkedReporting(A_IP);
    const controllerA: NetController = { ...ctlA };
    const controllerB: NetController = { ...ctlB };
    const net = fakeLan(kit.bridge, [controllerA, controllerB]);
    announce(lanDevice('ZV-A', A_IP), lanDevice('ZV-B', B_IP));
    await validateRoute(A);
    expect(statusOf(A)).toMatchObject({ health: 'connected', detail: `LAN ${A_IP}` });

    // The router gives A another address and B A's old one; A's report over Bluetooth is not read again.
    [controllerA.ip, controllerB.ip] = [MOVED_IP, A_IP];
    announce(lanDevice('ZV-A', MOVED_IP), lanDevice('ZV-B', A_IP));
    await validateRoute(A);
    expect(statusOf(A)).toMatchObject({ health: 'connected', detail: `LAN ${MOVED_IP}` });
    net.delivered.length = 0;
    await validateRoute(A, { quickFail: true });
    expect(statusOf(A)).toMatchObject({ health: 'connected', detail: `LAN ${MOVED_IP}` });
    expect(net.at(A_IP)).toEqual([]);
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
    // The held key was never A's: A is given a key made for it, not the one it held.
    const [push] = kit.bridge.callsOf('ble_provision_lan_key');
    expect(kit.bridge.callsOf('ble_provision_lan_key')).toHaveLength(1);
    expect(push!.keyB64).not.toBe(KEY_B);
    expect(lan().keyByDevice[A]).toBe(push!.keyB64);
    expect(vouchedSerial(lan(), A, KEY_B)).toBeUndefined();
  });

  it('is B’s, which this computer does not hold for B: once A has a key of its own, a swap of their addresses opens nothing meant for A at B', async () => {
    manage(A, B);
    pinWifi(A);
    void lan().setKey(A, KEY_B);
    linkOverBluetooth(kit.bridge, A, 'ZV-A');
    announce(lanDevice('ZV-A', A_IP), lanDevice('ZV-B', B_IP));
    const controllerA: NetController = { ...ctlA, key: KEY_A, hangsUp: true };
    const controllerB: NetController = { ...ctlB, hangsUp: true };
    const net = fakeLan(kit.bridge, [controllerA, controllerB]);
    kit.bridge.on('ble_provision_lan_key', (args) => (controllerA.key = String(args.keyB64)));
    await expect(probeLanRoute(A, undefined, 'wifi')).resolves.toMatchObject({ health: 'connected', detail: `LAN ${A_IP}` });
    expect(controllerA.key).not.toBe(KEY_B);

    [controllerA.ip, controllerB.ip] = [B_IP, A_IP];
    announce(lanDevice('ZV-A', B_IP), lanDevice('ZV-B', A_IP));
    net.delivered.length = 0;
    await expect(probeLanRoute(A, undefined, 'wifi')).resolves.toMatchObject({ health: 'connected', detail: `LAN ${B_IP}` });
    const openedAtB = net.delivered.filter((d) => d.opened && d.ip === controllerB.ip);
    expect(openedAtB).toEqual([]);
  });
});

describe('a kept serial, read where it may have been another controller’s', () => {
  beforeEach(() => {
    manage(A, B);
    pinWifi(A);
  });

  it('never lets the account vouch B’s key for A, whose serial was only read', async () => {
    // An earlier release's fault left A holding B's key and B's serial, read over the LAN.
    void lan().setKey(A, KEY_B);
    keptBefore(A, 'ZV-B');
    signIn();
    kit.bridge.answer('cloud_list_devices', [registered('cloud-b', 'ZV-B')]).answer('cloud_get_device_lan_key', { lan_key: KEY_B });
    announce(lanDevice('ZV-B', B_IP));
    notOnBluetooth();
    const net = fakeLan(kit.bridge, [ctlB]);
    await validateRoute(A);
    expect(statusOf(A)?.health).toBe('error');
    expect(net.delivered.filter((d) => d.opened && d.command !== 'read_file')).toEqual([]);
    expect(vouchedSerial(lan(), A, KEY_B)).toBeUndefined();
  });

  it('read again at an address, stays read: B telling it over Bluetooth takes it from A, and A reads its own over its link', async () => {
    // Bound to B by a vouch an earlier release made by the kept serial: nothing tells them apart yet.
    void lan().setKey(A, KEY_B, 'ZV-B');
    keptBefore(A, 'ZV-B');
    announce(lanDevice('ZV-B', B_IP));
    notOnBluetooth();
    const net = fakeLan(kit.bridge, [ctlB]);
    await validateRoute(A);
    expect(useDeviceSerialStore.getState().toldByDevice[A]).toBeUndefined();

    keepSerialFromBluetooth(B, { serial: 'ZV-B' });
    expect(useDeviceSerialStore.getState().serialByDevice[A]).toBeUndefined();
    expect(lan().endpointByDevice[A]).toBeUndefined();
    expect(vouchedSerial(lan(), A, KEY_B)).toBeUndefined();
    net.delivered.length = 0;
    await validateRoute(A);
    expect(net.delivered.filter((d) => d.opened && d.command !== 'read_file')).toEqual([]);
  });

  it('kept as told by an earlier release, is checked against the serial A tells over its Bluetooth link, once per link', async () => {
    void lan().setKey(A, KEY_B, 'ZV-B');
    useDeviceSerialStore.getState().keepSerial(A, 'ZV-B', true);
    localStorage.removeItem(STORAGE_KEYS_UPGRADED);
    lan().setEndpoint(A, { ip: B_IP, tcpPort: 5886, udpPort: 5885, serial: 'ZV-B', discoveredAt: 0 });
    announce(lanDevice('ZV-A', A_IP), lanDevice('ZV-B', B_IP));
    const net = fakeLan(kit.bridge, [ctlA, ctlB]);
    const controller = linkOverBluetooth(kit.bridge, A, 'ZV-A');
    await validateRoute(A);
    await validateRoute(A);
    expect(controller.commands.filter((c) => c === 'GET_SYSTEM')).toEqual(['GET_SYSTEM']);
    expect(useDeviceSerialStore.getState().serialByDevice[A]).toBe('ZV-A');
    expect(net.at(B_IP).filter((d) => d.opened && d.command !== 'read_file')).toEqual([]);
  });
});

describe('a controller whose system.json has no serial', () => {
  let controllerA: NetController;
  beforeEach(() => {
    manage(A, B);
    pinWifi(A);
    linkOverBluetooth(kit.bridge, A, null);
    announce(lanDevice(null, A_IP));
    controllerA = { ...ctlA, serial: null };
    fakeLan(kit.bridge, [controllerA]);
    kit.bridge.on('ble_provision_lan_key', (args) => (controllerA.key = String(args.keyB64)));
  });

  it('keeps the key made for it over its link: it is reached on every later probe, also after a restart', async () => {
    await validateRoute(A);
    expect(statusOf(A)).toMatchObject({ health: 'connected', detail: `LAN ${A_IP}` });
    await validateRoute(A);
    expect(statusOf(A)).toMatchObject({ health: 'connected', detail: `LAN ${A_IP}` });
    // The vouch naming no serial is kept on disk with the device.
    expect(Object.keys(JSON.parse(localStorage.getItem('zelvo_lan_key_serials') ?? '{}'))).toEqual([A]);
  });

  it('refuses, with that key, a controller that answers with a serial another managed device told', async () => {
    await validateRoute(A);
    keepSerialFromBluetooth(B, { serial: 'ZV-B' });
    controllerA.serial = 'ZV-B';
    lan().dropEndpoint(A);
    await validateRoute(A);
    expect(statusOf(A)?.health).toBe('error');
    expect(lan().endpointByDevice[A]).toBeUndefined();
  });
});

describe('a controller that lost its key, linked over Bluetooth', () => {
  it('is given a key made here at the address it reported there, on the quick probe of a route that answered before', async () => {
    manage(A);
    pinWifi(A);
    holdKey(A, KEY_A, 'ZV-A');
    lan().setEndpoint(A, { ip: A_IP, tcpPort: 5886, udpPort: 5885, serial: 'ZV-A', discoveredAt: 0 });
    const controller = linkOverBluetooth(kit.bridge, A, 'ZV-A');
    useDeviceDataStore.setState({ wifiStatusByDevice: { [A]: { connected: true, mode: 'sta', ssid: 'home', ip: A_IP, clients: null, rssi: -50 } } });
    announce();
    const controllerA: NetController = { ...ctlA, key: 'lost', hangsUp: true };
    fakeLan(kit.bridge, [controllerA]);
    kit.bridge.on('ble_provision_lan_key', (args) => (controllerA.key = String(args.keyB64)));
    await validateRoute(A, { quickFail: true });
    expect(statusOf(A)).toMatchObject({ health: 'connected', detail: `LAN ${A_IP}` });
    const pushed = kit.bridge.callsOf('ble_provision_lan_key').map((args) => String(args.keyB64));
    expect(pushed).toHaveLength(1);
    expect(pushed[0]).not.toBe(KEY_A);
    expect(lan().keyByDevice[A]).toBe(pushed[0]);
    expect(controller.commands).toEqual([]);
  });

  it('is left alone when the failing address is not the one it reported', async () => {
    manage(A);
    pinWifi(A);
    holdKey(A, KEY_A, 'ZV-A');
    lan().setEndpoint(A, { ip: A_IP, tcpPort: 5886, udpPort: 5885, serial: 'ZV-A', discoveredAt: 0 });
    linkOverBluetooth(kit.bridge, A, 'ZV-A');
    useDeviceDataStore.setState({ wifiStatusByDevice: { [A]: { connected: true, mode: 'sta', ssid: 'home', ip: '10.0.0.77', clients: null, rssi: -50 } } });
    fakeLan(kit.bridge, [{ ...ctlA, key: 'other', hangsUp: true }]);
    deliverKeys(kit.bridge);
    await validateRoute(A, { quickFail: true });
    expect(statusOf(A)?.health).toBe('error');
    expect(kit.bridge.callsOf('ble_provision_lan_key')).toEqual([]);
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
    announce(lanDevice('ZV-A', A_IP));
    fakeLan(kit.bridge, [ctlA, ctlB]);
    await expect(resolveLanEndpoint(A, undefined, 'wifi')).rejects.toMatchObject({ kind: 'no-key', message: SHARED_KEY });
    expect(kit.bridge.callsOf('ble_provision_lan_key')).toEqual([]);
    expect(lan().keyByDevice[A]).toBe(KEY_B);
  });

  it('gives a key of its own to a linked device that tells no serial there, and B keeps its key', async () => {
    linkOverBluetooth(kit.bridge, A, null);
    useDeviceDataStore.setState({ wifiStatusByDevice: { [A]: { connected: true, mode: 'sta', ssid: 'home', ip: A_IP, clients: null, rssi: -50 } } });
    announce(lanDevice(null, A_IP), lanDevice('ZV-B', B_IP));
    const controllerA: NetController = { ...ctlA, serial: null, key: KEY_B };
    fakeLan(kit.bridge, [controllerA, ctlB]);
    kit.bridge.on('ble_provision_lan_key', (args) => (controllerA.key = String(args.keyB64)));
    await expect(resolveLanEndpoint(A, undefined, 'wifi')).resolves.toMatchObject({ ip: A_IP });
    expect(lan().keyByDevice[A]).toBe(controllerA.key);
    expect(controllerA.key).not.toBe(KEY_B);
    expect(lan().keyByDevice[B]).toBe(KEY_B);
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

describe('what an earlier release stored, at the first start that knows whose a key is', () => {
  /** An earlier release's state of A: its key, with no record of what it was vouched for, beside what else it kept. */
  const earlier = ({ endpoint = true, serial = 'ZV-A' }: { endpoint?: boolean; serial?: string } = {}) => {
    localStorage.removeItem(STORAGE_KEYS_UPGRADED);
    void lan().setKey(A, KEY_A);
    keptBefore(A, serial);
    if (endpoint) lan().setEndpoint(A, { ip: A_IP, tcpPort: 5886, udpPort: 5885, serial, discoveredAt: 0 });
  };
  const noAdapter = () => useAppStore.getState().setScanSnapshot({ ...INITIAL_SNAPSHOT, transportReady: false, lastEvent: 'no adapter' });

  beforeEach(() => {
    manage(A, B);
    pinWifi(A);
    announce(lanDevice('ZV-A', A_IP));
    notOnBluetooth();
  });

  it.each<[string, () => void, boolean]>([
    ['the key beside the endpoint it proved, no Bluetooth, not signed in: A’s own', () => earlier(), true],
    [
      'the account’s key for the kept serial, signed in: A’s own',
      () => {
        earlier({ endpoint: false });
        signIn();
        kit.bridge.answer('cloud_list_devices', [registered('cloud-a', 'ZV-A')]).answer('cloud_get_device_lan_key', { lan_key: KEY_A });
      },
      true,
    ],
    ['another managed device holds the key too: a candidate', () => (earlier(), void lan().setKey(B, KEY_A)), false],
    ['another managed device told that serial: a candidate', () => (earlier(), useDeviceSerialStore.getState().keepSerial(B, 'ZV-A', true)), false],
    ['the take-up was done on an earlier start: a candidate', () => (earlier(), markStoredKeysUpgraded()), false],
    [
      'a vouch it kept, with no serial kept: it stands',
      () => {
        localStorage.removeItem(STORAGE_KEYS_UPGRADED);
        void lan().setKey(A, KEY_A, 'ZV-A');
        lan().setEndpoint(A, { ip: A_IP, tcpPort: 5886, udpPort: 5885, serial: null, discoveredAt: 0 });
      },
      true,
    ],
    [
      'a vouch it kept, for a serial another managed device told: dropped',
      () => {
        localStorage.removeItem(STORAGE_KEYS_UPGRADED);
        void lan().setKey(A, KEY_A, 'ZV-A');
        useDeviceSerialStore.getState().keepSerial(B, 'ZV-A', true);
      },
      false,
    ],
  ])('%s', async (_what, given, own) => {
    noAdapter();
    given();
    const net = fakeLan(kit.bridge, [ctlA]);
    await validateRoute(A);
    if (own) {
      expect(statusOf(A)).toMatchObject({ health: 'connected', detail: `LAN ${A_IP}` });
      expect(vouchedSerial(lan(), A, KEY_A)).toBe('ZV-A');
    } else {
      expect(statusOf(A)?.health).toBe('error');
      expect(net.delivered.filter((d) => d.command !== 'read_file')).toEqual([]);
      expect(vouchedSerial(lan(), A, KEY_A)).toBeUndefined();
    }
    expect(localStorage.getItem(STORAGE_KEYS_UPGRADED)).toBe('true');
  });

  it('says, where nothing here can confirm a candidate, what to do instead — and never to sign in', async () => {
    noAdapter();
    earlier();
    markStoredKeysUpgraded();
    fakeLan(kit.bridge, [ctlA]);
    await expect(resolveLanEndpoint(A, undefined, 'wifi')).rejects.toMatchObject({ kind: 'no-key', message: KEY_UNCONFIRMED_NO_BLUETOOTH });
    expect(KEY_UNCONFIRMED_NO_BLUETOOTH).not.toMatch(/sign in/i);
  });

  it('is not taken for a linked device, whose Bluetooth tells another serial: key, vouch and endpoint are candidates', async () => {
    earlier({ serial: 'ZV-B' });
    const controller = linkOverBluetooth(kit.bridge, A, 'ZV-A');
    const net = fakeLan(kit.bridge, [{ ...ctlB, key: KEY_A, ip: A_IP }]);
    await validateRoute(A);
    expect(controller.commands).toEqual(['GET_SYSTEM']);
    expect(useDeviceSerialStore.getState().serialByDevice[A]).toBe('ZV-A');
    expect(lan().endpointByDevice[A]).toBeUndefined();
    expect(vouchedSerial(lan(), A, KEY_A)).toBeUndefined();
    expect(net.delivered.filter((d) => d.opened && d.command !== 'read_file')).toEqual([]);
  });
});

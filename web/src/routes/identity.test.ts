// Which controller an address and a key belong to. A is the controller being
// used, B (serial ZV-B, 10.0.0.9) another one; the fake network delivers a frame
// to whatever listens at its address, and only a controller holding the key
// opens it.

import { beforeEach, describe, expect, it, vi } from 'vitest';
import { A, A_IP, B, B_IP, ctlA, ctlB, KEY_FRESH, lan, useIdentityKit } from '../testing/identityKit';
import type { LanDevice } from '../bridge/types';
import { useAppStore } from '../stores/appStore';
import { INITIAL_SNAPSHOT } from '../stores/constants';
import { useDeviceDataStore } from '../stores/deviceDataStore';
import { loadDeviceSerials, useDeviceSerialStore } from '../stores/deviceSerialStore';
import { loadLanEndpoints, useLanStore } from '../stores/lanStore';
import { useRouteStore } from '../stores/routeStore';
import {
  fakeLan,
  KEY_A,
  KEY_B,
  lanDevice,
  linkOverBluetooth as linkAtBluetooth,
  manage,
  registered,
  setSerial,
  signIn,
  type NetController,
  type RouteKit,
} from '../testing/routeKit';
import { CONNECT_OVER_BLE_ONCE, NO_BLUETOOTH_SIGNED_IN, NO_KEY_YET, SHARED_KEY } from './lanKey';
import { chipForm } from './wifiReach';
import { resolveLanEndpoint } from './lanResolve';
import { probeLanRoute, serialOf, validateRoute } from './probe';
import { networkSweep } from './sweep';

const KEY_MINTED = 'M'.repeat(43) + '=';
const ids = useIdentityKit();
const { announce, notOnBluetooth, storedKeys } = ids;
let kit: RouteKit;
beforeEach(() => {
  kit = ids.kit();
});
/** The account and its copies of the keys, by the account's device id. */
function account(devices: Array<[cloudId: string, serial: string, key: string]>) {
  signIn();
  kit.bridge.answer(
    'cloud_list_devices',
    devices.map(([cloudId, serial]) => registered(cloudId, serial)),
  );
  kit.bridge.on('cloud_get_device_lan_key', (args) => ({ lan_key: devices.find(([cloudId]) => cloudId === args.deviceId)![2] }));
}
const linkOverBluetooth = (deviceId: string, serial: string) => linkAtBluetooth(kit.bridge, deviceId, serial);
const openedWith = (delivered: ReturnType<typeof fakeLan>['delivered'], ip: string, key: string) =>
  delivered.filter((d) => d.ip === ip && d.keyB64 === key && d.opened);

describe('a forced sweep over a controller of unknown serial, another one alone on the network', () => {
  beforeEach(() => {
    manage(A);
    account([['cloud-b', 'ZV-B', KEY_B]]);
    announce(lanDevice('ZV-B', B_IP));
  });

  it('reads the serial of a controller linked over Bluetooth first, and leaves it on Bluetooth', async () => {
    const controller = linkOverBluetooth(A, 'ZV-A');
    kit.bridge.answer('ble_provision_lan_key', KEY_MINTED);
    const net = fakeLan(kit.bridge, [ctlB]);
    const result = await networkSweep([A], { force: true });
    expect(result.promoted).toEqual([]);
    expect(result.failed).toEqual([{ deviceId: A, detail: 'Not found on network' }]);
    expect(controller.commands).toEqual(['GET_SYSTEM']);
    expect(serialOf(A)).toBe('ZV-A');
    expect(useDeviceSerialStore.getState().serialByDevice).toEqual({ [A]: 'ZV-A' });
    // Nothing about B was taken for A, and nothing went to B.
    expect(useRouteStore.getState().routeByDevice[A]).toBeUndefined();
    expect(lan().keyByDevice[A]).toBeUndefined();
    expect(lan().endpointByDevice[A]).toBeUndefined();
    expect(net.delivered).toEqual([]);
    expect(kit.bridge.callsOf('cloud_get_device_lan_key')).toEqual([]);
    expect(kit.bridge.callsOf('ble_provision_lan_key')).toEqual([]);
  });

  it('an automatic sweep, which may not set up a key, asks nothing over Bluetooth', async () => {
    const controller = linkOverBluetooth(A, 'ZV-A');
    fakeLan(kit.bridge, [ctlB]);
    const result = await networkSweep([A]);
    expect(result.failed).toEqual([{ deviceId: A, detail: chipForm(NO_KEY_YET) }]);
    expect(controller.commands).toEqual([]);
  });

  it('without a Bluetooth link, takes neither the account’s only key nor the lone address', async () => {
    notOnBluetooth();
    const net = fakeLan(kit.bridge, [ctlB]);
    const result = await networkSweep([A], { force: true });
    expect(result.promoted).toEqual([]);
    expect(result.failed).toEqual([{ deviceId: A, detail: chipForm(CONNECT_OVER_BLE_ONCE) }]);
    expect(useRouteStore.getState().statusByDevice[A]?.detail).not.toBe(`LAN ${B_IP}`);
    expect(lan().keyByDevice[A]).toBeUndefined();
    expect(lan().endpointByDevice[A]).toBeUndefined();
    expect(kit.bridge.callsOf('cloud_get_device_lan_key')).toEqual([]);
    expect(net.delivered).toEqual([]);
    // An operation on A afterwards still has no address and no key.
    await expect(resolveLanEndpoint(A, serialOf(A), 'wifi')).rejects.toMatchObject({ kind: 'no-key' });
    expect(net.delivered).toEqual([]);
  });
});

describe('a full probe of a controller that is away', () => {
  beforeEach(() => {
    useRouteStore.getState().setRoute(A, 'wifi', { pinned: true });
    // Vouched for A's serial when it was set up; A's serial itself is not known on this start.
    void lan().setKey(A, KEY_A, 'ZV-A');
  });

  it('after a time-out keeps its own key when only another controller is on the network', async () => {
    // Stored while A's serial was not known, so without one.
    lan().setEndpoint(A, { ip: A_IP, tcpPort: 5886, udpPort: 5885, serial: null, discoveredAt: 1 });
    account([['cloud-b', 'ZV-B', KEY_B]]);
    announce(lanDevice('ZV-B', B_IP));
    notOnBluetooth();
    const net = fakeLan(kit.bridge, [ctlB]);
    const status = await probeLanRoute(A, serialOf(A), 'wifi');
    // B is tried with A's key only, which B cannot open.
    expect(status).toEqual({ health: 'error', detail: `TCP ${B_IP}:5886 timed out after 10000 ms`, signal: null, unreachable: true });
    expect(kit.lines()).toContain(
      `[lan-probe] ${A} attempt 1 FAILED (TCP ${A_IP}:5886 connect timed out after 3000 ms) — retrying with rediscover + new key`,
    );
    await vi.advanceTimersByTimeAsync(0);
    expect(lan().keyByDevice[A]).toBe(KEY_A);
    expect(storedKeys()[A]).toBe(KEY_A);
    expect(lan().endpointByDevice[A]).toMatchObject({ ip: A_IP, serial: null });
    expect(kit.bridge.callsOf('cloud_get_device_lan_key')).toEqual([]);
    expect(net.delivered.map((d) => [d.ip, d.keyB64, d.opened])).toEqual([[B_IP, KEY_A, false]]);
  });

  it('stores nothing when the probe fails, so the controller is found again when it is back beside the other', async () => {
    lan().setEndpoint(A, { ip: A_IP, tcpPort: 5886, udpPort: 5885, serial: null, discoveredAt: 1 });
    account([
      ['cloud-a', 'ZV-A', KEY_A],
      ['cloud-b', 'ZV-B', KEY_B],
    ]);
    announce(lanDevice('ZV-B', B_IP));
    // A refused connection: a rediscovery without a new key.
    kit.bridge.on('lan_send_command', (args) =>
      args.ip === B_IP ? Promise.reject(`TCP ${B_IP}:5886 timed out after 10000 ms`) : Promise.reject(`TCP ${A_IP}:5886 error: Connection refused (os error 111)`),
    );
    await validateRoute(A);
    expect(useRouteStore.getState().statusByDevice[A]).toMatchObject({ health: 'error' });
    expect(lan().endpointByDevice[A]).toMatchObject({ ip: A_IP });
    expect(JSON.parse(localStorage.getItem('zelvo_lan_endpoints')!)[A]).toMatchObject({ ip: A_IP });

    // A is back, next to B.
    announce(lanDevice('ZV-A', A_IP), lanDevice('ZV-B', B_IP));
    fakeLan(kit.bridge, [ctlA, ctlB]);
    await validateRoute(A);
    expect(useRouteStore.getState().statusByDevice[A]).toMatchObject({ health: 'connected', detail: `LAN ${A_IP}` });
    expect(lan().endpointByDevice[A]).toMatchObject({ ip: A_IP, serial: 'ZV-A' });
    expect(serialOf(A)).toBe('ZV-A');
  });

  it('takes a fresh key from the account only once the controller answers to it', async () => {
    // Told over Bluetooth on an earlier link: the account's key for it is A's.
    useDeviceSerialStore.getState().keepSerial(A, 'ZV-A', true);
    lan().setEndpoint(A, { ip: A_IP, tcpPort: 5886, udpPort: 5885, serial: 'ZV-A', discoveredAt: 1 });
    account([['cloud-a', 'ZV-A', KEY_FRESH]]);
    announce(lanDevice('ZV-A', '10.0.0.6'));
    notOnBluetooth();
    // A moved and still uses its old key: the account's copy is stale, and the held key is still A's own.
    const net = fakeLan(kit.bridge, [{ ip: '10.0.0.6', key: KEY_A, serial: 'ZV-A' }]);
    await expect(probeLanRoute(A, serialOf(A), 'wifi')).resolves.toMatchObject({ health: 'connected', detail: 'LAN 10.0.0.6' });
    expect(net.delivered.map((d) => [d.command, d.keyB64, d.opened])).toEqual([
      ['read_file', KEY_FRESH, false],
      ['read_file', KEY_A, true],
      ['request_telemetry', KEY_A, true],
      ['get_diagnostics', KEY_A, true],
    ]);
    await vi.advanceTimersByTimeAsync(0);
    expect(lan().keyByDevice[A]).toBe(KEY_A);
    expect(storedKeys()[A]).toBe(KEY_A);
    expect(lan().endpointByDevice[A]).toMatchObject({ ip: '10.0.0.6', serial: 'ZV-A' });

    // When the account's key is the one the controller uses, it is kept.
    fakeLan(kit.bridge, [{ ip: '10.0.0.7', key: KEY_FRESH, serial: 'ZV-A' }]);
    announce(lanDevice('ZV-A', '10.0.0.7'));
    await expect(probeLanRoute(A, serialOf(A), 'wifi')).resolves.toMatchObject({ health: 'connected', detail: 'LAN 10.0.0.7' });
    expect(lan().keyByDevice[A]).toBe(KEY_FRESH);
    expect(lan().endpointByDevice[A]).toMatchObject({ ip: '10.0.0.7', serial: 'ZV-A' });
  });

  it('keeps everything when neither the fresh key nor the held one opens the controller found', async () => {
    setSerial(A, 'ZV-A');
    lan().setEndpoint(A, { ip: A_IP, tcpPort: 5886, udpPort: 5885, serial: 'ZV-A', discoveredAt: 1 });
    account([['cloud-a', 'ZV-A', KEY_FRESH]]);
    announce(lanDevice(null, B_IP));
    notOnBluetooth();
    const net = fakeLan(kit.bridge, [ctlB]);
    await expect(probeLanRoute(A, serialOf(A), 'wifi')).resolves.toMatchObject({ health: 'error' });
    expect(net.delivered.every((d) => !d.opened)).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(storedKeys()[A]).toBe(KEY_A);
    expect(lan().endpointByDevice[A]).toMatchObject({ ip: A_IP, serial: 'ZV-A' });
  });
});

describe('endpoints stored before controllers proved who they are', () => {
  it('carry no serial, so another controller’s key is never fetched by it', async () => {
    localStorage.setItem(
      'zelvo_lan_endpoints',
      JSON.stringify({ [A]: { ip: B_IP, tcpPort: 5886, udpPort: 5885, serial: 'ZV-B', discoveredAt: 1700000000000 } }),
    );
    useLanStore.setState({ endpointByDevice: loadLanEndpoints() });
    expect(lan().endpointByDevice[A]).toEqual({ ip: B_IP, tcpPort: 5886, udpPort: 5885, serial: null, discoveredAt: 0 });
    useRouteStore.getState().setRoute(A, 'wifi', { pinned: true });
    account([
      ['cloud-a', 'ZV-A', KEY_A],
      ['cloud-b', 'ZV-B', KEY_B],
    ]);
    notOnBluetooth();
    const net = fakeLan(kit.bridge, [ctlB]);
    const status = await probeLanRoute(A, serialOf(A), 'wifi');
    expect(status.health).toBe('error');
    expect(kit.bridge.callsOf('cloud_get_device_lan_key')).toEqual([]);
    expect(lan().keyByDevice[A]).toBeUndefined();
    expect(openedWith(net.delivered, B_IP, KEY_B)).toEqual([]);
  });

  it('are dropped once the device’s serial is known to be another than the one proven there', () => {
    lan().setEndpoint(A, { ip: B_IP, tcpPort: 5886, udpPort: 5885, serial: 'ZV-B', discoveredAt: 1 });
    lan().setEndpoint(B, { ip: B_IP, tcpPort: 5886, udpPort: 5885, serial: 'ZV-B', discoveredAt: 1 });
    setSerial(A, 'ZV-A');
    setSerial(B, 'ZV-B');
    expect(lan().endpointByDevice[A]).toBeUndefined();
    expect(lan().endpointByDevice[B]).toMatchObject({ ip: B_IP });
    expect(JSON.parse(localStorage.getItem('zelvo_lan_endpoints')!)[A]).toBeUndefined();
    useDeviceDataStore.getState().setSystemByDevice((old) => ({ ...old, [A]: { serial: 'ZV-A', name: 'Porch' } }));
    expect(kit.lines().filter((line) => line.includes('— dropped'))).toEqual([
      `[lan-resolve] ${A} stored endpoint ${B_IP} answered as ZV-B, but the device is ZV-A — dropped`,
    ]);
  });
});

describe('a failed read of the stored keys', () => {
  async function freshStores() {
    // The key read happens once per start: a fresh page for each case.
    vi.resetModules();
    const kitModule = await import('../testing/routeKit');
    const fresh = kitModule.setUpRouteKit();
    const keys = await import('./lanKey');
    const lanStore = await import('../stores/lanStore');
    return { bridge: fresh.bridge, keys, lanStore: lanStore.useLanStore, uninstall: fresh.uninstall };
  }

  it('fails the key step, mints and pushes nothing, and the stored key is used once a read succeeds', async () => {
    const { bridge, keys, lanStore, uninstall } = await freshStores();
    try {
      bridge.credentials.set('lan-keys', JSON.stringify({ [A]: KEY_A }));
      bridge.answer('ble_provision_lan_key', KEY_MINTED);
      const read = vi
        .spyOn(bridge.api.credentials, 'read')
        .mockRejectedValueOnce('Secret Service is locked')
        .mockRejectedValueOnce('Secret Service is locked');
      const write = vi.spyOn(bridge.api.credentials, 'store');
      await lanStore.getState().loadKeys();
      await expect(keys.lanKeyForDevice(A, 'ZV-A', { establishKey: true })).rejects.toMatchObject({
        kind: 'no-key',
        message: "Couldn't read the stored WiFi keys — Secret Service is locked. Unlock the system keyring, then try again.",
      });
      // The key step read again at once rather than taking the failure for "no keys".
      expect(read).toHaveBeenCalledTimes(2);
      expect(bridge.callsOf('ble_provision_lan_key')).toEqual([]);
      expect(lanStore.getState().keyByDevice[A]).toBeUndefined();

      await expect(keys.lanKeyForDevice(A, 'ZV-A', { establishKey: true })).resolves.toBe(KEY_A);
      expect(bridge.callsOf('ble_provision_lan_key')).toEqual([]);
      expect(write).not.toHaveBeenCalled();
      expect(JSON.parse(bridge.credentials.get('lan-keys')!)).toEqual({ [A]: KEY_A });
    } finally {
      uninstall();
    }
  });
});

describe('the key work of a controller linked over Bluetooth whose serial is unknown', () => {
  it('mints no key when its serial cannot be read there', async () => {
    const controller = linkOverBluetooth(A, 'ZV-A');
    controller.script.failures = { GET_SYSTEM: 'write failed: broken pipe' };
    kit.bridge.answer('ble_provision_lan_key', KEY_MINTED);
    announce(lanDevice('ZV-A', A_IP));
    fakeLan(kit.bridge, [ctlA]);
    await expect(resolveLanEndpoint(A, undefined, 'wifi')).rejects.toMatchObject({
      kind: 'no-key',
      message: 'Could not set the WiFi key: write failed: broken pipe',
    });
    expect(kit.bridge.callsOf('ble_provision_lan_key')).toEqual([]);
  });

  it('takes the account’s key by the serial it read there', async () => {
    linkOverBluetooth(A, 'ZV-A');
    account([
      ['cloud-b', 'ZV-B', KEY_B],
      ['cloud-a', 'ZV-A', KEY_A],
    ]);
    announce(lanDevice('ZV-A', A_IP), lanDevice('ZV-B', B_IP));
    fakeLan(kit.bridge, [ctlA, ctlB]);
    await expect(resolveLanEndpoint(A, undefined, 'wifi')).resolves.toEqual({ ip: A_IP, keyB64: KEY_A, tcpPort: 5886 });
    expect(kit.bridge.callsOf('cloud_get_device_lan_key')).toEqual([{ deviceId: 'cloud-a', accessToken: 'token-1' }]);
    expect(lan().endpointByDevice[A]).toMatchObject({ ip: A_IP, serial: 'ZV-A' });
  });
});

describe('one controller, its key vouched, serial unknown at start, no Bluetooth', () => {
  it('is found, proven with its own key, and its serial is learned and kept across starts', async () => {
    manage(A);
    useRouteStore.getState().setRoute(A, 'wifi', { pinned: true });
    void lan().setKey(A, KEY_A, 'ZV-A');
    kit.bridge.fail('ble_provision_lan_key', 'No system BLE adapter detected. Unable to send the selected command.');
    announce(lanDevice('ZV-A', A_IP));
    const net = fakeLan(kit.bridge, [ctlA]);
    await validateRoute(A);
    expect(useRouteStore.getState().statusByDevice[A]).toEqual({ health: 'connected', detail: `LAN ${A_IP}`, signal: -55 });
    expect(net.delivered.map((d) => d.command)).toEqual(['read_file', 'request_telemetry', 'get_diagnostics']);
    expect(net.delivered.every((d) => d.opened)).toBe(true);
    expect(serialOf(A)).toBe('ZV-A');
    expect(kit.lines()).toContain(`[lan-resolve] ${A} ${A_IP} proven: answers as ZV-A`);

    // The next start reads both back: the endpoint is trusted as it stands.
    expect(loadDeviceSerials()).toEqual({ [A]: 'ZV-A' });
    expect(loadLanEndpoints()[A]).toMatchObject({ ip: A_IP, serial: 'ZV-A' });
    useDeviceSerialStore.setState({ serialByDevice: loadDeviceSerials() });
    useLanStore.setState({ endpointByDevice: loadLanEndpoints() });
    useDeviceDataStore.setState({ systemByDevice: {} });
    net.delivered.length = 0;
    await validateRoute(A);
    expect(useRouteStore.getState().statusByDevice[A]).toMatchObject({ health: 'connected' });
    expect(net.delivered.map((d) => d.command)).toEqual(['request_telemetry', 'get_diagnostics']);
    expect(kit.bridge.callsOf('lan_discover')).toHaveLength(1);
  });
});

describe('a computer without Bluetooth', () => {
  it('gives a controller never opened there no key for being the account’s only device', async () => {
    manage(A);
    useAppStore.getState().setScanSnapshot({ ...INITIAL_SNAPSHOT, lastEvent: 'No system BLE adapter detected.' });
    account([['cloud-a', 'ZV-A', KEY_A]]);
    kit.bridge.fail('ble_provision_lan_key', 'No system BLE adapter detected. Unable to send the selected command.');
    announce(lanDevice('ZV-A', A_IP));
    const net = fakeLan(kit.bridge, [ctlA]);
    await expect(resolveLanEndpoint(A, undefined, 'wifi')).rejects.toMatchObject({ kind: 'no-key', message: NO_BLUETOOTH_SIGNED_IN });
    expect(kit.bridge.callsOf('cloud_get_device_lan_key')).toEqual([]);
    expect(net.delivered).toEqual([]);
    expect(lan().endpointByDevice[A]).toBeUndefined();
  });
});

describe('two controllers with known serials', () => {
  beforeEach(() => {
    manage(A, B);
    setSerial(A, 'ZV-A');
    setSerial(B, 'ZV-B');
    void lan().setKey(A, KEY_A, 'ZV-A');
    void lan().setKey(B, KEY_B, 'ZV-B');
    notOnBluetooth();
  });

  it.each<[string, LanDevice[], NetController[], { a: string | null; b: string | null }]>([
    ['both announced', [lanDevice('ZV-B', B_IP), lanDevice('ZV-A', A_IP)], [ctlA, ctlB], { a: A_IP, b: B_IP }],
    ['A away, B announced', [lanDevice('ZV-B', B_IP)], [ctlB], { a: null, b: B_IP }],
    ['A away, B announced without serial', [lanDevice(null, B_IP)], [ctlB], { a: null, b: B_IP }],
    // Someone gave B A's key: B opens A's frames, but says who it is.
    ['A away, B holding A’s key too', [lanDevice(null, B_IP)], [{ ...ctlB, key: KEY_A }], { a: null, b: null }],
    ['both announced without serials', [lanDevice(null, A_IP), lanDevice(null, B_IP)], [ctlA, ctlB], { a: null, b: null }],
  ])('%s: each gets only its own address and key', async (_what, entries, controllers, expected) => {
    announce(...entries);
    const net = fakeLan(kit.bridge, controllers);
    for (const [deviceId, ip] of [
      [A, expected.a],
      [B, expected.b],
    ] as const) {
      const pending = resolveLanEndpoint(deviceId, serialOf(deviceId), 'wifi', { rediscover: true });
      if (ip) await expect(pending).resolves.toEqual({ ip, keyB64: deviceId === A ? KEY_A : KEY_B, tcpPort: 5886 });
      else await expect(pending).rejects.toBeDefined();
    }
    expect(lan().endpointByDevice[A]?.ip ?? null).toBe(expected.a);
    expect(lan().endpointByDevice[B]?.ip ?? null).toBe(expected.b);
    expect(lan().keyByDevice).toMatchObject({ [A]: KEY_A, [B]: KEY_B });
    expect(serialOf(A)).toBe('ZV-A');
    expect(serialOf(B)).toBe('ZV-B');
    // Nothing sealed for one was opened by the other.
    expect(openedWith(net.delivered, B_IP, KEY_A).filter((d) => d.command !== 'read_file')).toEqual([]);
    expect(openedWith(net.delivered, A_IP, KEY_B)).toEqual([]);
  });

  it('refuses a key held for both, before sending anything with it', async () => {
    void lan().setKey(A, KEY_B);
    announce(lanDevice('ZV-A', A_IP));
    const net = fakeLan(kit.bridge, [ctlA]);
    await expect(resolveLanEndpoint(A, 'ZV-A', 'wifi')).rejects.toMatchObject({ kind: 'no-key', message: SHARED_KEY });
    expect(net.delivered).toEqual([]);
    expect(lan().endpointByDevice[A]).toBeUndefined();
    expect(kit.lines()).toContain(`[lan-key] ${A} its key is also held for ${B}`);
  });

  it('a forced sweep moves each to its own address', async () => {
    announce(lanDevice('ZV-A', A_IP), lanDevice('ZV-B', B_IP));
    fakeLan(kit.bridge, [ctlA, ctlB]);
    const result = await networkSweep([A, B], { force: true });
    expect(result.promoted).toEqual([A, B]);
    expect(useRouteStore.getState().statusByDevice).toMatchObject({ [A]: { detail: `LAN ${A_IP}` }, [B]: { detail: `LAN ${B_IP}` } });
  });
});

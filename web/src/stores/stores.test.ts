import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import { parseStoredSession } from '../cloud/sessionStorage';
import { session, snapshot } from '../testing/fixtures';
import { createAppStore, loadManagedDevices } from './appStore';
import { sameJson } from './sameJson';
import { DEFAULT_PROTOCOL_INFO, commandDescriptor } from './constants';
import { createDeviceDataStore } from './deviceDataStore';
import { createLanStore } from './lanStore';
import { createLiveOutputStore, liveOutputOf } from './liveOutputStore';
import { createRouteStore } from './routeStore';

const demo = { deviceId: 'demo-zelvo-brava', name: 'Demo Controller (Brava)' };
const stored = (key: string) => JSON.parse(localStorage.getItem(key) ?? 'null') as unknown;

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe('the store convention', () => {
  it('setters take a value or a function of the old one and notify only on a new object', () => {
    const store = createAppStore();
    const seen = vi.fn();
    store.subscribe(seen);
    store.getState().setScanMessage('Scanning…');
    store.getState().setRssiByDevice((old) => ({ ...old, a: -60 }));
    expect(store.getState().scanMessage).toBe('Scanning…');
    expect(store.getState().rssiByDevice).toEqual({ a: -60 });
    expect(seen).toHaveBeenCalledTimes(2);
    store.getState().setRssiByDevice((old) => old);
    store.getState().setScanMessage('Scanning…');
    expect(seen).toHaveBeenCalledTimes(2);
  });
});

describe('snapshots from the poll', () => {
  // What the poll brings when nothing changed: a fresh object, its keys in
  // whatever order the bridge produced them.
  const reordered = <T extends object>(value: T): T => Object.fromEntries(Object.entries(value).reverse()) as T;

  it('an equal snapshot keeps the stored object and wakes no subscriber; a change is stored', () => {
    const store = createAppStore();
    const first = snapshot([session('A', { lastSeenRssi: -60, lastResponsePayload: '{"a":1}' })], { isScanning: true });
    store.getState().setScanSnapshot(first);
    const seen = vi.fn();
    store.subscribe(seen);

    const again = JSON.parse(JSON.stringify(first)) as typeof first;
    again.discoveredDevices = again.discoveredDevices.map((device) => reordered(device));
    store.getState().setScanSnapshot(reordered(again));
    store.getState().setScanSnapshot((old) => ({ ...old }));
    expect(store.getState().scanSnapshot).toBe(first);
    expect(seen).not.toHaveBeenCalled();

    const moved = snapshot([session('A', { lastSeenRssi: -61, lastResponsePayload: '{"a":1}' })], { isScanning: true });
    store.getState().setScanSnapshot(moved);
    expect(store.getState().scanSnapshot).toBe(moved);
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['keys in another order', { a: 1, b: [1, { c: null }] }, { b: [1, { c: null }], a: 1 }, true],
    ['a key holding undefined is an absent key', { a: 1, b: undefined }, { a: 1 }, true],
    ['an absent key is not null', { a: 1 }, { a: 1, b: null }, false],
    ['array order counts', [1, 2], [2, 1], false],
    ['an array is not an object with index keys', [1], { 0: 1 }, false],
    ['a longer array', [1], [1, 1], false],
    ['a nested difference', { s: [{ x: 'a' }] }, { s: [{ x: 'b' }] }, false],
    ['a number is not its text', { n: 1 }, { n: '1' }, false],
  ])('sameJson: %s', (_what, a, b, equal) => {
    expect(sameJson(a, b)).toBe(equal);
    expect(sameJson(b, a)).toBe(equal);
  });
});

describe('managed devices in local storage', () => {
  it.each([
    ['a stored demo entry moves to the end', JSON.stringify([demo, { deviceId: 'A', name: 'Porch' }]), [{ deviceId: 'A', name: 'Porch' }, demo]],
    ['nothing stored', null, [demo]],
    ['unreadable text', '{not json', [demo]],
    ['not an array', '{"deviceId":"A"}', [demo]],
    ['entries without an id are dropped', JSON.stringify([{ name: 'x' }, 5, { deviceId: 'B' }]), [{ deviceId: 'B' }, demo]],
  ])('%s', (_what, text, list) => {
    if (text !== null) localStorage.setItem('zelvo_managed_devices', text);
    expect(loadManagedDevices()).toEqual(list);
  });

  it('are saved without the demo controller', () => {
    const store = createAppStore();
    store.getState().storeManagedDevices([{ deviceId: 'A', name: 'Porch' }, demo]);
    expect(stored('zelvo_managed_devices')).toEqual([{ deviceId: 'A', name: 'Porch' }]);
    expect(store.getState().cachedManagedDevices).toHaveLength(2);
  });

  it('keep the value in memory when storage refuses the write', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    const store = createAppStore();
    store.getState().storeManagedDevices([{ deviceId: 'A' }, demo]);
    expect(store.getState().cachedManagedDevices).toEqual([{ deviceId: 'A' }, demo]);
  });
});

describe('routes', () => {
  it('keep only selectable pinned routes and put the demo controller on wifi', () => {
    localStorage.setItem('zelvo_connection_routes', JSON.stringify({ x: 'cloud', y: 'wifi', z: 3, w: 'ble' }));
    const store = createRouteStore();
    expect(store.getState().pinnedByDevice).toEqual({ y: 'wifi', w: 'ble' });
    expect(store.getState().routeByDevice).toEqual({ y: 'wifi', w: 'ble', 'demo-zelvo-brava': 'wifi' });
  });

  it('persist the pinned map on a pinned change only, never the statuses', () => {
    const store = createRouteStore();
    store.getState().setRoute('a', 'wifi');
    expect(store.getState().pinnedByDevice).toEqual({});
    expect(stored('zelvo_connection_routes')).toEqual({});
    store.getState().setRoute('b', 'wifi', { pinned: true });
    store.getState().setStatus('b', { health: 'connected', detail: 'LAN 10.0.0.2', signal: -50 });
    expect(stored('zelvo_connection_routes')).toEqual({ b: 'wifi' });
    expect(store.getState().routeByDevice).toMatchObject({ a: 'wifi', b: 'wifi' });
  });

  it('store a status equal to the one held without waking subscribers; a changed one is stored', () => {
    const store = createRouteStore();
    store.getState().setStatus('b', { health: 'connected', detail: 'LAN 10.0.0.2', signal: -50 });
    const held = store.getState().statusByDevice;
    const woken = vi.fn();
    const unsubscribe = store.subscribe(woken);
    store.getState().setStatus('b', { health: 'connected', detail: 'LAN 10.0.0.2', signal: -50 });
    expect(woken).not.toHaveBeenCalled();
    expect(store.getState().statusByDevice).toBe(held);
    for (const changed of [
      { health: 'connected', detail: 'LAN 10.0.0.2', signal: -61 },
      { health: 'connected', detail: 'LAN 10.0.0.3', signal: -61 },
      { health: 'error', detail: 'LAN 10.0.0.3', signal: -61 },
    ] as const) {
      store.getState().setStatus('b', changed);
      expect(store.getState().statusByDevice.b).toEqual(changed);
    }
    expect(woken).toHaveBeenCalledTimes(3);
    unsubscribe();
  });
});

describe('LAN endpoints and keys', () => {
  let bridge: FakeBridge;
  let uninstall: () => void;
  beforeEach(() => {
    ({ bridge, uninstall } = installFakeBridge());
  });
  afterEach(() => uninstall());

  it('load only endpoints with an address, each as never discovered', () => {
    localStorage.setItem(
      'zelvo_lan_endpoints',
      JSON.stringify({
        a: { ip: '10.0.0.4', tcpPort: 5886, udpPort: 5885, serial: 'S1', serialProven: true, discoveredAt: 1700000000000 },
        b: { tcpPort: 5886 },
        c: { ip: '' },
      }),
    );
    expect(createLanStore().getState().endpointByDevice).toEqual({
      a: { ip: '10.0.0.4', tcpPort: 5886, udpPort: 5885, serial: 'S1', discoveredAt: 0 },
    });
  });

  it('read the serial of an endpoint stored without proof as unknown, keeping its address and ports', () => {
    // Written before endpoints were proven: the serial may be a neighbour's.
    localStorage.setItem('zelvo_lan_endpoints', JSON.stringify({ a: { ip: '10.0.0.9', tcpPort: 6001, udpPort: 6002, serial: 'ZV-B', discoveredAt: 5 } }));
    const store = createLanStore();
    expect(store.getState().endpointByDevice).toEqual({ a: { ip: '10.0.0.9', tcpPort: 6001, udpPort: 6002, serial: null, discoveredAt: 0 } });
    // Saved again, a proven serial is marked so, and an unproven one stays unproven.
    store.getState().setEndpoint('b', { ip: '10.0.0.5', tcpPort: 5886, udpPort: 5885, serial: 'ZV-A', discoveredAt: 7 });
    expect(createLanStore().getState().endpointByDevice).toMatchObject({ a: { serial: null }, b: { serial: 'ZV-A' } });
    store.getState().dropEndpoint('b');
    expect(Object.keys(createLanStore().getState().endpointByDevice)).toEqual(['a']);
  });

  it('keep keys in the credential store only, written through on every change', async () => {
    const store = createLanStore();
    store.getState().setKey('a', 'KEY-A');
    store.getState().setKey('b', 'KEY-B');
    store.getState().clearKey('a');
    store.getState().setEndpoint('b', { ip: '10.0.0.9', tcpPort: 5886, udpPort: 5885, serial: null, discoveredAt: 5 });
    await store.getState().loadKeys();
    await Promise.resolve();
    expect(JSON.parse(bridge.credentials.get('lan-keys')!)).toEqual({ b: 'KEY-B' });
    const everything = Object.keys(localStorage).map((k) => localStorage.getItem(k)).join('\n');
    expect(everything).not.toContain('KEY-');
    expect(stored('zelvo_lan_endpoints')).toMatchObject({ b: { ip: '10.0.0.9' } });
  });

  it('read the stored keys once; a key set meanwhile wins over the stored one', async () => {
    bridge.credentials.set('lan-keys', JSON.stringify({ a: 'OLD-A', b: 'KEY-B', bad: 7 }));
    const read = vi.spyOn(bridge.api.credentials, 'read');
    const store = createLanStore();
    const loading = store.getState().loadKeys();
    store.getState().setKey('a', 'NEW-A');
    await loading;
    await store.getState().loadKeys();
    expect(store.getState().keyByDevice).toEqual({ a: 'NEW-A', b: 'KEY-B' });
    expect(read).toHaveBeenCalledTimes(1);
  });

  it('read the stored keys again after a failed read, never writing before one succeeded', async () => {
    vi.useFakeTimers();
    try {
      bridge.credentials.set('lan-keys', JSON.stringify({ b: 'KEY-B', c: 'KEY-C' }));
      const read = vi.spyOn(bridge.api.credentials, 'read').mockRejectedValueOnce('keyring locked').mockRejectedValueOnce('keyring locked');
      const write = vi.spyOn(bridge.api.credentials, 'store');
      vi.spyOn(console, 'warn').mockImplementation(() => undefined);
      const store = createLanStore({ retryMs: 1000, maxRetryMs: 60_000 });
      await store.getState().loadKeys();
      store.getState().setKey('a', 'KEY-A');
      store.getState().clearKey('c');
      await vi.advanceTimersByTimeAsync(999);
      expect(read).toHaveBeenCalledTimes(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(read).toHaveBeenCalledTimes(2);
      // The second failure waits twice as long.
      await vi.advanceTimersByTimeAsync(1999);
      expect(read).toHaveBeenCalledTimes(2);
      expect(write).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(1);
      expect(read).toHaveBeenCalledTimes(3);
      expect(store.getState().keyByDevice).toEqual({ a: 'KEY-A', b: 'KEY-B' });
      expect(JSON.parse(bridge.credentials.get('lan-keys')!)).toEqual({ a: 'KEY-A', b: 'KEY-B' });
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('the live output picture', () => {
  it('resets to the default picture, keeping ambient and source', () => {
    const store = createLiveOutputStore();
    store.getState().publish('d', { active: ['output-1'], position: 2, duration: 16, program: 'trigger1.json', ambient: true, source: 'simulated' });
    store.getState().reset('d');
    expect(store.getState().byDevice.d).toEqual({ active: [], position: null, duration: null, program: null, ambient: true, source: 'simulated' });
    store.getState().reset('fresh');
    expect(store.getState().byDevice.fresh!.ambient).toBe(false);
    expect(liveOutputOf(store.getState().byDevice, null)).toEqual(liveOutputOf({}, 'nobody'));
  });
});

describe('device time zone', () => {
  it('is the stored zone, else the system zone', () => {
    expect(createDeviceDataStore().getState().deviceTimezone).toBe(Intl.DateTimeFormat().resolvedOptions().timeZone);
    localStorage.setItem('zelvo_timezone', 'America/Chicago');
    expect(createDeviceDataStore().getState().deviceTimezone).toBe('America/Chicago');
  });
});

describe('the placeholder catalogue', () => {
  it('lists the 47 legacy commands in catalogue order, and screens fall back for missing names', () => {
    const names = DEFAULT_PROTOCOL_INFO.commands.map((c) => c.name);
    expect(names).toHaveLength(47);
    expect(new Set(names).size).toBe(47);
    expect(names.slice(0, 4)).toEqual(['PAIR', 'GET_WIFI', 'GET_WIFI_STATUS', 'GET_SYSTEM']);
    expect(names.at(-1)).toBe('READ_FILE');
    expect(DEFAULT_PROTOCOL_INFO.commands.filter((c) => c.chunkedResponse).map((c) => c.name)).toEqual([
      'GET_SYSTEM',
      'GET_CONTROLLER',
      'GET_SHOW',
      'LIST_FILES',
      'GET_TRIGGER',
      'READ_FILE',
    ]);
    expect(commandDescriptor(DEFAULT_PROTOCOL_INFO, 'GET_TRIGGER')!.payloadShape).toBe('COMMAND or COMMAND:FILENAME');
    const native = { ...DEFAULT_PROTOCOL_INFO, commands: [] };
    expect(commandDescriptor(native, 'SET_I2S_GAIN')).toEqual({ name: 'SET_I2S_GAIN', category: 'Manual control', payloadShape: 'COMMAND:VALUE', chunkedResponse: false });
    expect(commandDescriptor(native, 'GET_SHOW')).toBeUndefined();
  });
});

describe('the stored cloud session', () => {
  it.each([
    ['blank access token', { accessToken: '   ', refreshToken: 'r' }, null],
    ['no access token', { refreshToken: 'r' }, null],
    [
      'blank optional texts and a non-finite expiry',
      { accessToken: 'tok', refreshToken: ' ', idToken: 5, expiresAt: 'soon', updatedAt: 10 },
      { accessToken: 'tok', refreshToken: null, idToken: null, expiresAt: null, updatedAt: 10 },
    ],
    ['no updatedAt', { accessToken: 'tok', expiresAt: 99 }, { accessToken: 'tok', refreshToken: null, idToken: null, expiresAt: 99, updatedAt: 1234 }],
  ])('%s', (_what, value, session) => {
    expect(parseStoredSession(JSON.stringify(value), 1234)).toEqual(session);
  });

  it('is none for unreadable text', () => {
    expect(parseStoredSession('{', 1)).toBeNull();
    expect(parseStoredSession(null, 1)).toBeNull();
  });
});

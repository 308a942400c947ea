import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { LanDevice } from '../bridge/types';
import { useDeviceDataStore } from '../stores/deviceDataStore';
import { useDeviceSerialStore } from '../stores/deviceSerialStore';
import { useLanStore } from '../stores/lanStore';
import { deferred } from '../testing/fakeBridge';
import { deliverKeys, fakeLan, KEY_A, KEY_B, lanDevice, registered, setUpRouteKit, signIn, type RouteKit } from '../testing/routeKit';
import { deviceSerial, effectiveRoute } from './connectionRoutes';
import { cloudLanKey, lanKeyForDevice } from './lanKey';
import { NO_DEVICE_ON_NETWORK, resolveLanEndpoint } from './lanResolve';
import { LanEndpointError } from './types';

let kit: RouteKit;
beforeEach(() => {
  vi.useFakeTimers();
  kit = setUpRouteKit();
});
afterEach(() => {
  kit.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function failure(pending: Promise<unknown>): Promise<LanEndpointError> {
  const error = await pending.then(
    () => undefined,
    (e: unknown) => e,
  );
  expect(error).toBeInstanceOf(LanEndpointError);
  return error as LanEndpointError;
}

describe('route reading', () => {
  it.each([
    ['a stored cloud route', { x: 'cloud' }, 'x', 'ble'],
    ['a stored usb route', { x: 'usb' }, 'x', 'ble'],
    ['nothing stored', {}, 'x', 'ble'],
    ['a stored wifi route', { x: 'wifi' }, 'x', 'wifi'],
    ['the demo controller stored on ble', { 'demo-zelvo-brava': 'ble' }, 'demo-zelvo-brava', 'wifi'],
  ] as const)('%s reads as %s', (_what, routes, deviceId, expected) => {
    expect(effectiveRoute(routes, deviceId)).toBe(expected);
  });

  it.each([
    [{ serial: 'ZV-1', serial_number: 'ZV-2' }, 'ZV-1'],
    [{ serial: '', serial_number: 'ZV-2' }, 'ZV-2'],
    [{ serial_number: 12345 }, '12345'],
    [{ serial: null }, undefined],
    [undefined, undefined],
  ])('system.json %j gives the serial %s', (system, serial) => {
    expect(deviceSerial(system ? { d: system } : {}, 'd')).toBe(serial);
  });
});

describe('resolving a WiFi endpoint', () => {
  // Vouched for ZV-1, the serial of the controller that opens it.
  const withKey = () => useLanStore.getState().setKey('dev', KEY_A, 'ZV-1');
  const discovering = (entries: LanDevice[]) => kit.bridge.answer('lan_discover', entries);
  const reportedIp = (ip: string) =>
    useDeviceDataStore.getState().setWifiStatusByDevice({ dev: { connected: true, mode: 'station', ssid: null, ip, clients: null, rssi: null } });

  it.each([
    ['one controller, serial unknown', [lanDevice('ZV-1', '10.0.0.5')], undefined, '10.0.0.5'],
    ['one controller without serial, serial known', [lanDevice(null, '10.0.0.5')], 'ZV-1', '10.0.0.5'],
    ['two controllers, serial known (any case)', [lanDevice('ZV-2', '10.0.0.6'), lanDevice('zv-1', '10.0.0.5')], 'ZV-1', '10.0.0.5'],
  ])('%s: takes %s', async (_what, entries, serial, ip) => {
    withKey();
    discovering(entries);
    fakeLan(kit.bridge, [{ ip: '10.0.0.5', key: KEY_A, serial: 'ZV-1' }]);
    await expect(resolveLanEndpoint('dev', serial, 'wifi')).resolves.toEqual({ ip, keyB64: KEY_A, tcpPort: 5886 });
    expect(useLanStore.getState().endpointByDevice.dev).toMatchObject({ ip, tcpPort: 5886, udpPort: 5885, serial: 'ZV-1' });
    expect(useLanStore.getState().endpointByDevice.dev!.discoveredAt).toBeGreaterThan(0);
    expect(kit.bridge.callsOf('lan_discover')).toEqual([{ timeoutMs: null, expectSerial: serial ?? null }]);
  });

  it.each([
    ['two controllers, serial unknown', [lanDevice('ZV-1', '10.0.0.5'), lanDevice('ZV-2', '10.0.0.6')], undefined, 'Found 2 Zelvo device(s) but none matching this one.'],
    // Another controller's address must never be taken for this one.
    ['one other controller, serial known', [lanDevice('ZV-9', '10.0.0.9')], 'ZV-1', 'Found 1 Zelvo device(s) but none matching ZV-1.'],
  ])('%s: no match', async (_what, entries, serial, text) => {
    withKey();
    discovering(entries);
    const error = await failure(resolveLanEndpoint('dev', serial, 'wifi'));
    expect(error.kind).toBe('not-found');
    expect(error.message).toBe(
      `${text} If the device recently rejoined WiFi it may still be advertising its old address — reboot it.`,
    );
    expect(useLanStore.getState().endpointByDevice.dev).toBeUndefined();
    expect(kit.lines()).toContain(`[lan-resolve] dev want=${serial ?? '<any>'} found=${entries.map((e) => `${e.serial}@${e.ip}`).join(', ')} → NO MATCH`);
  });

  it('falls back to the address the device reported over Bluetooth', async () => {
    withKey();
    discovering([lanDevice('ZV-1', '10.0.0.5'), lanDevice('ZV-2', '10.0.0.6')]);
    reportedIp('192.0.2.44');
    fakeLan(kit.bridge, [{ ip: '192.0.2.44', key: KEY_A, serial: 'ZV-1' }]);
    await expect(resolveLanEndpoint('dev', undefined, 'wifi')).resolves.toEqual({ ip: '192.0.2.44', keyB64: KEY_A, tcpPort: 5886 });
    expect(kit.lines()).toContain('[lan-resolve] dev falling back to BLE-reported ip=192.0.2.44');
  });

  it('with nothing on the network fails and never takes the demo controller’s address', async () => {
    withKey();
    // The bridge appends the demo entry to whatever the native side found.
    discovering([]);
    const error = await failure(resolveLanEndpoint('dev', 'ZV-1', 'wifi'));
    expect(error).toMatchObject({ kind: 'not-found', message: NO_DEVICE_ON_NETWORK });
    expect(kit.lines()).toContain('[lan-resolve] dev want=ZV-1 found=none → NO MATCH');
  });

  it('uses a stored endpoint without discovery, and rediscovers with the stored serial when asked', async () => {
    withKey();
    useLanStore.getState().setEndpoint('dev', { ip: '10.0.0.5', tcpPort: 6000, udpPort: 5885, serial: 'ZV-1', discoveredAt: 0 });
    discovering([lanDevice('ZV-1', '10.0.0.7')]);
    fakeLan(kit.bridge, [{ ip: '10.0.0.7', key: KEY_A, serial: 'ZV-1' }]);
    await expect(resolveLanEndpoint('dev', undefined, 'wifi')).resolves.toEqual({ ip: '10.0.0.5', keyB64: KEY_A, tcpPort: 6000 });
    expect(kit.bridge.callsOf('lan_discover')).toEqual([]);
    await expect(resolveLanEndpoint('dev', undefined, 'wifi', { rediscover: true })).resolves.toMatchObject({ ip: '10.0.0.7' });
    expect(kit.bridge.callsOf('lan_discover')).toEqual([{ timeoutMs: null, expectSerial: 'ZV-1' }]);
  });

  describe('a controller of unknown serial while another is the only one on WiFi', () => {
    beforeEach(() => {
      signIn();
      kit.bridge.answer('cloud_list_devices', [registered('cloud-a', 'ZV-A'), registered('cloud-b', 'ZV-B')]);
      kit.bridge.answer('cloud_get_device_lan_key', { lan_key: KEY_B });
      discovering([lanDevice('ZV-B', '10.0.0.9')]);
    });

    it('stores nothing when no key can be had, and never takes the other controller’s key', async () => {
      kit.bridge.fail('ble_provision_lan_key', 'Device dev is not connected over Bluetooth');
      await failure(resolveLanEndpoint('dev', undefined, 'wifi'));
      expect(useLanStore.getState().endpointByDevice.dev).toBeUndefined();
      expect(useLanStore.getState().keyByDevice.dev).toBeUndefined();
      expect(kit.bridge.callsOf('cloud_get_device_lan_key')).toEqual([]);
    });

    it('tries the lone address with its own key only, and stores nothing when the other controller is there', async () => {
      withKey();
      const lan = fakeLan(kit.bridge, [{ ip: '10.0.0.9', key: KEY_B, serial: 'ZV-B' }]);
      await expect(resolveLanEndpoint('dev', undefined, 'wifi')).rejects.toMatch(/timed out/);
      expect(lan.delivered).toEqual([expect.objectContaining({ ip: '10.0.0.9', keyB64: KEY_A, command: 'read_file', opened: false })]);
      expect(useLanStore.getState().endpointByDevice.dev).toBeUndefined();
      expect(useLanStore.getState().keyByDevice.dev).toBe(KEY_A);
      expect(kit.bridge.callsOf('cloud_get_device_lan_key')).toEqual([]);
    });
  });

  it('answers for the demo controller without discovery or key', async () => {
    await expect(resolveLanEndpoint('demo-zelvo-brava', undefined, 'wifi')).resolves.toMatchObject({ ip: 'zelvo-demo', tcpPort: 5886 });
    expect(kit.bridge.calls).toEqual([]);
  });
});

describe('the LAN key', () => {
  // The controller told its serial over Bluetooth before: the account's record of it is named by that serial.
  beforeEach(() => useDeviceSerialStore.getState().keepSerial('dev', 'ZV-1', true));
  const cloudAnswers = (devices = [registered('cloud-7', 'ZV-1')]) => {
    kit.bridge.answer('cloud_list_devices', devices).answer('cloud_get_device_lan_key', { lan_key: KEY_B });
  };

  it('comes from the store first, and without establishing is a no-key failure', async () => {
    await expect(lanKeyForDevice('dev', 'ZV-1')).rejects.toMatchObject({
      kind: 'no-key',
      message: 'No WiFi key for this device yet — select WiFi once to set it up.',
    });
    useLanStore.getState().setKey('dev', KEY_A);
    await expect(lanKeyForDevice('dev', 'ZV-1', { establishKey: true })).resolves.toBe(KEY_A);
    expect(kit.lines()).toContain('[lan-key] dev key from CACHE');
    expect(kit.bridge.callsOf('cloud_list_devices')).toEqual([]);
  });

  it('is fetched from the account once for two callers at the same time', async () => {
    signIn();
    const list = deferred<unknown>();
    kit.bridge.on('cloud_list_devices', () => list.promise).answer('cloud_get_device_lan_key', { lan_key: KEY_B });
    const first = lanKeyForDevice('dev', 'ZV-1', { establishKey: true });
    const second = lanKeyForDevice('dev', 'ZV-1', { establishKey: true });
    await vi.advanceTimersByTimeAsync(0);
    list.resolve([registered('cloud-7', 'ZV-1')]);
    await expect(Promise.all([first, second])).resolves.toEqual([KEY_B, KEY_B]);
    expect(kit.bridge.callsOf('cloud_list_devices')).toEqual([{ accessToken: 'token-1' }]);
    expect(kit.bridge.callsOf('cloud_get_device_lan_key')).toEqual([{ deviceId: 'cloud-7', accessToken: 'token-1' }]);
    expect(useLanStore.getState().keyByDevice.dev).toBe(KEY_B);
    expect(kit.bridge.callsOf('ble_provision_lan_key')).toEqual([]);
    // Once settled, the next fetch is a new one.
    await expect(lanKeyForDevice('dev', 'ZV-1', { establishKey: true, refreshKey: true })).resolves.toBe(KEY_B);
    expect(kit.bridge.callsOf('cloud_list_devices')).toHaveLength(2);
  });

  it('on a refresh is also pushed to the device, whose failure does not fail the fetch', async () => {
    signIn();
    cloudAnswers();
    kit.bridge.fail('ble_provision_lan_key', 'Device dev is not connected over Bluetooth');
    await expect(lanKeyForDevice('dev', 'ZV-1', { establishKey: true, refreshKey: true })).resolves.toBe(KEY_B);
    expect(kit.bridge.callsOf('ble_provision_lan_key')).toEqual([{ deviceId: 'dev', keyB64: KEY_B }]);
    expect(kit.lines()).toContain(
      '[lan-key] dev could not sync the key over BLE (Device dev is not connected over Bluetooth) — the device keeps its own',
    );
  });

  it('is not made when the account does not answer within 5 s: the account may hold the device’s key', async () => {
    signIn();
    kit.bridge.on('cloud_list_devices', () => new Promise(() => undefined));
    deliverKeys(kit.bridge);
    const pending = lanKeyForDevice('dev', 'ZV-1', { establishKey: true });
    const failed = expect(pending).rejects.toMatchObject({
      kind: 'no-key',
      message: "Couldn't get the WiFi key from your account — Cloud did not answer in time. It is tried again shortly.",
    });
    await vi.advanceTimersByTimeAsync(5000);
    await failed;
    expect(kit.bridge.callsOf('ble_provision_lan_key')).toEqual([]);
    expect(useLanStore.getState().keyByDevice.dev).toBeUndefined();
  });

  it('not signed in, is made here, stored, and only then pushed', async () => {
    const keyringAtPush: unknown[] = [];
    kit.bridge.on('ble_provision_lan_key', (args) => {
      keyringAtPush.push(JSON.parse(kit.bridge.credentials.get('lan-keys') ?? '{}'));
      return String(args.keyB64);
    });
    const key = await lanKeyForDevice('dev', 'ZV-1', { establishKey: true });
    expect(key).toMatch(/^[A-Za-z0-9+/]{43}=$/);
    expect(atob(key)).toHaveLength(32);
    expect(kit.bridge.callsOf('ble_provision_lan_key')).toEqual([{ deviceId: 'dev', keyB64: key }]);
    expect(keyringAtPush).toEqual([{ 'dev#pending': key }]);
    expect(JSON.parse(kit.bridge.credentials.get('lan-keys')!)).toEqual({ dev: key });
    expect(kit.lines()).toContain('[lan-key] dev key pushed over BLE (newly minted)');
  });

  it.each([
    ['Device dev is not connected over Bluetooth, so the WiFi key could not be delivered.', 'Connect this device over Bluetooth once to set up the WiFi route.'],
    ['unknown device dev', 'Connect this device over Bluetooth once to set up the WiFi route.'],
    ['No system BLE adapter detected. Unable to send the selected command.', expect.stringMatching(/^This computer has no Bluetooth available, .* with Bluetooth\.$/)],
    ['write failed: broken pipe', 'Could not set the WiFi key: write failed: broken pipe'],
  ])('a Bluetooth leg failing with "%s" says %s', async (bleText, message) => {
    kit.bridge.fail('ble_provision_lan_key', bleText);
    await expect(lanKeyForDevice('dev', 'ZV-1', { establishKey: true })).rejects.toMatchObject({ kind: 'no-key', message });
    expect(kit.lines()).toEqual(
      expect.arrayContaining([
        '[lan-key] dev could not establish a key.',
        '[lan-key]   cloud leg: Sign in required',
        `[lan-key]   BLE leg:   ${bleText}`,
      ]),
    );
  });

  it('passes the account’s “not registered” on when the Bluetooth leg gives no better reason', async () => {
    signIn();
    cloudAnswers([]);
    kit.bridge.fail('ble_provision_lan_key', 'write failed');
    await expect(lanKeyForDevice('dev', 'ZV-1', { establishKey: true })).rejects.toMatchObject({
      kind: 'not-registered',
      message: 'Device not registered to your account',
    });
  });
});

describe('the account’s key of a controller', () => {
  it.each([
    ['the serial in another case', [registered('a', 'ZV-2'), registered('b', 'zv-1')], 'ZV-1', 'b'],
    // The account's only device never stands in for a serial it does not carry.
    ['the only device, serial unknown', [registered('a', 'ZV-2')], undefined, null],
    ['the only device without a serial, serial known', [registered('a', null)], 'ZV-1', null],
    ['the only device is another controller', [registered('a', 'ZV-2')], 'ZV-1', null],
    ['two devices, serial unknown', [registered('a', 'ZV-2'), registered('b', 'ZV-3')], undefined, null],
  ])('%s', async (_what, devices, serial, deviceId) => {
    signIn();
    kit.bridge.answer('cloud_list_devices', devices).answer('cloud_get_device_lan_key', { lan_key: KEY_B });
    if (deviceId) {
      await expect(cloudLanKey(serial)).resolves.toBe(KEY_B);
      expect(kit.bridge.callsOf('cloud_get_device_lan_key')).toEqual([{ deviceId, accessToken: 'token-1' }]);
    } else {
      await expect(cloudLanKey(serial)).rejects.toMatchObject({ kind: 'not-registered', message: 'Device not registered to your account' });
      expect(kit.bridge.callsOf('cloud_get_device_lan_key')).toEqual([]);
    }
  });

  it.each([
    ['HTTP 401 Unauthorized', { kind: 'not-signed-in', message: 'Sign in required' }],
    ['HTTP 403 Forbidden', { kind: 'not-registered', message: 'Device not registered to your account' }],
    ['HTTP 404 Not Found', { kind: 'not-registered', message: 'Device not registered to your account' }],
  ])('a cloud answer %s becomes %j', async (text, expected) => {
    signIn();
    kit.bridge.answer('cloud_list_devices', [registered('a', 'ZV-1')]).fail('cloud_get_device_lan_key', text);
    await expect(cloudLanKey('ZV-1')).rejects.toMatchObject(expected);
  });

  it('passes other failures on unchanged and needs a session', async () => {
    await expect(cloudLanKey('ZV-1')).rejects.toMatchObject({ kind: 'not-signed-in', message: 'Sign in required' });
    signIn();
    kit.bridge.fail('cloud_list_devices', 'HTTP 500 Internal Server Error');
    await expect(cloudLanKey('ZV-1')).rejects.toBe('HTTP 500 Internal Server Error');
  });
});

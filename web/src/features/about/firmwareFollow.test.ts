// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FirmwareLatest } from '../../bridge/types';
import { useAppStore } from '../../stores/appStore';
import { initialDeviceDataFields, useDeviceDataStore } from '../../stores/deviceDataStore';
import { initialFirmwareUpdateFields, useFirmwareUpdateStore } from '../../stores/firmwareUpdateStore';
import { useRouteStore } from '../../stores/routeStore';
import { FakeBridge } from '../../testing/fakeBridge';
import { RouteUnsupportedError } from '../../routes/deviceClient';
import { provideEndpoints } from '../../routes/channel';
import { knownSerial } from '../../routes/deviceSerials';
import { resolveLanEndpoint } from '../../routes/lanResolve';
import { boundLanOta, FIRMWARE_LIMITS, followLanUpdate, startOtaUpdate, STILL_UPDATING } from './firmwareActions';
import { latestFirmwareFor, resetFirmwareLookupsForTest } from '../../app/firmwareLookup';

const DEV = 'dev';
const LATEST: FirmwareLatest = { version: '2.5.0', url: 'https://fw.test/b.bin', variant: 'zelvo-v2-esp32s3-secure', sha256: 'ab'.repeat(32), size: 1024 };
const progress = () => useDeviceDataStore.getState().otaProgressByDevice[DEV];
const status = () => useAppStore.getState().scanMessage;

/** An ota_status that answers from a script, one entry per read; an Error entry is a failed read. */
function scriptedStatus(script: unknown[]) {
  let reads = 0;
  const read = vi.fn(async () => {
    const entry = script[Math.min(reads, script.length - 1)];
    reads += 1;
    if (entry instanceof Error) throw entry.message;
    return entry;
  });
  return read;
}

/** The reads an update is followed by; the device reports running `version`. */
const follow = (otaStatus: () => Promise<unknown>, version: string | undefined = LATEST.version) => ({
  otaStatus,
  firmwareVersion: vi.fn(async () => version),
});

beforeEach(() => {
  vi.useFakeTimers();
  useDeviceDataStore.setState(initialDeviceDataFields());
  useFirmwareUpdateStore.setState(initialFirmwareUpdateFields());
  useRouteStore.getState().setRoute(DEV, 'wifi');
  for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('following a LAN update', () => {
  it('a status read the follow cannot make on its route ends it as lost contact, never as complete', async () => {
    let reads = 0;
    const read = vi.fn(async () => {
      reads += 1;
      if (reads === 1) return { state: 'downloading', active: true, pct: 40 };
      throw new RouteUnsupportedError('ble', 'ota_status', 'BLE pushes progress frames instead');
    });
    const done = followLanUpdate(DEV, follow(read), LATEST.version);
    await vi.advanceTimersByTimeAsync(FIRMWARE_LIMITS.pollIntervalMs * 10);
    await done;
    expect(JSON.parse(String(progress()))).toEqual({ ota: 'error', msg: 'lost contact with the device' });
    expect(read).toHaveBeenCalledTimes(2);
  });

  it('reports progress, then completes when the active device goes idle running the new version', async () => {
    const read = scriptedStatus([
      { state: 'downloading', active: true, pct: 10 },
      { state: 'verifying', active: true, msg: '' },
      { state: 'idle', active: false },
    ]);
    const done = followLanUpdate(DEV, follow(read), LATEST.version);
    await vi.advanceTimersByTimeAsync(2999);
    expect(read).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(progress()).toBe('{"ota":"progress","pct":10}');
    await vi.advanceTimersByTimeAsync(3000);
    expect(progress()).toBe('{"ota":"verifying"}');
    await vi.advanceTimersByTimeAsync(3000);
    await done;
    expect(read).toHaveBeenCalledTimes(3);
    expect(progress()).toBe('{"ota":"complete","version":"2.5.0"}');
  });

  it.each<[string, unknown[], string | undefined, object]>([
    ['answers again running the new version', [new Error('timed out'), { state: 'idle', active: false }], '2.5.0', { ota: 'complete', version: '2.5.0' }],
    // Restarted before the download was done: it still runs the old firmware.
    ['answers again running the old version', [new Error('timed out'), { state: 'idle', active: false }], '2.4.9', { ota: 'error', msg: 'lost contact with the device' }],
    ['never answers again', [new Error('timed out')], '2.5.0', { ota: 'error', msg: 'lost contact with the device' }],
    ['restarts between two reads, running the old version', [{ state: 'idle', active: false }], '2.4.9', { ota: 'error', msg: 'lost contact with the device' }],
  ])('goes quiet after an active report and %s: the version decides', async (_what, after, version, ended) => {
    const quiet = after[0] instanceof Error ? [after[0], after[0], after[0], ...after] : after;
    const read = scriptedStatus([{ state: 'downloading', active: true, pct: 96 }, ...quiet]);
    const device = follow(read, version);
    const done = followLanUpdate(DEV, device, LATEST.version);
    await vi.advanceTimersByTimeAsync(3000 * 4 + 1000);
    // Silence alone is no success: the follow goes on.
    if (after[0] instanceof Error) expect(JSON.parse(String(progress()))).toEqual({ ota: 'progress', pct: 96 });
    await vi.advanceTimersByTimeAsync(FIRMWARE_LIMITS.followLimitMs);
    await done;
    expect(JSON.parse(String(progress()))).toEqual(ended);
  });

  it.each<[string, unknown[], object]>([
    // Still downloading on its old image: the version says nothing yet.
    ['still active', [{ state: 'downloading', active: true, pct: 50 }, { state: 'verifying', active: true }, { state: 'complete', active: false }], { ota: 'complete' }],
    ['complete', [{ state: 'complete', active: false }], { ota: 'complete' }],
    ['an error', [{ state: 'error', active: false, msg: 'bad_hash' }], { ota: 'error', msg: 'bad_hash' }],
  ])('after silence a status read saying %s is taken as it stands', async (_what, after, ended) => {
    const lost = new Error('timed out');
    const read = scriptedStatus([{ state: 'downloading', active: true, pct: 12 }, lost, lost, lost, ...after]);
    const device = follow(read, '2.4.9');
    const done = followLanUpdate(DEV, device, LATEST.version);
    await vi.advanceTimersByTimeAsync(3000 * 5);
    if (after.length > 1) expect(JSON.parse(String(progress()))).toEqual({ ota: 'progress', pct: 50 });
    await vi.advanceTimersByTimeAsync(FIRMWARE_LIMITS.followLimitMs);
    await done;
    expect(JSON.parse(String(progress()))).toEqual(ended);
    expect(read).toHaveBeenCalledTimes(4 + after.length);
    expect(device.firmwareVersion).not.toHaveBeenCalled();
  });

  it('counts only consecutive failures, and a device never seen active is lost contact', async () => {
    const read = scriptedStatus([new Error('refused'), new Error('refused'), 'not an object', new Error('refused'), new Error('refused'), new Error('refused')]);
    const done = followLanUpdate(DEV, follow(read), LATEST.version);
    await vi.advanceTimersByTimeAsync(3000 * 6);
    await done;
    expect(read).toHaveBeenCalledTimes(6);
    expect(progress()).toBe('{"ota":"error","msg":"lost contact with the device"}');
  });

  it('stops at a reported error and keeps its message', async () => {
    const read = scriptedStatus([{ state: 'error', active: false, msg: 'bad_hash' }, { state: 'downloading' }]);
    const done = followLanUpdate(DEV, follow(read), LATEST.version);
    await vi.advanceTimersByTimeAsync(3000 * 3);
    await done;
    expect(read).toHaveBeenCalledTimes(1);
    expect(progress()).toBe('{"ota":"error","msg":"bad_hash"}');
  });

  it('gives up after five minutes while the device still says active, and says so', async () => {
    const read = scriptedStatus([{ state: 'downloading', active: true, pct: 3 }]);
    await startOtaUpdate(DEV, LATEST, { otaBeginUrl: vi.fn(async () => ({ ok: true })), ...follow(read) });
    await vi.advanceTimersByTimeAsync(FIRMWARE_LIMITS.followLimitMs - 3000);
    // Install Update stays disabled while the follow runs...
    expect(DEV in useFirmwareUpdateStore.getState().updateByDevice).toBe(true);
    await vi.advanceTimersByTimeAsync(6000);
    expect(read).toHaveBeenCalledTimes(99);
    expect(JSON.parse(String(progress()))).toEqual({ ota: STILL_UPDATING });
    // ...and comes back once it stopped.
    expect(useFirmwareUpdateStore.getState().updateByDevice).toEqual({});
  });

  it('gives up after five minutes on a device neither active nor done, leaving the last progress text', async () => {
    const read = scriptedStatus([{ state: 'waiting', active: false }]);
    const done = followLanUpdate(DEV, follow(read), LATEST.version);
    await vi.advanceTimersByTimeAsync(FIRMWARE_LIMITS.followLimitMs + 3000);
    await done;
    expect(progress()).toBe('{"ota":"waiting"}');
  });

  it('starts over WiFi with only the keys that have values, then follows', async () => {
    const begin = vi.fn(async () => ({ ok: true }));
    const read = scriptedStatus([{ state: 'complete' }]);
    await startOtaUpdate(DEV, { ...LATEST, sha256: '' }, { otaBeginUrl: begin, ...follow(read) });
    expect(begin).toHaveBeenCalledWith({ url: LATEST.url, variant: LATEST.variant, sha256: '' });
    expect(progress()).toBe('{"ota":"Accepted — downloading over the device\'s WiFi…"}');
    expect(status()).toBe(`Update accepted by ${DEV} — downloading over its WiFi…`);
    await vi.advanceTimersByTimeAsync(3000);
    expect(progress()).toBe('{"ota":"complete"}');
  });

  it('shows a refused start in the banner and the status line', async () => {
    const begin = vi.fn(async () => Promise.reject('device busy'));
    await startOtaUpdate(DEV, LATEST, { otaBeginUrl: begin, ...follow(scriptedStatus([{}])) });
    expect(progress()).toBe('{"ota":"error","msg":"device busy"}');
    expect(status()).toBe('OTA failed to start: device busy');
    expect(useFirmwareUpdateStore.getState().updateByDevice).toEqual({});
  });

  it('starts one update per device while it is followed, and another once it ended', async () => {
    const begin = vi.fn(async () => ({ ok: true }));
    const read = scriptedStatus([{ state: 'downloading', active: true, pct: 10 }, { state: 'complete' }]);
    const lan = { otaBeginUrl: begin, ...follow(read) };
    await startOtaUpdate(DEV, LATEST, lan);
    await startOtaUpdate(DEV, LATEST, lan);
    expect(begin).toHaveBeenCalledTimes(1);
    expect(DEV in useFirmwareUpdateStore.getState().updateByDevice).toBe(true);
    // Another device is not held back by this one.
    useRouteStore.getState().setRoute('dev-2', 'wifi');
    await startOtaUpdate('dev-2', LATEST, { otaBeginUrl: begin, ...follow(scriptedStatus([{ state: 'complete' }])) });
    expect(begin).toHaveBeenCalledTimes(2);

    await vi.advanceTimersByTimeAsync(6000);
    expect(read).toHaveBeenCalledTimes(2);
    expect(progress()).toBe('{"ota":"complete"}');
    expect(useFirmwareUpdateStore.getState().updateByDevice).toEqual({});
    await startOtaUpdate(DEV, LATEST, lan);
    expect(begin).toHaveBeenCalledTimes(3);
  });
});

describe('the notice lookups', () => {
  beforeEach(() => resetFirmwareLookupsForTest());

  function stubBridge() {
    const bridge = new FakeBridge();
    vi.stubGlobal('window', { __ZELVO__: bridge.api });
    return bridge;
  }

  it('asks the catalogue once per variant, sharing a lookup in flight and remembering the answer', async () => {
    const bridge = stubBridge();
    bridge.on('cloud_get_firmware_latest', ({ variant }) => ({ ...LATEST, variant }));
    const [a, b] = await Promise.all([latestFirmwareFor('zelvo-lumo-mp3'), latestFirmwareFor('zelvo-lumo-mp3')]);
    expect(a).toEqual(b);
    expect(await latestFirmwareFor('zelvo-lumo-mp3')).toBe(a);
    await latestFirmwareFor('zelvo-torvi-esp32s3');
    expect(bridge.callsOf('cloud_get_firmware_latest')).toEqual([{ variant: 'zelvo-lumo-mp3' }, { variant: 'zelvo-torvi-esp32s3' }]);
  });

  it('remembers a failed lookup as nothing published', async () => {
    const bridge = stubBridge();
    bridge.fail('cloud_get_firmware_latest', 'not_found');
    expect(await latestFirmwareFor('zelvo-lumo-mp3')).toBeNull();
    bridge.answer('cloud_get_firmware_latest', LATEST);
    expect(await latestFirmwareFor('zelvo-lumo-mp3')).toBeNull();
    expect(bridge.callsOf('cloud_get_firmware_latest')).toHaveLength(1);
  });
});

describe('an update over WiFi bound once', () => {
  it('resolves the endpoint and key once: the start, every status read and the version read go there', async () => {
    const bridge = new FakeBridge();
    vi.stubGlobal('window', { __ZELVO__: bridge.api });
    const resolve = vi.fn(async () => ({ ip: '10.0.0.5', tcpPort: 5886, keyB64: 'a2V5LTE=' }));
    provideEndpoints({ resolve, serialOf: () => 'ZV-1' });
    const statuses = [
      { state: 'downloading', active: true, pct: 50 },
      { state: 'verifying', active: true },
      { state: 'idle', active: false },
    ];
    let reads = 0;
    bridge.on('lan_send_command', ({ command }) => {
      const data = command === 'ota_status' ? statuses[Math.min(reads++, statuses.length - 1)] : command === 'get_build_info' ? { version: LATEST.version } : {};
      return { id: '1', status: 'ok', data };
    });
    try {
      await startOtaUpdate(DEV, LATEST, boundLanOta(DEV));
      await vi.advanceTimersByTimeAsync(FIRMWARE_LIMITS.pollIntervalMs * 4);
      expect(progress()).toBe('{"ota":"complete","version":"2.5.0"}');
      const sent = bridge.callsOf('lan_send_command');
      expect(sent.map((args) => args.command)).toEqual(['ota_begin_url', 'ota_status', 'ota_status', 'ota_status', 'get_build_info']);
      expect(new Set(sent.map((args) => `${String(args.ip)} ${String(args.keyB64)}`))).toEqual(new Set(['10.0.0.5 a2V5LTE=']));
      expect(resolve).toHaveBeenCalledTimes(1);
    } finally {
      provideEndpoints({ resolve: resolveLanEndpoint, serialOf: knownSerial });
    }
  });
});

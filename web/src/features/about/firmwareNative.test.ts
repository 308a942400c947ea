// A Bluetooth update start on the real native side, on simulated controllers:
// the page reads the controller's own answer to its start, so a refused start
// is said in words and never taken as an update under way.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useAppStore } from '../../stores/appStore';
import { initialDeviceDataFields, useDeviceDataStore } from '../../stores/deviceDataStore';
import { useRouteStore } from '../../stores/routeStore';
import { restartIsAwaited } from '../../routes/offLedger';
import { NativeHarness, harnessUnavailable } from '../../testing/nativeHarness';
import { setUpRouteKit, type RouteKit } from '../../testing/routeKit';
import { startOtaUpdate } from './firmwareActions';
import { otaErrorText } from './firmwareModel';

const unavailable = harnessUnavailable();
if (unavailable) console.warn(`the firmware start on the native side: ${unavailable}`);

const LATEST = { version: '9.0.0', url: 'http://127.0.0.1:9/fw.bin', sha256: 'ab'.repeat(32), size: 4096 };
const noLan = { otaBeginUrl: vi.fn(), otaStatus: vi.fn(), firmwareVersion: vi.fn() };

describe.skipIf(unavailable !== null)('a Bluetooth update start on the native side', () => {
  let harness: NativeHarness | null = null;
  let kit: RouteKit;
  beforeEach(() => {
    kit = setUpRouteKit();
    useDeviceDataStore.setState(initialDeviceDataFields());
    for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  });
  afterEach(async () => {
    await harness?.stop();
    harness = null;
    kit.uninstall();
    vi.restoreAllMocks();
  });

  it.each([
    ['secure', { kind: 'secure' as const, id: 'ota-secure', name: 'Attic', serial: 'ZV-OTA1' }],
    ['legacy', { kind: 'legacy' as const, id: 'ota-legacy', name: 'Porch', replyLatencyMs: 10 }],
  ])('a %s controller refusing an image of another model is said so, and no restart is awaited', async (_kind, device) => {
    harness = NativeHarness.start({ devices: [device] });
    await harness.connect(device.id);
    harness.install({ memoryKeyring: true });
    useRouteStore.getState().setRoute(device.id, 'ble');
    await startOtaUpdate(device.id, { ...LATEST, variant: 'zelvo-not-this-one' }, noLan);
    const status = useAppStore.getState().scanMessage;
    expect(status, harness.logTail()).toMatch(/^OTA failed to start: /);
    if (device.kind === 'secure') {
      expect(status).toBe(`OTA failed to start: ${otaErrorText('wrong_variant')}`);
      expect(JSON.parse(String(useDeviceDataStore.getState().otaProgressByDevice[device.id]))).toEqual({ ota: 'error', msg: 'wrong_variant' });
    }
    expect(restartIsAwaited(device.id)).toBe(false);
  });
});

// Writes over Bluetooth end with the controller's own answer to them, also
// when they were asked for while a read still waited for its reply.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { handleSaveApWifi, handleToggleWifiEnabled } from '../features/wifiSettings/wifiActions';
import { channelOf, setChannelLimits } from '../routes/channel';
import { useAppStore } from '../stores/appStore';
import { useDeviceDataStore } from '../stores/deviceDataStore';
import { useRouteStore } from '../stores/routeStore';
import { endWifiMark, setWifiMark } from '../stores/wifiMarks';
import { FakeLink } from '../testing/channelKit';
import { DEV } from '../testing/deviceKit';
import { setUpRouteKit, type RouteKit } from '../testing/routeKit';
import { SAVE_REFUSED, saveFileOverBluetooth } from './deviceWrite';

let kit: RouteKit;
let link: FakeLink;

beforeEach(() => {
  vi.useFakeTimers();
  kit = setUpRouteKit();
  setChannelLimits({ sendMs: 5000, endMs: 5000, pollMs: 100 });
  link = new FakeLink(kit.bridge).add(DEV, 'legacy').answer('GET_SYSTEM', { payload: '{}' });
  useRouteStore.getState().setRoute(DEV, 'ble');
});
afterEach(() => {
  vi.useRealTimers();
  kit.uninstall();
  vi.restoreAllMocks();
});

/** A read already waiting for its reply when the write is asked for. */
function readWaiting() {
  const gate = link.holdEnd('GET_SYSTEM');
  void channelOf(DEV).ask('GET_SYSTEM', { sendMs: 5000, replyMs: 5000, pollMs: 100 }).catch(() => undefined);
  return gate;
}

const status = () => useAppStore.getState().scanMessage;
const wifiCtx = { mark: setWifiMark, unmark: endWifiMark };

describe('a write asked for while a read waits, on a legacy controller', () => {
  it.each([
    ['answered OK', {}, undefined],
    ['answered ERROR', { ok: false }, SAVE_REFUSED],
  ] as const)('Send to Device %s', async (_name, answer, refusal) => {
    link.answer('SAVE_FILE', answer);
    const gate = readWaiting();
    const saved = saveFileOverBluetooth(DEV, '/trigger1.json', '{"a":1}').then(
      () => 'saved',
      (error: unknown) => (error as Error).message,
    );
    await vi.advanceTimersByTimeAsync(500);
    expect(link.record).toEqual([`${DEV} ble GET_SYSTEM`]);
    gate.resolve();
    await vi.advanceTimersByTimeAsync(2000);
    expect(await saved).toBe(refusal ?? 'saved');
  });

  it('Start access point answered ERROR is not reported started, and reads as refused', async () => {
    link.answer('SET_WIFI', { ok: false });
    const gate = readWaiting();
    const started = handleSaveApWifi(wifiCtx, DEV, { ssid: 'Spooky', password: 'boo12345' });
    gate.resolve();
    await vi.advanceTimersByTimeAsync(3000);
    await started;
    expect(status()).toMatch(/^The controller refused the access point "Spooky": /);
    expect(status()).not.toMatch(/SET_WIFI failed/);
    expect(useDeviceDataStore.getState().wifiByDevice[DEV]).toBeUndefined();
  });

  it('the WiFi on/off toggle reports done only once the controller confirmed it', async () => {
    link.answer('SET_WIFI', { ok: false, detail: 'busy' });
    const toggled = handleToggleWifiEnabled(wifiCtx, DEV);
    await vi.advanceTimersByTimeAsync(3000);
    await toggled;
    expect(status()).toBe('WiFi toggle failed: busy');
  });
});

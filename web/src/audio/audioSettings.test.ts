import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useRouteStore } from '../stores/routeStore';
import { FakeLink } from '../testing/channelKit';
import { DEV, openOverWifi } from '../testing/deviceKit';
import { setUpRouteKit, type RouteKit } from '../testing/routeKit';
import { setChannelLimits } from '../routes/channel';
import { sendAudioSetting, type AudioSenderContext } from './audioSettings';

let kit: RouteKit;
let link: FakeLink;
const B = 'dev-b';

beforeEach(() => {
  vi.useFakeTimers();
  kit = setUpRouteKit();
  setChannelLimits({ sendMs: 5000, endMs: 5000, pollMs: 100 });
  link = new FakeLink(kit.bridge);
});
afterEach(() => {
  vi.useRealTimers();
  kit.uninstall();
  vi.restoreAllMocks();
});

const context = (openDeviceId: string): AudioSenderContext => ({
  openDeviceId,
  ambientCommandQueueRef: shared,
  ambientInFlightRef: { current: new Set() },
  ambientPendingRef: { current: new Map() },
});
let shared: AudioSenderContext['ambientCommandQueueRef'];

describe('live audio values', () => {
  it("one device's slow value never holds another's, and each goes on the route it was set on", async () => {
    shared = { current: new Map() };
    link.add(DEV, 'legacy', '10.0.0.5').add(B, 'secure');
    useRouteStore.getState().setRoute(DEV, 'ble');
    useRouteStore.getState().setRoute(B, 'ble');
    const gate = link.holdEnd('SET_VOLUME');
    void sendAudioSetting(context(DEV), 'SET_VOLUME', 30, 'Volume set to 30.');
    await vi.advanceTimersByTimeAsync(10);
    void sendAudioSetting(context(B), 'SET_BASS', 2, 'Bass set to 2.');
    await vi.advanceTimersByTimeAsync(10);
    expect(link.record).toEqual([`${DEV} ble SET_VOLUME:30`, `${B} ble SET_BASS:2`]);
    // A value set over Bluetooth goes over Bluetooth, though the route switched while it waited.
    const treble = sendAudioSetting(context(DEV), 'SET_TREBLE', 1, 'Treble set to 1.', true);
    openOverWifi();
    gate.resolve();
    await vi.advanceTimersByTimeAsync(1000);
    await treble;
    expect(link.record.at(-1)).toBe(`${DEV} ble SET_TREBLE:1`);
  });
});

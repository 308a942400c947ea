import { act, cleanup, render } from '@testing-library/react';
import { useEffect } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { View } from '../../app/frame';
import { AutoFetchGuard } from '../../app/autoFetchGuard';
import { initialAppFields, useAppStore } from '../../stores/appStore';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { ShowEditorProvider, useShowEditor } from '../../stores/ShowEditorProvider';
import { endWifiMark, initialWifiMarks, setWifiMark, useWifiMarks } from '../../stores/wifiMarks';
import { DEV, openOverBluetooth, readySession, reply } from '../../testing/deviceKit';
import { snapshot } from '../../testing/fixtures';
import { setUpRouteKit, type RouteKit } from '../../testing/routeKit';
import type { BootstrapProgress } from './loading/types';
import { useAutomaticReads, wifiConfigBackoff } from './useAutomaticReads';

let kit: RouteKit;

interface Inputs {
  view: View;
  shownTab: string;
  bootstrapProgress?: BootstrapProgress | null;
}

function Harness({ view, shownTab, bootstrapProgress = null }: Inputs) {
  const { setTimelineDeviceId, timelineDeviceId } = useShowEditor();
  useEffect(() => setTimelineDeviceId(DEV), [setTimelineDeviceId]);
  useAutomaticReads({ view, shownTab, bootstrapProgress });
  return <>{timelineDeviceId}</>;
}

function mount(inputs: Inputs) {
  const tree = (p: Inputs) => (
    <ShowEditorProvider>
      <Harness {...p} />
    </ShowEditorProvider>
  );
  const rendered = render(tree(inputs));
  return (next: Inputs) => rendered.rerender(tree(next));
}

const sent = () => kit.bridge.callsOf('send_ble_command').map((a) => String(a.commandText));
const run = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

beforeEach(() => {
  vi.useFakeTimers();
  kit = setUpRouteKit();
  useAppStore.setState(initialAppFields());
  AutoFetchGuard.clearAll();
  wifiConfigBackoff.clearAll();
  useWifiMarks.setState(initialWifiMarks());
  openOverBluetooth();
  // Each read is answered, and its reply lands in the stores the way the reply ingest would put it.
  kit.bridge.on('send_ble_command', (args) => {
    const command = String(args.commandText);
    if (command === 'GET_BUILD_INFO') useDeviceDataStore.getState().setBuildInfoByDevice({ [DEV]: { version: '1' } });
    if (command === 'GET_SYSTEM') useDeviceDataStore.getState().setSystemByDevice({ [DEV]: { serial: 'Z' } });
    return snapshot([readySession(reply(command, {}))]);
  });
  kit.bridge.answer('get_ble_scan_snapshot', snapshot([readySession()]));
});
afterEach(() => {
  cleanup();
  kit.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('automatic reads', () => {
  it('reads build and system information once per connection, and controller.json only outside the workspace', async () => {
    const rerender = mount({ view: 'timeline', shownTab: 'show-editor' });
    await run(100);
    expect(sent()).toEqual(['GET_BUILD_INFO', 'GET_SYSTEM']);
    expect(kit.lines()).toContain(`[auto-fetch] firing GET_SYSTEM for ${DEV}`);
    rerender({ view: 'devices', shownTab: 'show-editor' });
    await run(100);
    rerender({ view: 'timeline', shownTab: 'show-editor' });
    await run(100);
    expect(sent()).toEqual(['GET_BUILD_INFO', 'GET_SYSTEM', 'GET_CONTROLLER']);

    // A refresh removes the system description; it stays missing until a reconnect clears the marks.
    act(() => useDeviceDataStore.getState().setSystemByDevice({}));
    await run(100);
    expect(sent()).toHaveLength(3);
    AutoFetchGuard.clearDevice(DEV);
    act(() => useAppStore.getState().setScanSnapshot(snapshot([readySession({ name: 'Porch again' })])));
    await run(100);
    expect(sent()).toEqual(['GET_BUILD_INFO', 'GET_SYSTEM', 'GET_CONTROLLER', 'GET_SYSTEM']);
  });

  it('nothing is sent while a command is active', async () => {
    openOverBluetooth({ pendingCommand: 'GET_SHOW' });
    mount({ view: 'timeline', shownTab: 'show-editor' });
    await run(100);
    expect(sent()).toEqual([]);
  });

  it('the WiFi Settings tab reads the status every 5 s only after the Bluetooth load finished, and a failed GET_WIFI counts as unconfigured', async () => {
    useDeviceDataStore.getState().setBuildInfoByDevice({ [DEV]: {} });
    useDeviceDataStore.getState().setSystemByDevice({ [DEV]: {} });
    kit.bridge.on('send_ble_command', (args) =>
      args.commandText === 'GET_WIFI' ? Promise.reject('no reply') : snapshot([readySession(reply(String(args.commandText), {}))]),
    );
    const rerender = mount({ view: 'timeline', shownTab: 'wifi-settings', bootstrapProgress: { loaded: 4, total: 6, label: 'x' } });
    await run(11000);
    expect(sent().filter((text) => text === 'GET_WIFI_STATUS')).toEqual([]);
    expect(useDeviceDataStore.getState().wifiByDevice[DEV]).toEqual({});
    expect(kit.lines()).toContain(`GET_WIFI failed for ${DEV}; treating as unconfigured`);
    rerender({ view: 'timeline', shownTab: 'wifi-settings', bootstrapProgress: null });
    await run(10500);
    expect(sent().filter((text) => text === 'GET_WIFI_STATUS')).toHaveLength(3);
  });

  it('a GET_WIFI reply that is no configuration is asked again after 5 s, 10 s, 20 s…, and at once when the tab is opened again', async () => {
    useDeviceDataStore.getState().setBuildInfoByDevice({ [DEV]: {} });
    useDeviceDataStore.getState().setSystemByDevice({ [DEV]: {} });
    kit.bridge.on('send_ble_command', (args) => snapshot([readySession(reply(String(args.commandText), args.commandText === 'GET_WIFI' ? 'ERR' : {}))]));
    const rerender = mount({ view: 'timeline', shownTab: 'wifi-settings', bootstrapProgress: { loaded: 4, total: 6, label: 'x' } });
    const asked = () => sent().filter((text) => text === 'GET_WIFI').length;
    for (let t = 0; t < 60000; t += 100) await run(100);
    // At 0, 5, 15 and 35 s; the next one waits until 75 s.
    expect(asked()).toBe(4);
    expect(useDeviceDataStore.getState().wifiByDevice[DEV]).toBeUndefined();
    rerender({ view: 'timeline', shownTab: 'about', bootstrapProgress: { loaded: 4, total: 6, label: 'x' } });
    await run(100);
    rerender({ view: 'timeline', shownTab: 'wifi-settings', bootstrapProgress: { loaded: 4, total: 6, label: 'x' } });
    await run(100);
    expect(asked()).toBe(5);
  });

  it('the periodic status read holds off while a WiFi action or another command runs on the device', async () => {
    useDeviceDataStore.getState().setBuildInfoByDevice({ [DEV]: {} });
    useDeviceDataStore.getState().setSystemByDevice({ [DEV]: {} });
    useDeviceDataStore.getState().setWifiByDevice({ [DEV]: {} });
    kit.bridge.on('send_ble_command', (args) => snapshot([readySession(reply(String(args.commandText), {}))]));
    const reads = () => sent().filter((text) => text === 'GET_WIFI_STATUS').length;
    mount({ view: 'timeline', shownTab: 'wifi-settings' });
    await run(100);
    expect(reads()).toBe(1);

    act(() => setWifiMark('saving', DEV));
    await run(10000);
    expect(reads()).toBe(1);
    // Another device's action does not hold this device's reads back.
    act(() => {
      endWifiMark('saving', DEV);
      setWifiMark('scanning', 'other');
    });
    await run(5000);
    expect(reads()).toBe(2);

    act(() => useAppStore.getState().setScanSnapshot(snapshot([readySession({ pendingCommand: 'SET_WIFI' })])));
    await run(5000);
    expect(reads()).toBe(2);
  });
});

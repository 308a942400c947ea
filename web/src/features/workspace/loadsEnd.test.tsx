import { act } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { clearCachedDeviceInfo } from '../about/aboutActions';
import { useAppStore } from '../../stores/appStore';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { useRouteStore } from '../../stores/routeStore';
import { requestLanReload } from '../../stores/lanReload';
import { DEV, openOverWifi } from '../../testing/deviceKit';
import type { RouteKit } from '../../testing/routeKit';
import {
  connectController,
  holdLanRead,
  lanController,
  mountWorkspace,
  runFor,
  setUpWorkspaceTest,
  tearDownWorkspaceTest,
  TWO_TRIGGER_FILES,
  type MountedWorkspace,
} from '../../testing/workspaceKit';

const FILES = TWO_TRIGGER_FILES;

let kit: RouteKit;
let ws: MountedWorkspace;

beforeEach(() => {
  vi.useFakeTimers();
  kit = setUpWorkspaceTest();
});
afterEach(() => tearDownWorkspaceTest(kit));

describe('the audio browser’s first listing', () => {
  it.each([
    ['a refused send', { failures: { LIST_FILES: 'SD card not present' } }],
    ['a reply that is no list', {}],
  ])('backs off after %s instead of listing again at once', async (_case, script) => {
    const controller = connectController(kit.bridge, DEV, { files: FILES, ...script });
    if (!('failures' in script)) controller.answerWith('LIST_FILES', 'not json');
    ws = mountWorkspace(DEV);
    await runFor(20000);
    const sdListings = () => controller.commands.filter((text) => text.startsWith('LIST_FILES') && text.includes('"SD"')).length;
    act(() => ws.editor().setShowAmbientDialog(true));
    await runFor(1000);
    expect(sdListings()).toBe(1);
    // The pause doubles: 5 s, then 10 s.
    await runFor(5000);
    expect(sdListings()).toBe(2);
    await runFor(8000);
    expect(sdListings()).toBe(2);
    await runFor(3000);
    expect(sdListings()).toBe(3);
  });
});

describe('a controller that takes a request and never answers it', () => {
  it.each([
    ['GET_SHOW', 'Timed out waiting for show.json — press ↺ Refresh to retry'],
    ['GET_CONTROLLER', 'GET_CONTROLLER timed out — press ↺ Refresh to retry'],
  ])('is asked for %s three times more, then the load ends as timed out', async (command, status) => {
    const controller = connectController(kit.bridge, DEV, { files: FILES, silent: [command] });
    ws = mountWorkspace(DEV);
    const sent = () => controller.commands.filter((text) => text.split(':')[0] === command).length;
    // Each request waits 20 s for its reply before it is sent again.
    await runFor(70000);
    expect(sent()).toBe(4);
    expect(ws.loading().workspaceLoading).toBe(true);
    await runFor(15000);
    expect(ws.loading().workspaceLoading).toBe(false);
    expect(useAppStore.getState().scanMessage).toBe(status);
    // Set while the loading screen was up, it is read on the Show Editor that replaced it.
    expect(document.querySelector('.ws-panel')!.textContent).toContain(status);
    await runFor(120000, 1000);
    expect(sent()).toBe(4);

    // ↺ Refresh asks again, from the first request on.
    controller.script.silent = [];
    act(() => ws.loading().handleRefreshDeviceFiles());
    await runFor(20000);
    expect(sent()).toBe(5);
    expect(ws.loading().workspaceLoading).toBe(false);
    expect(ws.editor().selectedShowFilename).toBe('trigger1.json');
  });
});

describe('the WiFi load', () => {
  it('a ↺ Refresh during the load drops what the old load still brings back', async () => {
    openOverWifi();
    lanController(kit.bridge, { ...FILES });
    // show.json's first read is held until the test lets it go: the refresh comes after controller.json was read.
    const hold = holdLanRead(kit.bridge, 'show.json');
    const messages: string[] = [];
    useAppStore.subscribe((state, previous) => {
      if (state.scanMessage !== previous.scanMessage) messages.push(state.scanMessage);
    });
    ws = mountWorkspace(DEV);
    await runFor(500);
    expect(hold.held()).toBe(true);
    act(() => ws.loading().handleRefreshDeviceFiles());
    await runFor(100);
    hold.release();
    await runFor(2000);
    expect(messages).not.toContain("Couldn't read controller settings — the timeline can't be shown.");
    expect(messages.at(-1)).toBe('Loaded device data over WiFi.');
    expect(ws.loading().lanLoading).toBe(false);
    expect(Object.keys(useDeviceDataStore.getState().deviceShowCache[DEV] ?? {}).sort()).toEqual(['show.json', 'trigger1.json', 'trigger2.json']);
  });
});

describe("the WiFi load's texts", () => {
  it('are read on the Show Editor that follows, and go when the route falls back to Bluetooth', async () => {
    openOverWifi();
    lanController(kit.bridge, { ...FILES });
    ws = mountWorkspace(DEV);
    await runFor(2000);
    expect(document.querySelector('.ws-panel')!.textContent).toContain('Loaded device data over WiFi.');
    // Another screen of the device does not repeat it.
    act(() => ws.root().setActiveDeviceWorkspaceTab('about'));
    await runFor(100);
    expect(document.body.textContent).not.toContain('Loaded device data over WiFi.');
    act(() => ws.root().setActiveDeviceWorkspaceTab('show-editor'));
    act(() => useRouteStore.getState().setRoute(DEV, 'ble'));
    await runFor(100);
    expect(useAppStore.getState().scanMessage).not.toBe('Loaded device data over WiFi.');
  });
});

describe('About › Refresh', () => {
  const payload = () => useDeviceDataStore.getState().controllerPayloadByDevice[DEV];

  it('over Bluetooth: controller.json is read again in the workspace', async () => {
    const controller = connectController(kit.bridge, DEV, { files: FILES });
    ws = mountWorkspace(DEV);
    await runFor(20000);
    const reads = () => controller.commands.filter((text) => text === 'GET_CONTROLLER').length;
    expect(reads()).toBe(1);
    act(() => clearCachedDeviceInfo(DEV, requestLanReload));
    expect(payload()).toBeUndefined();
    await runFor(5000);
    expect(reads()).toBe(2);
    expect(payload()).toEqual(JSON.parse(FILES['controller.json']));
  });

  it('over WiFi: the WiFi load reads controller.json again', async () => {
    openOverWifi();
    const lan = lanController(kit.bridge, { ...FILES });
    ws = mountWorkspace(DEV);
    await runFor(2000);
    act(() => clearCachedDeviceInfo(DEV, requestLanReload));
    await runFor(2000);
    expect(lan.reads.filter((file) => file === 'controller.json')).toHaveLength(2);
    expect(payload()).toEqual(JSON.parse(FILES['controller.json']));
  });
});

// The browser listing, the WiFi status read and the WiFi scan each take the
// reply to their own send: the same text twice in a row, an older reply still
// in the session, and a reply that a page poll brought before the send answered.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fetchBrowserEntries, type BrowserContext } from '../audio/browser';
import { handleGetWifiStatus, handleScanWifi, type WifiActionContext } from '../features/wifiSettings/wifiActions';
import { useAppStore } from '../stores/appStore';
import { useDeviceDataStore } from '../stores/deviceDataStore';
import { useRouteStore } from '../stores/routeStore';
import { DEV } from '../testing/deviceKit';
import { FakeController, type ControllerScript } from '../testing/fakeController';
import { setUpRouteKit, type RouteKit } from '../testing/routeKit';
import { resetReplyWaits } from './replyWait';

let kit: RouteKit;
let stopPolling: () => void;

beforeEach(() => {
  vi.useFakeTimers();
  kit = setUpRouteKit();
  resetReplyWaits();
  useRouteStore.getState().setRoute(DEV, 'ble');
});
afterEach(() => {
  stopPolling();
  vi.useRealTimers();
  kit.uninstall();
  vi.restoreAllMocks();
});

/** The controller, and the page's own snapshot poll every 300 ms beside the flow's. */
function openController(replyWith: ControllerScript['replyWith']): FakeController {
  const controller = new FakeController(DEV, { files: {}, replyWith }).install(kit.bridge);
  useAppStore.getState().setScanSnapshot(controller.snapshot());
  const timer = setInterval(() => useAppStore.getState().setScanSnapshot(controller.snapshot()), 300);
  stopPolling = () => clearInterval(timer);
  return controller;
}

async function finish(pending: Promise<void>): Promise<void> {
  await vi.advanceTimersByTimeAsync(20000);
  await pending;
}

const status = () => useAppStore.getState().scanMessage;
const data = () => useDeviceDataStore.getState();

interface Flow {
  name: string;
  command: string;
  first: string;
  second: string;
  run(step: number): Promise<void>;
  /** What the user sees after a step answered with `payload`. */
  answered(step: number, payload: string): unknown;
  /** What the user sees after a step the controller never answered, the first step's answer having been `first`. */
  unanswered(step: number): unknown;
  seen(step: number): unknown;
}

const A = JSON.stringify({ files: [{ name: 'a.mp3', size: 1, type: 'file' }] });
const B = JSON.stringify({ files: [{ name: 'b.mp3', size: 2, type: 'file' }] });
const browser: BrowserContext = { openDeviceId: DEV, ambientFileCacheRef: { current: {} }, pendingBrowserFetchRef: { current: null } };
const folder = (step: number) => `/f${step}`;

const wifiCtx: WifiActionContext = { mark: () => undefined, unmark: () => undefined };
const STATUS_A = JSON.stringify({ connected: true, mode: 'station', ssid: 'Home', ip: '10.0.0.2' });
const STATUS_B = JSON.stringify({ connected: false, mode: 'station' });

const flows: Flow[] = [
  {
    name: 'the audio listing',
    command: 'LIST_FILES',
    first: A,
    second: B,
    run: (step) => fetchBrowserEntries({ ...browser, ambientFileCacheRef: { current: {} } }, DEV, 'SD', folder(step)),
    answered: (step, payload) => ({
      path: folder(step),
      loaded: true,
      names: (JSON.parse(payload) as { files: Array<{ name: string }> }).files.map((f) => f.name),
      status: `Loaded 1 file(s) from SD Card ${folder(step)}.`,
    }),
    unanswered: (step) => ({ path: folder(step), loaded: false, names: ['a.mp3'], status: 'LIST_FILES timed out waiting for response.' }),
    seen: () => {
      const listing = data().ambientBrowserByDevice[DEV]!;
      return { path: listing.path, loaded: listing.loaded, names: listing.entries.map((e) => e.name), status: status() };
    },
  },
  {
    name: 'the WiFi status read',
    command: 'GET_WIFI_STATUS',
    first: STATUS_A,
    second: STATUS_B,
    run: () => handleGetWifiStatus(wifiCtx, DEV),
    answered: () => 'WiFi status updated.',
    // An older status in the session is no answer to this read.
    unanswered: () => `Getting WiFi status from ${DEV}…`,
    seen: () => status(),
  },
  {
    name: 'the WiFi scan',
    command: 'SCAN_WIFI',
    first: JSON.stringify([{ ssid: 'Home', rssi: -50 }]),
    second: JSON.stringify([{ ssid: 'Cafe', rssi: -70 }]),
    run: () => handleScanWifi(wifiCtx, DEV),
    answered: (_, payload) => ({
      networks: (JSON.parse(payload) as Array<{ ssid: string }>).map((n) => n.ssid),
      status: 'WiFi scan complete — 1 network found.',
    }),
    // The earlier results stay; the older list in the session is not taken for this scan's.
    unanswered: () => ({ networks: ['Home'], status: 'Scan timed out — no results received.' }),
    seen: () => ({ networks: (data().wifiScanResultsByDevice[DEV] ?? []).map((n) => n.ssid), status: status() }),
  },
];

const modes = ['send', 'poll', 'poll-then-send'] as const;
const table = flows.flatMap((flow) => modes.map((replyWith) => ({ flow, replyWith, label: flow.name })));

describe('each flow takes the reply to its own send', () => {
  it.each(table)('$label: the same reply twice in a row (replies with the $replyWith)', async ({ flow, replyWith }) => {
    const controller = openController(replyWith).answerWith(flow.command, flow.first);
    await finish(flow.run(1));
    expect(flow.seen(1)).toEqual(flow.answered(1, flow.first));
    const polls = kit.bridge.callsOf('get_ble_scan_snapshot').length;
    await finish(flow.run(2));
    expect(flow.seen(2)).toEqual(flow.answered(2, flow.first));
    expect(controller.commands.filter((text) => text.startsWith(flow.command))).toHaveLength(2);
    // The second wait ended with its reply, well before its limit.
    expect(kit.bridge.callsOf('get_ble_scan_snapshot').length - polls).toBeLessThan(8);
  });

  it.each(table)('$label: a new answer after an older one (replies with the $replyWith)', async ({ flow, replyWith }) => {
    const controller = openController(replyWith).answerWith(flow.command, flow.first);
    await finish(flow.run(1));
    controller.answerWith(flow.command, flow.second);
    await finish(flow.run(2));
    expect(flow.seen(2)).toEqual(flow.answered(2, flow.second));
  });

  it.each(table)('$label: the older reply still in the session is no answer (replies with the $replyWith)', async ({ flow, replyWith }) => {
    const controller = openController(replyWith).answerWith(flow.command, flow.first);
    await finish(flow.run(1));
    controller.script.silent = [flow.command];
    await finish(flow.run(2));
    expect(flow.seen(2)).toEqual(flow.unanswered(2));
  });
});

it('a listing whose device leaves ends without waiting out its limit', async () => {
  const controller = openController('poll');
  controller.script.silent = ['LIST_FILES'];
  kit.bridge.on('get_ble_scan_snapshot', () => ({ ...controller.snapshot(), discoveredDevices: [] }));
  stopPolling();
  const pending = fetchBrowserEntries({ ...browser, ambientFileCacheRef: { current: {} } }, DEV, 'SD', '/');
  await vi.advanceTimersByTimeAsync(1000);
  await pending;
  expect(status()).toBe('LIST_FILES timed out waiting for response.');
  expect(kit.bridge.callsOf('get_ble_scan_snapshot').length).toBeLessThanOrEqual(3);
});

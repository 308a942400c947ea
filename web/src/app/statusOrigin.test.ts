// A device job's last status line belongs to the controller it was asked on:
// when it ends after the user has opened another controller, the text is filed
// under the first one's place, so the second one's screen does not show it.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { sendAudioSetting, type AudioSenderContext } from '../audio/audioSettings';
import { handleGetTime, refreshStorage } from '../features/about/aboutActions';
import { flashFirmwareUrl } from '../features/about/firmwareActions';
import { handleAmbientRefreshAudioState, type AudioActionContext } from '../features/showEditor/audio/audioActions';
import { handleToggleWifiEnabled } from '../features/wifiSettings/wifiActions';
import { deleteLibraryFile, type LibraryContext } from '../showfiles/library';
import { emptyLoaderMarks } from '../showfiles/context';
import { useAppStore } from '../stores/appStore';
import type { ShowEditorValue } from '../stores/ShowEditorProvider';
import { statusShownAt, useStatusPlace, type StatusPlace } from '../stores/statusPlace';
import { DEV, openOverBluetooth, readySession } from '../testing/deviceKit';
import { deferred, type Deferred } from '../testing/fakeBridge';
import { snapshot } from '../testing/fixtures';
import { setUpRouteKit, type RouteKit } from '../testing/routeKit';
import { factoryResetDevice, renameDevice } from './deviceActions';

const OTHER = 'dev-b';
const A: StatusPlace = { screen: 'workspace', deviceId: DEV };
const B: StatusPlace = { screen: 'workspace', deviceId: OTHER };

let kit: RouteKit;
beforeEach(() => {
  vi.useFakeTimers();
  kit = setUpRouteKit();
  openOverBluetooth();
  kit.bridge.answer('get_ble_scan_snapshot', snapshot([readySession()]));
  useStatusPlace.getState().setSection(null);
  useStatusPlace.getState().setPlace(A);
});
afterEach(() => {
  vi.useRealTimers();
  kit.uninstall();
  vi.restoreAllMocks();
});

const library: LibraryContext = {
  editor: () => ({ timelineDeviceId: DEV }) as ShowEditorValue,
  marks: emptyLoaderMarks(),
  activeTab: () => null,
  library: { set: () => undefined },
};

const audioSender = (): AudioSenderContext => ({
  openDeviceId: DEV,
  ambientCommandQueueRef: { current: new Map() },
  ambientInFlightRef: { current: new Set() },
  ambientPendingRef: { current: new Map() },
});

const ambient = {
  control: () => ({ deviceId: DEV, canControl: true, activeCommand: null, workspaceLoading: false }),
  client: () => ({ route: 'ble' }),
  setAudioRefreshDeviceId: () => undefined,
} as unknown as AudioActionContext;

interface Case {
  /** The native command the job waits on. */
  command: string;
  start(): Promise<unknown>;
  /** How the device ends it: its answer, or a failure. */
  ends: 'answer' | 'failure';
  text: RegExp;
  section?: string;
}

const CASES: Array<[string, Case]> = [
  ['a rename', { command: 'send_ble_command', start: () => renameDevice(DEV, 'Attic'), ends: 'answer', text: /^Device renamed to "Attic"\.$/ }],
  ['a factory reset', { command: 'adoption_reset_device', start: () => factoryResetDevice(DEV, 'Porch'), ends: 'answer', text: /^Porch was factory reset/ }],
  ['a WiFi switch', { command: 'send_ble_command', start: () => handleToggleWifiEnabled({ mark: () => undefined, unmark: () => undefined }, DEV), ends: 'answer', text: /^WiFi (en|dis)abled on dev\.$/ }],
  ['a storage read', { command: 'send_ble_command', start: () => refreshStorage(DEV, null, { set: () => undefined }), ends: 'answer', text: /^GET_STORAGE sent to dev\./ }],
  ['a clock read that fails', { command: 'send_ble_command', start: () => handleGetTime(DEV), ends: 'failure', text: /^Reading the clock failed/, section: 'clock' }],
  ['a firmware start that fails', { command: 'send_ble_command', start: () => flashFirmwareUrl(DEV, 'https://fw.test/a.bin'), ends: 'failure', text: /^OTA failed to start/ }],
  ['a live volume', { command: 'send_ble_command', start: () => sendAudioSetting(audioSender(), 'SET_VOLUME', 40, 'Volume set to 40.'), ends: 'answer', text: /^Volume set to 40\.$/ }],
  ['an audio-state read', { command: 'send_ble_command', start: () => handleAmbientRefreshAudioState(ambient, DEV), ends: 'answer', text: /^GET_AUDIO_STATE sent to Porch\./ }],
  ['a library delete that fails', { command: 'send_ble_command', start: () => deleteLibraryFile(library, 'door.json'), ends: 'failure', text: /^Could not delete door/ }],
];

describe('a job that ends after the user opened another controller', () => {
  it.each(CASES)('%s files its end under the place it was asked from', async (_, job) => {
    let held: Deferred | null = null;
    kit.bridge.on(job.command, () => {
      held = deferred();
      return held.promise;
    });
    const running = job.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(held).not.toBeNull();

    useStatusPlace.getState().setPlace(B);
    const gate = held as unknown as Deferred;
    if (job.ends === 'answer') gate.resolve(snapshot([readySession()]));
    else gate.reject('Device disconnected');
    await vi.runAllTimersAsync();
    await running;

    const { scanMessage, scanMessageOrigin } = useAppStore.getState();
    expect(scanMessage).toMatch(job.text);
    expect(scanMessageOrigin).toEqual({ ...A, ...(job.section ? { section: job.section } : {}) });
    expect(statusShownAt(scanMessageOrigin, B)).toBe(false);
  });
});

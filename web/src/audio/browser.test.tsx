import { act, cleanup, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AmbientBrowserProvider, useAmbientBrowser } from '../stores/AmbientBrowserProvider';
import { ShowEditorProvider, useShowEditor } from '../stores/ShowEditorProvider';
import { useAppStore } from '../stores/appStore';
import { useDeviceDataStore } from '../stores/deviceDataStore';
import { DEV, openOverBluetooth, openOverWifi, PENDING, readySession, reply, scriptSessions, settle } from '../testing/deviceKit';
import { session, snapshot } from '../testing/fixtures';
import { setUpRouteKit, type RouteKit } from '../testing/routeKit';
import { sendAudioSetting, type AudioSenderContext } from './audioSettings';
import { fetchBrowserEntries, runPendingBrowserFetch, type BrowserContext } from './browser';
import { usePendingBrowserFetch } from './useAudioBrowser';

let kit: RouteKit;
let ctx: BrowserContext & AudioSenderContext;

beforeEach(() => {
  vi.useFakeTimers();
  kit = setUpRouteKit();
  useAppStore.getState().setScanMessage('BLE idle.');
  ctx = {
    openDeviceId: DEV,
    ambientFileCacheRef: { current: {} },
    pendingBrowserFetchRef: { current: null },
    ambientCommandQueueRef: { current: new Map() },
    ambientInFlightRef: { current: new Set() },
    ambientPendingRef: { current: new Map() },
  };
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  kit.uninstall();
  vi.restoreAllMocks();
});

const listing = () => useDeviceDataStore.getState().ambientBrowserByDevice[DEV];
const status = () => useAppStore.getState().scanMessage;
const sent = () => kit.bridge.callsOf('send_ble_command').map((a) => a.commandText);

const MEDIA = {
  files: [
    { name: 'b.mp3', size: 20, type: 'file' },
    { name: 'A.MP3', size: '10', type: 'file' },
    { name: '.hidden.mp3', size: 1, type: 'file' },
    { name: 'fx', type: 'directory' },
    { name: 'notes.txt', size: 3, type: 'file' },
  ],
};

describe('listing device audio over Bluetooth', () => {
  beforeEach(() => {
    openOverBluetooth();
    kit.bridge.answer('send_ble_command', snapshot([session(DEV, { pendingCommand: 'LIST_FILES' })]));
  });

  it('internal flash lists /media whatever the path, MP3 files only; an older reply is not taken for the new one', async () => {
    // The session still holds an earlier listing (count 1) while this one is pending.
    kit.bridge.answer('send_ble_command', snapshot([session(DEV, { pendingCommand: 'LIST_FILES', ...reply('LIST_FILES', { files: [] }), replyCount: 1 })]));
    scriptSessions(kit.bridge, [
      { ...PENDING('LIST_FILES'), ...reply('LIST_FILES', { files: [] }), replyCount: 1 },
      { ...reply('LIST_FILES', MEDIA), replyCount: 2 },
    ]);
    await settle(fetchBrowserEntries(ctx, DEV, 'SPIFFS', '/sounds/fx'));
    expect(sent()).toEqual(['LIST_FILES:{"storage":"SPIFFS","path":"/media"}']);
    expect(listing()).toEqual({
      storage: 'SPIFFS',
      path: '/media',
      entries: [
        { name: 'A.MP3', size: 10, type: 'file' },
        { name: 'b.mp3', size: 20, type: 'file' },
      ],
      error: null,
      loaded: true,
      loading: false,
    });
    expect(status()).toBe('Loaded 2 file(s) from Internal /media.');
    expect(ctx.ambientFileCacheRef.current['dev:SPIFFS:/media']?.entries).toHaveLength(2);
  });

  it('gives up after twenty polls without its reply, keeping the entries it showed', async () => {
    useDeviceDataStore.getState().setAmbientBrowserByDevice(() => ({
      [DEV]: { storage: 'SD', path: '/music', entries: [{ name: 'x.mp3', size: 1, type: 'file' }], error: null, loading: false, loaded: true },
    }));
    const script = scriptSessions(kit.bridge, [PENDING('LIST_FILES'), { ...reply('LIST_FILES', MEDIA), replyCount: 0 }]);
    await settle(fetchBrowserEntries(ctx, DEV, 'SD', 'music/'));
    // 20 polls, then the closing refresh.
    expect(script.polls()).toBe(21);
    expect(listing()).toMatchObject({ storage: 'SD', path: '/music', error: 'Timed out waiting for file list.', loaded: false, entries: [{ name: 'x.mp3' }] });
    expect(status()).toBe('LIST_FILES timed out waiting for response.');
  });

  it('takes the listing the reply watcher cached meanwhile', async () => {
    scriptSessions(kit.bridge, [{}]);
    const pending = fetchBrowserEntries(ctx, DEV, 'SD', '/');
    ctx.ambientFileCacheRef.current['dev:SD:/'] = { entries: [{ name: 'x.mp3', size: 1, type: 'file' }], path: '/' };
    await settle(pending);
    expect(listing()).toMatchObject({ loaded: true, error: null, entries: [{ name: 'x.mp3' }] });
    expect(status()).toBe('Loaded 1 file(s) from SD Card /.');
  });

  it("each view keeps its own listing: the Storage tab's internal /media leaves Ambient Audio's SD folder alone", async () => {
    ctx.ambientFileCacheRef.current['dev:SD:/ambient'] = { entries: [{ name: 'wind.mp3', size: 1, type: 'file' }], path: '/ambient' };
    ctx.ambientFileCacheRef.current['dev:SPIFFS:/media'] = { entries: [{ name: 'howl.mp3', size: 1, type: 'file' }], path: '/media' };
    await settle(fetchBrowserEntries(ctx, DEV, 'SD', '/ambient'));
    await settle(fetchBrowserEntries(ctx, DEV, 'SPIFFS', '/', undefined, 'storage'));
    expect(listing()).toMatchObject({ storage: 'SD', path: '/ambient' });
    expect(useDeviceDataStore.getState().browserByView[DEV]?.storage).toMatchObject({ storage: 'SPIFFS', path: '/media' });
    expect(useDeviceDataStore.getState().browserByView[DEV]?.manual).toBeUndefined();
  });

  it('an unreadable reply and a failed send end in the listing error', async () => {
    scriptSessions(kit.bridge, [{ ...reply('LIST_FILES', 'garbage{'), replyCount: 1 }]);
    await settle(fetchBrowserEntries(ctx, DEV, 'SD', '/'));
    expect(listing()).toMatchObject({ error: 'Failed to parse file list response.', loaded: false, entries: [] });
    expect(status()).toBe('LIST_FILES response could not be parsed.');

    kit.bridge.fail('send_ble_command', 'Device dev could not be found on the BLE adapter.');
    await settle(fetchBrowserEntries(ctx, DEV, 'SD', '/x'));
    expect(listing()).toMatchObject({ error: 'Device dev could not be found on the BLE adapter.', loaded: false });
    expect(status()).toBe('LIST_FILES failed: Device dev could not be found on the BLE adapter.');
  });

  it('waits while the open device is busy and runs the deferred fetch later; a cached listing answers at once', async () => {
    openOverBluetooth({ pendingCommand: 'GET_SHOW' });
    await settle(fetchBrowserEntries(ctx, DEV, 'SD', '/fx/'));
    expect(sent()).toEqual([]);
    expect(listing()).toMatchObject({ loading: true, path: '/fx' });
    expect(ctx.pendingBrowserFetchRef.current).toEqual({ deviceId: DEV, storage: 'SD', path: '/fx', view: 'ambient' });

    openOverBluetooth();
    ctx.ambientFileCacheRef.current['dev:SD:/fx'] = { entries: [], path: '/fx' };
    await settle(runPendingBrowserFetch(ctx));
    expect(ctx.pendingBrowserFetchRef.current).toBeNull();
    expect(status()).toBe('Loaded SD Card files from /fx (cached).');
    expect(listing()).toMatchObject({ loading: false, loaded: true });

    ctx.pendingBrowserFetchRef.current = { deviceId: 'other', storage: 'SD', path: '/' };
    await settle(runPendingBrowserFetch(ctx));
    expect(ctx.pendingBrowserFetchRef.current).toBeNull();
    expect(sent()).toEqual([]);
  });
});

describe('listing device audio over WiFi and on this computer', () => {
  it('asks list_files through the device client; a refusal empties the listing', async () => {
    openOverWifi();
    kit.bridge.on('lan_send_command', (args) => ({ id: '1', status: 'ok', data: args.command === 'list_files' ? MEDIA : null }));
    await settle(fetchBrowserEntries(ctx, DEV, 'SD', '/'));
    expect(kit.bridge.callsOf('lan_send_command')[0]).toMatchObject({ command: 'list_files', args: { storage: 'SD', path: '/' } });
    expect(listing()?.entries.map((e) => e.name)).toEqual(['fx', '.hidden.mp3', 'A.MP3', 'b.mp3', 'notes.txt']);
    expect(status()).toBe('Loaded 5 file(s) from SD Card /.');

    kit.bridge.on('lan_send_command', () => ({ id: '2', status: 'error', detail: 'no card' }));
    await settle(fetchBrowserEntries(ctx, DEV, 'SD', '/fx'));
    expect(listing()).toMatchObject({ entries: [], loaded: false, error: 'list_files rejected: no card' });
    expect(status()).toBe('list_files failed: list_files rejected: no card');
  });

  it('keeps the listing of the newer request when an older one answers late', async () => {
    openOverWifi();
    const answers: Array<(data: unknown) => void> = [];
    kit.bridge.on('lan_send_command', () => new Promise((resolve) => answers.push((data) => resolve({ id: '1', status: 'ok', data }))));
    const older = fetchBrowserEntries(ctx, DEV, 'SD', '/');
    await vi.advanceTimersByTimeAsync(0);
    const newer = fetchBrowserEntries(ctx, DEV, 'SD', '/fx');
    await vi.advanceTimersByTimeAsync(0);
    // The device's channel sends the newer listing once the older one has answered.
    answers[0]!(MEDIA);
    await vi.advanceTimersByTimeAsync(0);
    answers[1]!({ files: [{ name: 'boom.mp3', size: 1, type: 'file' }] });
    await settle(newer);
    await settle(older);
    expect(listing()).toMatchObject({ path: '/fx', entries: [{ name: 'boom.mp3' }] });
    expect(status()).toBe('Loaded 1 file(s) from SD Card /fx.');
  });

  it.each([
    ['the cache', 'SD' as const, { storage: 'SD', path: '/fx', entries: [{ name: 'cached.mp3' }] }],
    ['the local folder', 'LOCAL' as const, { storage: 'LOCAL', path: '/fx', entries: [] }],
  ])('keeps a newer listing from %s when an older WiFi listing answers late', async (_source, storage, shown) => {
    openOverWifi();
    ctx.ambientFileCacheRef.current['dev:SD:/fx'] = { entries: [{ name: 'cached.mp3', size: 1, type: 'file' }], path: '/fx' };
    let answer: (data: unknown) => void = () => undefined;
    kit.bridge.on('lan_send_command', () => new Promise((resolve) => (answer = (data) => resolve({ id: '1', status: 'ok', data }))));
    const older = fetchBrowserEntries(ctx, DEV, 'SD', '/');
    await vi.advanceTimersByTimeAsync(0);
    await settle(fetchBrowserEntries(ctx, DEV, storage, '/fx'));
    const newerStatus = status();
    answer(MEDIA);
    await settle(older);
    expect(listing()).toMatchObject(shown);
    expect(status()).toBe(newerStatus);
  });

  it('the local folder lists without the device and says when none is chosen', async () => {
    await fetchBrowserEntries(ctx, DEV, 'LOCAL', '');
    expect(listing()).toMatchObject({ storage: 'LOCAL', path: '/', loaded: false, error: 'No folder chosen yet — pick one to browse your own MP3s.' });
    expect(status()).toBe('Choose a folder on this computer to browse.');
    expect(kit.bridge.calls).toEqual([]);
  });
});

describe('live audio values', () => {
  it('a slider moved from 40 to 80 during a send sends one more value, the last one', async () => {
    openOverBluetooth();
    let release!: () => void;
    kit.bridge.on('send_ble_command', () => new Promise((resolve) => (release = () => resolve(snapshot([session(DEV)])))));
    const first = sendAudioSetting(ctx, 'SET_VOLUME', 40, 'Volume 40');
    for (const value of [50, 60, 70, 80]) void sendAudioSetting(ctx, 'SET_VOLUME', value, `Volume ${value}`);
    void sendAudioSetting(ctx, 'SET_BASS', 3, 'Bass 3');
    await vi.advanceTimersByTimeAsync(0);
    release();
    await first;
    for (let i = 0; i < 3; i += 1) {
      await vi.advanceTimersByTimeAsync(0);
      release();
    }
    await vi.runAllTimersAsync();
    expect(sent()).toEqual(['SET_VOLUME:40', 'SET_BASS:3', 'SET_VOLUME:80']);
    expect(status()).toBe('Volume 80');
  });

  it('a value made after another device opened goes to that device, not with the send in flight', async () => {
    openOverBluetooth();
    useAppStore.getState().setScanSnapshot(snapshot([readySession({}, DEV), readySession({}, 'other')]));
    const releases: Array<() => void> = [];
    kit.bridge.on('send_ble_command', () => new Promise((resolve) => releases.push(() => resolve(snapshot([readySession({}, DEV), readySession({}, 'other')])))));
    const first = sendAudioSetting(ctx, 'SET_VOLUME', 40, 'Ambient volume set to 40.');
    ctx.openDeviceId = 'other';
    const second = sendAudioSetting(ctx, 'SET_VOLUME', 80, 'Ambient volume set to 80.');
    await vi.advanceTimersByTimeAsync(0);
    releases[0]!();
    await first;
    await vi.advanceTimersByTimeAsync(0);
    releases[1]!();
    await second;
    await vi.runAllTimersAsync();
    expect(kit.bridge.callsOf('send_ble_command').map((a) => `${String(a.deviceId)} ${String(a.commandText)}`)).toEqual([
      `${DEV} SET_VOLUME:40`,
      'other SET_VOLUME:80',
    ]);
  });

  it('is not sent while a command is active unless forced; over WiFi tone goes as audio_control', async () => {
    openOverBluetooth({ pendingCommand: 'GET_SHOW' });
    kit.bridge.answer('send_ble_command', snapshot([session(DEV)]));
    await sendAudioSetting(ctx, 'SET_TREBLE', 4, 'Treble 4');
    await sendAudioSetting(ctx, 'SET_TREBLE', 5, 'Treble 5', true);
    expect(sent()).toEqual(['SET_TREBLE:5']);

    openOverWifi();
    kit.bridge.on('lan_send_command', () => ({ id: '1', status: 'ok' }));
    await sendAudioSetting(ctx, 'SET_BASS', -2, 'Bass -2');
    await sendAudioSetting(ctx, 'SET_I2S_GAIN', 2, 'Gain 2');
    expect(kit.bridge.callsOf('lan_send_command').map((a) => a.args)).toEqual([{ action: 'bass', value: -2 }]);
    expect(status()).toBe('SET_I2S_GAIN is only available over Bluetooth.');
  });

  it('a failed send says so and does not stop the queue', async () => {
    openOverBluetooth();
    kit.bridge.on('send_ble_command', (args) =>
      String(args.commandText).startsWith('SET_VOLUME') ? Promise.reject('write timed out') : snapshot([session(DEV)]),
    );
    const a = sendAudioSetting(ctx, 'SET_VOLUME', 10, 'Volume 10');
    const b = sendAudioSetting(ctx, 'SET_BASS', 1, 'Bass 1');
    await a;
    expect(status()).toBe('SET_VOLUME failed: write timed out');
    await b;
    expect(status()).toBe('Bass 1');
  });
});

describe('the deferred fetch in the page', () => {
  it('runs once the open device is idle on Bluetooth and the workspace has finished loading', async () => {
    const wrapper = ({ children }: { children: ReactNode }) => (
      <AmbientBrowserProvider>
        <ShowEditorProvider>{children}</ShowEditorProvider>
      </AmbientBrowserProvider>
    );
    openOverBluetooth({ pendingCommand: 'GET_SHOW' });
    kit.bridge.answer('send_ble_command', snapshot([session(DEV)]));
    scriptSessions(kit.bridge, [reply('LIST_FILES', MEDIA)]);
    const hook = renderHook(
      ({ idle }) => {
        usePendingBrowserFetch(idle);
        return { editor: useShowEditor(), holders: useAmbientBrowser() };
      },
      { wrapper, initialProps: { idle: false } },
    );
    act(() => hook.result.current.editor.setTimelineDeviceId(DEV));
    hook.result.current.holders.pendingBrowserFetchRef.current = { deviceId: DEV, storage: 'SD', path: '/' };

    act(() => openOverBluetooth());
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(sent()).toEqual([]);
    hook.rerender({ idle: true });
    await act(() => vi.runAllTimersAsync());
    expect(sent()).toEqual(['LIST_FILES:{"storage":"SD","path":"/"}']);
    expect(hook.result.current.holders.pendingBrowserFetchRef.current).toBeNull();
  });
});

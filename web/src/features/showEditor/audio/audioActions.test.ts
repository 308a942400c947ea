import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { emptyListing } from '../../../audio/storage';
import { notReadStandIn } from '../../../model';
import type { TimelineShow } from '../../../model/types';
import { useAppStore } from '../../../stores/appStore';
import { useDeviceDataStore } from '../../../stores/deviceDataStore';
import { hasMark, useDeviceMarks } from '../../../stores/deviceMarks';
import { ambientValues, triggerValues } from './ambientModel';
import * as actions from './audioActions';
import { channelOf } from '../../../routes/channel';
import { sendOffsBeforeClose } from '../../../routes/letGo';
import { useRouteStore } from '../../../stores/routeStore';
import { FakeLink } from '../../../testing/channelKit';
import { setUpRouteKit, type RouteKit } from '../../../testing/routeKit';

/** The Stop the Show Editor's client sends: an off of the device's audio. */
const clientOf = (deviceId: string) =>
  ({ audioControl: () => channelOf(deviceId).off('audio') }) as never;

const show: TimelineShow = { id: 0, name: 'Porch', sounds: { ambient: { source: 'external', file: '/rain.mp3' } } } as TimelineShow;

const previewing = (deviceId: string) => hasMark(useDeviceMarks.getState().marks, 'preview', deviceId);

function context(overrides: Partial<actions.AudioActionContext> = {}) {
  let working = show;
  const ctx: actions.AudioActionContext = {
    editor: () => ({ setSavingShowDeviceId: vi.fn() }) as never,
    ambient: () => ambientValues(working.sounds?.ambient ?? null, null),
    trigger: () => triggerValues(working),
    ambientProfile: () => ({ volume: 40, bass: 0, treble: 0, gain: 1 }),
    triggerProfile: () => ({ volume: 50, bass: 0, treble: 0, gain: 1 }),
    control: () => ({ deviceId: 'dev-1', canControl: true, activeCommand: null, workspaceLoading: false }),
    client: () => ({ route: 'wifi', writeFile: vi.fn(async () => '') }) as never,
    listing: () => useDeviceDataStore.getState().ambientBrowserByDevice['dev-1'],
    updateSelectedShow: (change) => {
      working = change(working);
    },
    fetchBrowserEntries: vi.fn(async () => undefined),
    sendAudioSetting: vi.fn(async () => undefined),
    fileCache: { current: {} },
    pendingFetch: { current: null },
    setAudioRefreshDeviceId: vi.fn(),
    limits: { waitMs: 0, pollMs: 1, refreshMs: 60_000 },
    ...overrides,
  };
  return { ctx, working: () => working };
}

beforeEach(() => {
  useDeviceDataStore.getState().setAmbientBrowserByDevice({});
  useDeviceDataStore.getState().setBrowserByView({});
  useDeviceDataStore.getState().setShowResponsesByDevice({});
  useDeviceDataStore.getState().setDeviceShowCache({});
});

afterEach(() => {
  vi.useRealTimers();
});

describe('storage switches', () => {
  it.each([
    ['handleAmbientStorageSelect', 'ambient'],
    ['handleTriggerStorageSelect', 'trigger'],
  ] as const)('%s lists the other storage in its own view only; the sound keeps its storage and file', (handler, view) => {
    const { ctx, working } = context();
    actions[handler](ctx, 'SPIFFS');
    expect(working()).toBe(show);
    const data = useDeviceDataStore.getState();
    const own = view === 'ambient' ? data.ambientBrowserByDevice['dev-1'] : data.browserByView['dev-1']?.trigger;
    const other = view === 'ambient' ? data.browserByView['dev-1']?.trigger : data.ambientBrowserByDevice['dev-1'];
    expect(own).toEqual(emptyListing('SPIFFS', '/'));
    expect(other).toBeUndefined();
    expect(ctx.fetchBrowserEntries).toHaveBeenCalledWith('dev-1', 'SPIFFS', '/', view);
  });

  it('the Trigger Audio dialog opens where its own sound lives, not in the folder Ambient Audio browses', () => {
    const triggerShow = { ...show, sounds: { ...show.sounds, trigger: { source: 'internal', file: '/media/scream.mp3' } } } as TimelineShow;
    const { ctx } = context({ trigger: () => triggerValues(triggerShow), editor: () => ({ setTriggerDialogPendingFile: vi.fn(), setTriggerDialogPendingStorage: vi.fn(), setShowTriggerDialog: vi.fn() }) as never });
    useDeviceDataStore.getState().setAmbientBrowserByDevice({ 'dev-1': { ...emptyListing('SD', '/ambient'), loaded: true } });
    actions.openTriggerDialog(ctx);
    expect(ctx.fetchBrowserEntries).toHaveBeenCalledWith('dev-1', 'SPIFFS', '/media', 'trigger');
  });
});

describe('Refresh of the file browser', () => {
  it.each([
    ['an idle device is listed again at once', null, 1],
    ['a busy one once its command ends', 'GET_SHOW', 0],
  ])('%s', (_case, activeCommand, fetches) => {
    const { ctx } = context({
      control: () => ({ deviceId: 'dev-1', canControl: true, activeCommand, workspaceLoading: false }),
    });
    ctx.fileCache.current['dev-1|SD|/music'] = { path: '/music', entries: [] } as never;
    useDeviceDataStore.getState().setAmbientBrowserByDevice({ 'dev-1': { ...emptyListing('SD', '/music'), loaded: true } });
    actions.handleAmbientRefresh(ctx);
    expect(ctx.fileCache.current).toEqual({});
    expect(useDeviceDataStore.getState().ambientBrowserByDevice['dev-1']).toMatchObject({ storage: 'SD', path: '/music', loading: true });
    expect(ctx.fetchBrowserEntries).toHaveBeenCalledTimes(fetches);
    if (fetches) expect(ctx.fetchBrowserEntries).toHaveBeenCalledWith('dev-1', 'SD', '/music', 'ambient');
    else expect(ctx.pendingFetch.current).toEqual({ deviceId: 'dev-1', storage: 'SD', path: '/music', view: 'ambient' });
  });
});

describe('Apply of the ambient panel', () => {
  it('keeps the choice in the working copy and says so when show.json was never read', async () => {
    const { ctx, working } = context();
    await actions.handleAmbientSelectFile(ctx, 'wind.mp3');
    expect(working().sounds?.ambient).toMatchObject({ file: '/wind.mp3', source: 'external', directory: null });
    expect(useAppStore.getState().scanMessage).toBe('Cannot save ambient config: show.json not loaded from device.');
    expect(ctx.client().writeFile).not.toHaveBeenCalled();
  });

  it('never builds on the stand-in stored when show.json could not be read', async () => {
    useDeviceDataStore.getState().setDeviceShowCache({ 'dev-1': { 'show.json': notReadStandIn({ shows: [] }) } });
    const { ctx } = context();
    await actions.handleAmbientSelectFile(ctx, 'wind.mp3');
    expect(useAppStore.getState().scanMessage).toBe('Cannot save ambient config: show.json not loaded from device.');
    expect(ctx.client().writeFile).not.toHaveBeenCalled();
  });

  it('stays with the device it started on when another opens while it waits for an idle device', async () => {
    vi.useFakeTimers();
    const writeA = vi.fn(async () => '');
    const writeB = vi.fn(async () => '');
    let open = { id: 'dev-1', busy: 'SET_VOLUME' as string | null, write: writeA, volume: 40 };
    const { ctx } = context({
      control: () => ({ deviceId: open.id, canControl: true, activeCommand: open.busy, workspaceLoading: false }),
      client: () => ({ route: 'wifi', writeFile: open.write }) as never,
      ambientProfile: () => ({ volume: open.volume, bass: 0, treble: 0, gain: 1 }),
      limits: { waitMs: 6000, pollMs: 100, refreshMs: 60_000 },
    });
    useDeviceDataStore.getState().setShowResponsesByDevice({ 'dev-1': { shows: [show] }, 'dev-2': { shows: [show] } });
    const saving = actions.handleAmbientSelectFile(ctx, 'wind.mp3');
    await vi.advanceTimersByTimeAsync(1000);
    open = { id: 'dev-2', busy: null, write: writeB, volume: 90 };
    await vi.advanceTimersByTimeAsync(6000);
    await saving;
    expect(writeB).not.toHaveBeenCalled();
    expect(writeA).toHaveBeenCalledTimes(1);
    const [, text] = writeA.mock.calls[0] as unknown as [string, string];
    expect(JSON.parse(text).shows[0].sounds.ambient).toMatchObject({ file: '/wind.mp3', volume: 40 });
    expect(useDeviceDataStore.getState().deviceShowCache['dev-2']).toBeUndefined();
  });

  it('writes show.json over WiFi and takes it as the device document', async () => {
    const writeFile = vi.fn(async () => '');
    const { ctx } = context({ client: () => ({ route: 'wifi', writeFile }) as never });
    useDeviceDataStore.getState().setShowResponsesByDevice({ 'dev-1': { shows: [show] } });
    await actions.handleAmbientSelectDirectory(ctx, '/music', 'random', ['/music/a.mp3']);
    expect(writeFile).toHaveBeenCalledTimes(1);
    const [file, text] = writeFile.mock.calls[0] as unknown as [string, string];
    expect(file).toBe('show.json');
    expect(JSON.parse(text).shows[0].sounds.ambient).toMatchObject({ directory: '/music', mode: 'random', order: null, file: null, volume: 40 });
    expect(useDeviceDataStore.getState().deviceShowCache['dev-1']?.['show.json']).toEqual(JSON.parse(text));
    expect(useAppStore.getState().scanMessage).toMatch(/^Ambient audio directory saved to show\.json on /);
  });
});

describe('the trigger sound preview', () => {
  it('opens on the saved sound and the storage it lives in, whatever storage is listed', () => {
    const seeded: Record<string, unknown> = {};
    const editor = new Proxy({}, { get: (_t, key: string) => (value: unknown) => void (seeded[key] = value) });
    const triggerShow = { ...show, sounds: { trigger: { source: 'internal', file: '/media/scream.mp3' } } } as TimelineShow;
    const { ctx } = context({ editor: () => editor as never, trigger: () => triggerValues(triggerShow) });
    useDeviceDataStore.getState().setAmbientBrowserByDevice({ 'dev-1': emptyListing('SD', '/triggers') });
    actions.openTriggerDialog(ctx);
    expect(seeded).toMatchObject({
      setTriggerDialogPendingFile: '/media/scream.mp3',
      setTriggerDialogPendingStorage: 'SPIFFS',
      setShowTriggerDialog: true,
    });
  });

  let kit: RouteKit;
  let link: FakeLink;
  beforeEach(() => {
    vi.useFakeTimers();
    kit = setUpRouteKit();
    link = new FakeLink(kit.bridge).add('dev-1', 'secure').add('dev-2', 'secure');
    useRouteStore.getState().setRoute('dev-1', 'ble');
  });
  afterEach(() => kit.uninstall());

  it('is one job on the device it was asked for, marked busy until the play has ended, whatever opens meanwhile', async () => {
    let open = 'dev-1';
    const { ctx } = context({
      control: () => ({ deviceId: open, canControl: true, activeCommand: null, workspaceLoading: false }),
    });
    const gate = link.holdSend('SET_BASS');
    const played = actions.handleTriggerPreviewPlay(ctx, '/door.mp3');
    await vi.advanceTimersByTimeAsync(10);
    open = 'dev-2';
    expect([previewing('dev-1'), previewing('dev-2')]).toEqual([true, false]);
    gate.resolve();
    await vi.advanceTimersByTimeAsync(1000);
    await played;
    expect(link.record).toEqual([
      'dev-1 ble SET_VOLUME:50',
      'dev-1 ble SET_BASS:0',
      'dev-1 ble SET_TREBLE:0',
      'dev-1 ble STOP_AUDIO',
      'dev-1 ble PLAY_AUDIO:{"path":"/door.mp3","storage":"external"}',
    ]);
    expect(previewing('dev-1')).toBe(false);
  });

  it("each device's preview has its own busy mark: a preview started on another neither takes nor ends it", async () => {
    let open = 'dev-1';
    const { ctx } = context({
      control: () => ({ deviceId: open, canControl: true, activeCommand: null, workspaceLoading: false }),
    });
    const gateA = link.holdSend('SET_BASS');
    const first = actions.handleTriggerPreviewPlay(ctx, '/door.mp3');
    await vi.advanceTimersByTimeAsync(10);
    open = 'dev-2';
    const gateB = link.holdSend('SET_TREBLE');
    const second = actions.handleTriggerPreviewPlay(ctx, '/door.mp3');
    await vi.advanceTimersByTimeAsync(10);
    // The first controller still previews: its screen stays busy while the second's is.
    expect([previewing('dev-1'), previewing('dev-2')]).toEqual([true, true]);
    gateA.resolve();
    await vi.advanceTimersByTimeAsync(1000);
    await first;
    expect([previewing('dev-1'), previewing('dev-2')]).toEqual([false, true]);
    gateB.resolve();
    await vi.advanceTimersByTimeAsync(1000);
    await second;
    expect([previewing('dev-1'), previewing('dev-2')]).toEqual([false, false]);
  });

  it('a preview that plays is what the page switched on: the window closing stops it on its device', async () => {
    const { ctx } = context();
    await actions.handleAmbientPreviewPlay(ctx, '/rain.mp3');
    expect(link.record.at(-1)).toBe('dev-1 ble PLAY_AUDIO:{"path":"/rain.mp3","storage":"external"}');
    const closing = sendOffsBeforeClose(1000);
    await vi.advanceTimersByTimeAsync(1000);
    expect(await closing).toEqual([]);
    expect(link.record.at(-1)).toBe('dev-1 ble STOP_AUDIO');
  });

  it('a Stop pressed while the preview still sends supersedes the rest of it: the device is not left playing', async () => {
    const { ctx } = context({ control: () => ({ deviceId: 'dev-1', canControl: true, activeCommand: null, workspaceLoading: false }) });
    const gate = link.holdSend('SET_VOLUME');
    const played = actions.handleTriggerPreviewPlay(ctx, '/door.mp3');
    await vi.advanceTimersByTimeAsync(10);
    const stopped = actions.handleAmbientPreviewStop({ ...ctx, client: () => clientOf('dev-1') });
    gate.resolve();
    await vi.advanceTimersByTimeAsync(1000);
    await Promise.all([played, stopped]);
    expect(link.record).toEqual(['dev-1 ble SET_VOLUME:50', 'dev-1 ble STOP_AUDIO']);
    expect(useAppStore.getState().scanMessage).toBe('Stopped ambient preview on dev-1.');
  });

  it('a Stop owed while the link is down says so, and once the owed stop went the status says it stopped', async () => {
    const { ctx } = context();
    await actions.handleAmbientPreviewPlay(ctx, '/rain.mp3');
    link.failSend('STOP_AUDIO', 'BLE write failed: peripheral is not connected');
    await actions.handleAmbientPreviewStop({ ...ctx, client: () => clientOf('dev-1') });
    expect(useAppStore.getState().scanMessage).toMatch(/^STOP_AUDIO failed: .*owed/);

    link.failSend('STOP_AUDIO', null);
    await channelOf('dev-1').reachable();
    await vi.advanceTimersByTimeAsync(1000);
    expect(link.record.at(-1)).toBe('dev-1 ble STOP_AUDIO');
    expect(useAppStore.getState().scanMessage).toBe('Stopped ambient preview on dev-1.');
  });
});

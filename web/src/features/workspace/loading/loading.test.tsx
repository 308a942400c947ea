import { act, cleanup, render } from '@testing-library/react';
import { useEffect } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getBleScanSnapshot } from '../../../bridge/commands';
import { AmbientBrowserProvider } from '../../../stores/AmbientBrowserProvider';
import { initialAppFields, useAppStore } from '../../../stores/appStore';
import { useDeviceDataStore } from '../../../stores/deviceDataStore';
import { ShowEditorProvider, useShowEditor, type ShowEditorValue } from '../../../stores/ShowEditorProvider';
import { useRouteStore } from '../../../stores/routeStore';
import { DEV, openOverWifi } from '../../../testing/deviceKit';
import { controllerJson, FakeController, SHOW_JSON, triggerJson, type ControllerScript } from '../../../testing/fakeController';
import { setUpRouteKit, type RouteKit } from '../../../testing/routeKit';
import { holdLanRead, lanController as lanControllerOf, resetLoaderState, type LanFiles } from '../../../testing/workspaceKit';
import { startLoadGeneration } from '../../../stores/loadGenerations';
import { isNotRead } from '../../../model';
import { useDeviceLoading, type DeviceLoading } from './useDeviceLoading';

let kit: RouteKit;
let loading: DeviceLoading;
let editor: ShowEditorValue;
/** Every show file the editor was on, in order. */
let selections: string[];

function Harness({ deviceId }: { deviceId: string | null }) {
  editor = useShowEditor();
  const { selectedShowFilename } = editor;
  useEffect(() => void selections.push(selectedShowFilename), [selectedShowFilename]);
  const { setTimelineDeviceId } = editor;
  useEffect(() => setTimelineDeviceId(deviceId), [deviceId, setTimelineDeviceId]);
  loading = useDeviceLoading({ view: 'timeline', shownTab: 'show-editor' });
  // The frame's snapshot polling.
  useEffect(() => {
    const timer = setInterval(() => {
      getBleScanSnapshot().then((next) => useAppStore.getState().setScanSnapshot(next), () => undefined);
    }, 300);
    return () => clearInterval(timer);
  }, []);
  return null;
}

function mount(deviceId: string | null = DEV) {
  const view = (id: string | null) => (
    <ShowEditorProvider>
      <AmbientBrowserProvider>
        <Harness deviceId={id} />
      </AmbientBrowserProvider>
    </ShowEditorProvider>
  );
  const rendered = render(view(deviceId));
  return { reopen: (id: string | null) => rendered.rerender(view(id)) };
}

const run = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
// As run, rendering in between as the browser does: a state set outside an act
// renders only once its act ends.
async function runRendering(ms: number, stepMs = 100) {
  for (let t = 0; t < ms; t += stepMs) await run(stepMs);
}
const data = () => useDeviceDataStore.getState();
const cachedFiles = () => Object.keys(data().deviceShowCache[DEV] ?? {}).sort();
const cacheLines = () => kit.lines().filter((line) => line.startsWith('[cache]'));

function openController(script: ControllerScript): FakeController {
  const controller = new FakeController(DEV, script).install(kit.bridge);
  useRouteStore.getState().setRoute(DEV, 'ble');
  useAppStore.getState().setScanSnapshot(controller.snapshot());
  return controller;
}

beforeEach(() => {
  vi.useFakeTimers();
  selections = [];
  kit = setUpRouteKit();
  useAppStore.setState(initialAppFields());
  resetLoaderState();
});
afterEach(() => {
  cleanup();
  kit.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const FILES = {
  'controller.json': controllerJson(4, 2),
  'show.json': SHOW_JSON,
  'system.json': JSON.stringify({ serial: 'ZV-1' }),
  'trigger1.json': triggerJson('Door', 4),
  'trigger2.json': triggerJson('Window', 4),
};

describe('the Bluetooth load', () => {
  it.each(['send', 'poll', 'poll-then-send'] as const)('downloads every file of a new controller (replies with the %s) and fills the file cache', async (replyWith) => {
    const controller = openController({ files: FILES, replyWith });
    mount();
    await runRendering(20000);
    expect(controller.transfers).toEqual(['show.json', 'controller.json', 'trigger1.json', 'trigger2.json']);
    expect(cachedFiles()).toEqual(['show.json', 'trigger1.json', 'trigger2.json']);
    expect(data().deviceShowCache[DEV]!['trigger2.json']!.shows[0]!.name).toBe('Window');
    expect(data().deviceShowFilenames[DEV]).toEqual(['show.json']);
    expect(loading.bootstrapProgress).toBeNull();
    // The last step's "Getting Trigger 2 from Porch..." ended with the load.
    expect(useAppStore.getState().scanMessage).not.toMatch(/^Getting /);
    expect(editor.selectedShowFilename).toBe('trigger1.json');
    expect([...controller.cache.keys()].sort()).toEqual(['controller', 'show', 'trigger1.json', 'trigger2.json']);
    expect(controller.cache.get('trigger1.json')!.md5).toBe(controller.md5Of('trigger1.json'));
  });

  it('opens an unchanged controller from the file cache with no file transfer and only HIT lines', async () => {
    const controller = openController({ files: FILES });
    controller.primeCache();
    mount();
    await run(20000);
    expect(controller.transfers).toEqual([]);
    expect(controller.commands.filter((text) => !text.startsWith('LIST_FILES'))).toEqual(['GET_MD5S']);
    expect(cachedFiles()).toEqual(['show.json', 'trigger1.json', 'trigger2.json']);
    expect(data().systemByDevice[DEV]).toEqual({ serial: 'ZV-1' });
    expect(data().controllerPayloadByDevice[DEV]).toEqual(JSON.parse(FILES['controller.json']));
    const lines = cacheLines();
    expect(lines.some((line) => line.startsWith('[cache] MISS') || line.startsWith('[cache] SKIP'))).toBe(false);
    expect(lines.filter((line) => line.startsWith('[cache] HIT  '))).toHaveLength(5);
    expect(lines).toContain(`[cache] HIT  show.json (${DEV}) — md5 ${controller.md5Of('show.json').slice(0, 8)}`);
    expect(kit.bridge.callsOf('debug_log').map((a) => a.message)).toContain(
      `[cache] summary ${DEV}: 5 hit / 0 miss — from cache: [controller.json, show.json, system.json, trigger1.json, trigger2.json], downloading: [none]`,
    );
  });

  it('downloads every trigger file when the cached controller is stale, even those whose own MD5 matches', async () => {
    const controller = openController({ files: FILES });
    controller.primeCache();
    controller.cache.set('controller', { md5: 'stale-md5-0000', content: controllerJson(2) });
    mount();
    await run(20000);
    // show.json is sized by the controller, so without a trusted one it is downloaded too.
    expect(controller.transfers).toEqual(['show.json', 'controller.json', 'trigger1.json', 'trigger2.json']);
    expect(cacheLines()).toContain(`[cache] SKIP show.json seed (${DEV}) — controller declares no outputs`);
    expect(cacheLines()).toContain(
      `[cache] SKIP triggerN.json (${DEV}) — controller not cached, can't trust output count → will download`,
    );
    expect(cacheLines()).toContain(`[cache] MISS controller.json (${DEV}) — md5 changed (device ${controller.md5Of('controller.json').slice(0, 8)} ≠ cache stale-md) → will download`);
  });

  it('a refresh skips the cache although the MD5s match and downloads everything again', async () => {
    const controller = openController({ files: FILES });
    controller.primeCache();
    mount();
    await run(20000);
    expect(controller.transfers).toEqual([]);
    act(() => {
      data().setWifiByDevice({ [DEV]: { ssid: 'Porch' } });
      data().setBuildInfoByDevice({ [DEV]: { version: '2.0.0' } });
      loading.handleRefreshDeviceFiles();
    });
    // The sentence names the controller; the id stands in only without a name.
    expect(useAppStore.getState().scanMessage).toBe('Refreshing data from Porch…');
    // What was read of the device is forgotten, except its build information.
    expect(data().wifiByDevice).toEqual({});
    expect(data().buildInfoByDevice[DEV]).toEqual({ version: '2.0.0' });
    await run(20000);
    expect(controller.transfers).toEqual(['show.json', 'controller.json', 'trigger1.json', 'trigger2.json']);
    expect(cacheLines()).toContain(`[cache] ${DEV}: forced refresh — skipping cache, re-downloading everything`);
  });

  it('a reload after a reconnect reads everything again and leaves the user on their file and tab; a refresh starts over', async () => {
    const controller = openController({ files: FILES });
    controller.primeCache();
    mount();
    await runRendering(20000);
    act(() => {
      editor.setSelectedShowFilename('trigger2.json');
      editor.setActiveInputTab(1);
    });
    selections = [];
    act(() => loading.handleReconnectReload());
    await runRendering(20000);
    expect(controller.transfers).toEqual(['show.json', 'controller.json', 'trigger1.json', 'trigger2.json']);
    expect(cachedFiles()).toEqual(['show.json', 'trigger1.json', 'trigger2.json']);
    expect(loading.bootstrapProgress).toBeNull();
    expect(selections).toEqual([]);
    expect(editor.activeInputTab).toBe(1);

    act(() => loading.handleRefreshDeviceFiles());
    await runRendering(20000);
    expect(selections).toEqual(['show.json', 'trigger1.json']);
    expect(editor.activeInputTab).toBe(0);
  });

  it.each([
    ['no inputs list', controllerJson(4), ['trigger1.json', 'trigger2.json']],
    ['four inputs', controllerJson(4, 4), ['trigger1.json', 'trigger2.json', 'trigger3.json', 'trigger4.json']],
  ])('a controller with %s is asked for its numbered trigger files', async (_, controllerText, wanted) => {
    const files = { ...FILES, 'controller.json': controllerText, 'trigger3.json': triggerJson('T3'), 'trigger4.json': triggerJson('T4') };
    const controller = openController({ files });
    mount();
    await run(30000);
    expect(controller.commands.filter((text) => text.startsWith('GET_TRIGGER'))).toEqual(wanted.map((file) => `GET_TRIGGER:msgpack:/${file}`));
    expect(cachedFiles()).toEqual(['show.json', ...wanted]);
  });

  it('seeds trigger2.json blank without asking when discovery succeeded and the MD5 map lacks it', async () => {
    const { 'trigger2.json': _gone, ...files } = FILES;
    const controller = openController({ files });
    mount();
    await run(20000);
    expect(controller.commands.some((text) => text.includes('trigger2.json'))).toBe(false);
    const seeded = data().deviceShowCache[DEV]!['trigger2.json']!;
    expect(seeded.shows[0]!.name).toBe('trigger2');
    expect(seeded.shows[0]!.outputs).toHaveLength(4);
  });

  it('a controller that gives no MD5s has its trigger files downloaded, not seeded, and nothing cached', async () => {
    const controller = openController({ files: FILES, failures: { GET_MD5S: 'unknown command' } });
    mount();
    await run(20000);
    expect(controller.transfers).toEqual(['show.json', 'controller.json', 'trigger1.json', 'trigger2.json']);
    expect(controller.cache.size).toBe(0);
  });

  it('sizes Bluetooth shows by the switched outputs: a motor output gets no lane', async () => {
    const controllerText = JSON.stringify({
      peripherals: { outputs: [{ id: '1' }, { id: '2' }, { id: '3', type: 'motor' }], intputs: [{}] },
    });
    openController({ files: { ...FILES, 'controller.json': controllerText, 'trigger1.json': triggerJson('Door', 0) } });
    mount();
    await run(20000);
    expect(data().deviceShowCache[DEV]!['trigger1.json']!.shows[0]!.outputs).toHaveLength(2);
  });

  it('takes in a reply whose snapshot is replaced before the page renders it', async () => {
    const controller = openController({ files: FILES });
    mount();
    // Right behind the snapshot with show.json's reply, in the same turn, one
    // without it: a poll answered before the reply, while the controller goes
    // on to its next command and no longer holds the reply.
    const unsubscribe = useAppStore.subscribe((state) => {
      const reply = state.scanSnapshot.discoveredDevices[0]?.lastResponseCommand;
      if (reply !== 'GET_SHOW') return;
      (controller as unknown as { reply: unknown }).reply = { command: 'GET_BUILD_INFO', payload: '{}' };
      useAppStore.getState().setScanSnapshot(controller.snapshot());
    });
    await run(5000);
    unsubscribe();
    expect(cachedFiles()).toContain('show.json');
    expect(controller.commands.filter((text) => text.startsWith('GET_SHOW'))).toHaveLength(1);
    await run(20000);
    expect(loading.bootstrapProgress).toBeNull();
  });

  it('a show.json that never answers parks the load until a refresh, with the status asking for one', async () => {
    const controller = openController({ files: FILES, hangs: ['GET_SHOW'] });
    mount();
    await run(1000);
    expect(loading.bootstrapProgress).toEqual({ loaded: 0, total: 6, label: 'Getting Show Settings' });
    await run(25000);
    expect(loading.bootstrapProgress).toBeNull();
    expect(useAppStore.getState().scanMessage).toBe('Timed out waiting for show.json — press ↺ Refresh to retry');
    await run(60000);
    expect(controller.commands.filter((text) => text.startsWith('GET_SHOW'))).toHaveLength(1);
  });

  it('a trigger reply that is not JSON asks to initialise the file and leaves it empty', async () => {
    openController({ files: { ...FILES, 'trigger2.json': 'garbage{' } });
    mount();
    await run(20000);
    expect(editor.triggerInitDialog).toEqual({ deviceId: DEV, filename: 'trigger2.json', reason: 'corrupt' });
    expect(data().deviceShowCache[DEV]!['trigger2.json']).toEqual({ shows: [] });
  });
});

describe('every Bluetooth load ends', () => {
  const SAME = JSON.stringify({ enabled: true, triggers: [] });
  type Situation = {
    name: string;
    files?: Record<string, string>;
    script?: Partial<ControllerScript>;
    /** What happens while the load runs, at 100 ms steps. */
    during?: (at: number, controller: FakeController) => void;
    /** The status the load ends with; undefined: it completes. */
    ends?: string;
  };
  const situations: Situation[] = [
    // Equal replies in a row are still two replies.
    { name: 'two trigger files with identical replies', files: { ...FILES, 'trigger1.json': SAME, 'trigger2.json': SAME } },
    { name: 'a failing controller read', script: { failures: { GET_CONTROLLER: 'link lost' } }, ends: 'GET_CONTROLLER failed: link lost' },
    {
      name: 'a controller.json without an outputs list',
      files: { ...FILES, 'controller.json': JSON.stringify({ id: 'c', peripherals: {} }) },
      ends: "Couldn't read controller settings — the timeline can't be shown.",
    },
    {
      name: 'a refresh while a trigger file is read',
      script: { slow: { GET_TRIGGER: 2000 } },
      during: (at) => {
        if (at === 1500) loading.handleRefreshDeviceFiles();
      },
    },
    {
      name: 'a switch to WiFi and back while a trigger file is read',
      script: { slow: { GET_TRIGGER: 2000 } },
      during: (at) => {
        if (at === 1500) useRouteStore.getState().setRoute(DEV, 'wifi');
        if (at === 1600) useRouteStore.getState().setRoute(DEV, 'ble');
      },
    },
    {
      name: 'a factory reset after the load',
      during: (at) => {
        if (at === 8000) startLoadGeneration(DEV, 'forget');
      },
    },
  ];
  const table = (['send', 'poll', 'poll-then-send'] as const).flatMap((replyWith) => situations.map((situation) => ({ ...situation, replyWith })));

  it.each(table)('$name (replies with the $replyWith)', async ({ files = FILES as Record<string, string>, script, during, ends, replyWith }) => {
    const controller = openController({ files, replyWith, ...script });
    mount();
    for (let at = 0; at < 60000; at += 100) {
      act(() => during?.(at, controller));
      await run(100);
    }
    expect(loading.bootstrapProgress).toBeNull();
    expect(loading.bootstrapInFlight).toBe(false);
    const status = useAppStore.getState().scanMessage;
    if (ends !== undefined) {
      expect(status).toBe(ends);
      expect(controller.commands.some((text) => text.startsWith('GET_TRIGGER'))).toBe(false);
      return;
    }
    expect(status).not.toMatch(/Timed out|failed/);
    expect(cachedFiles()).toEqual(['show.json', 'trigger1.json', 'trigger2.json']);
    // Each file holds its own content.
    for (const file of ['trigger1.json', 'trigger2.json']) {
      expect(controller.cache.get(file)?.content).toBe(files[file]);
    }
    const trigger = (file: string) => data().deviceShowCache[DEV]![file]!.shows[0]?.name;
    if (files === FILES) expect([trigger('trigger1.json'), trigger('trigger2.json')]).toEqual(['Door', 'Window']);
  });

  it('a step of an older load that times out later changes nothing of the new one', async () => {
    const controller = openController({ files: FILES, hangs: ['GET_SHOW'] });
    mount();
    await run(1000);
    controller.script.hangs = [];
    act(() => loading.handleRefreshDeviceFiles());
    await runRendering(30000);
    expect(useAppStore.getState().scanMessage).not.toMatch(/Timed out/);
    expect(cachedFiles()).toEqual(['show.json', 'trigger1.json', 'trigger2.json']);
    expect(loading.bootstrapProgress).toBeNull();
  });
});

describe('the audio browser start-up', () => {
  it('lists the SD card and reads the audio state once the load is done and the user looks at audio', async () => {
    const controller = openController({ files: FILES });
    mount();
    await run(20000);
    const audioCommands = () => controller.commands.filter((text) => text.includes('"SD"') || text === 'GET_AUDIO_STATE');
    expect(audioCommands()).toEqual([]);
    act(() => {
      editor.setSelectedShowId(0);
      editor.setShowAmbientDialog(true);
    });
    await run(10000);
    expect(audioCommands()).toEqual(['LIST_FILES:{"storage":"SD","path":"/"}', 'GET_AUDIO_STATE']);
    expect(data().ambientBrowserByDevice[DEV]!.loaded).toBe(true);
    expect(data().ambientAudioStateByDevice[DEV]).toEqual({ volume: 60, bass: 0, treble: 2 });
  });

  it.each([
    ['fails', { failures: { GET_AUDIO_STATE: 'busy' } }],
    ['answers without an audio state', { files: FILES }],
  ])('a controller that %s is asked again after 5 s, 10 s, 20 s…, and at once when the user opens audio again', async (_what, script) => {
    const controller = openController({ files: FILES, ...script });
    if (_what !== 'fails') controller.answerWith('GET_AUDIO_STATE', 'not json');
    mount();
    await run(20000);
    act(() => {
      editor.setSelectedShowId(0);
      editor.setShowAmbientDialog(true);
    });
    const asked = () => controller.commands.filter((text) => text === 'GET_AUDIO_STATE').length;
    await runRendering(4000);
    expect(asked()).toBe(1);
    await runRendering(56000);
    // At 0, 5, 15 and 35 s; the next one waits until 75 s.
    expect(asked()).toBe(4);
    act(() => editor.setShowAmbientDialog(false));
    await runRendering(200);
    act(() => editor.setShowAmbientDialog(true));
    await runRendering(200);
    expect(asked()).toBe(5);
  });
});

describe('the WiFi load', () => {
  const lanController = (files: LanFiles, options: { failList?: boolean } = {}) => lanControllerOf(kit.bridge, files, options);

  beforeEach(() => openOverWifi());

  it('reads the files, writes a blank trigger1.json the controller lacks, and selects the first trigger file', async () => {
    const { 'trigger1.json': _gone, ...files } = FILES;
    const lan = lanController(files);
    mount();
    await run(1000);
    expect(lan.writes).toEqual([['trigger1.json', '{"triggers":[]}']]);
    expect(cachedFiles()).toEqual(['show.json', 'trigger1.json', 'trigger2.json']);
    expect(data().buildInfoByDevice[DEV]).toEqual({ version: '2.0.0', nvs_hw_variant: 'brava', rollback: false });
    expect(editor.selectedShowFilename).toBe('trigger1.json');
    expect(useAppStore.getState().scanMessage).toBe('Loaded device data over WiFi.');
    expect(loading.lanLoading).toBe(false);
  });

  it('marks what it could not read as not read, and a file the device lacks as its blank', async () => {
    const { 'show.json': _show, 'trigger1.json': _first, ...files } = FILES;
    lanController(files);
    // trigger2.json is listed but its read fails.
    const original = kit.bridge.api.invoke;
    kit.bridge.api.invoke = (name, args) =>
      name === 'lan_send_command' && (args?.args as { file?: string } | undefined)?.file === 'trigger2.json'
        ? Promise.resolve({ id: 'x', status: 'error', detail: 'busy' })
        : original(name, args);
    mount();
    await run(1000);
    const cache = data().deviceShowCache[DEV]!;
    expect([isNotRead(cache['show.json']), isNotRead(cache['trigger1.json']), isNotRead(cache['trigger2.json'])]).toEqual([true, false, true]);
  });

  it('writes nothing when the listing failed', async () => {
    const lan = lanController({}, { failList: true });
    mount();
    await run(1000);
    expect(lan.writes).toEqual([]);
    expect(useAppStore.getState().scanMessage).toBe("Couldn't read controller settings — the timeline can't be shown.");
  });

  it('the Bluetooth load writes no file to the controller', async () => {
    const { 'trigger1.json': _gone, ...files } = FILES;
    const controller = openController({ files });
    mount();
    await run(20000);
    expect(controller.commands.some((text) => /^(SAVE_FILE|WRITE_FILE)/.test(text))).toBe(false);
    expect(kit.bridge.callsOf('lan_send_command')).toEqual([]);
  });

  it('a load cut by a switch to Bluetooth and back runs again and fills the editor', async () => {
    lanController(FILES);
    const hold = holdLanRead(kit.bridge, 'controller.json');
    mount();
    await run(500);
    expect(hold.held()).toBe(true);
    act(() => useRouteStore.getState().setRoute(DEV, 'ble'));
    await run(100);
    hold.release();
    await run(500);
    act(() => useRouteStore.getState().setRoute(DEV, 'wifi'));
    await run(1000);
    expect(cachedFiles()).toEqual(['show.json', 'trigger1.json', 'trigger2.json']);
    expect(loading.lanLoading).toBe(false);
    expect(useAppStore.getState().scanMessage).toBe('Loaded device data over WiFi.');
  });

  it('an interrupted load stores nothing further for the first device and loads it again when reopened', async () => {
    lanController(FILES);
    const hold = holdLanRead(kit.bridge, 'controller.json');
    const { reopen } = mount();
    await run(500);
    expect(loading.lanLoading).toBe(true);
    reopen('other-device');
    await run(100);
    hold.release();
    await run(1000);
    expect(data().controllerByDevice[DEV]).toBeUndefined();
    expect(data().deviceShowCache[DEV]).toBeUndefined();
    reopen(DEV);
    await run(1000);
    expect(data().controllerByDevice[DEV]).toBeDefined();
    expect(cachedFiles()).toEqual(['show.json', 'trigger1.json', 'trigger2.json']);
  });
});

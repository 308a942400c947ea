import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CachedListing } from '../../../audio/browser';
import { useDeviceDataStore } from '../../../stores/deviceDataStore';
import { DEV, readySession, reply } from '../../../testing/deviceKit';
import { snapshot } from '../../../testing/fixtures';
import { controllerJson, SHOW_JSON, triggerJson } from '../../../testing/fakeController';
import { setUpRouteKit, type RouteKit } from '../../../testing/routeKit';
import { ingestSnapshot, type IngestContext, type TriggerInitRequest } from './replyIngest';
import { createBleBookkeeping } from './types';

let kit: RouteKit;
let ctx: IngestContext;
let dialogs: TriggerInitRequest[];
let listings: Record<string, CachedListing>;

beforeEach(() => {
  kit = setUpRouteKit();
  kit.bridge.answer('save_ble_cache_entry', null);
  dialogs = [];
  listings = {};
  ctx = { marks: createBleBookkeeping(), ambientFileCacheRef: { current: listings }, setTriggerInitDialog: (r) => dialogs.push(r) };
});
afterEach(() => {
  kit.uninstall();
  vi.restoreAllMocks();
});

const data = () => useDeviceDataStore.getState();
const ingest = (command: string, payload: unknown) => ingestSnapshot(ctx, snapshot([readySession(reply(command, payload))]));
const saves = () => kit.bridge.callsOf('save_ble_cache_entry').map((a) => [a.key, a.md5]);

describe('reply ingest', () => {
  it.each([
    [
      'GET_BUILD_INFO',
      { version: '2.1', build: 7, rollback: true, caps: { motor: 'yes' }, hw_variant: 'brava', nvs_hw_variant: 'brava-b', extra: 'x' },
      'buildInfoByDevice',
      { version: '2.1', rollback: true, caps: {}, hw_variant: 'brava', nvs_hw_variant: 'brava-b' },
    ],
    // Readings the reply leaves out or garbles stay unknown; they are not 0 °C or a stopped clock.
    ['GET_TIME', { unix: 100, iso: '1970-01-01T00:01:40Z', temp_c: 'hot', running: 1 }, 'rtcByDevice', { unix: 100, iso: '1970-01-01T00:01:40Z', temp_c: null, running: null }],
    ['GET_TIME', { unix: 100, iso: 'y' }, 'rtcByDevice', { unix: 100, iso: 'y', temp_c: null, running: null }],
    ['GET_TIME', { unix: 1, iso: 'z', temp_c: 0, running: false }, 'rtcByDevice', { unix: 1, iso: 'z', temp_c: 0, running: false }],
    ['SET_TIME', { unix: 5, iso: 'x', temp_c: 21.5, running: true }, 'rtcByDevice', { unix: 5, iso: 'x', temp_c: 21.5, running: true }],
    ['OTA_BEGIN', '{"ota":"started"}', 'otaProgressByDevice', '{"ota":"started"}'],
    ['GET_AUDIO_STATE', { volume: '40', bass: 3, treble: null }, 'ambientAudioStateByDevice', { volume: 40, bass: 3, treble: null }],
    ['GET_STORAGE', { spiffs: { total_kb: 10, used_kb: 4 } }, 'ambientStorageInfoByDevice', { spiffs: { total: 10240, used: 4096, free: 6144, available: true } }],
    ['GET_TRIGGER', { triggers: [{ id: 1 }] }, 'triggerByDevice', { triggers: [{ id: 1 }] }],
    ['GET_TRIGGER', { other: 1 }, 'triggerByDevice', { triggers: [] }],
  ] as const)('%s goes into its store field', (command, payload, field, expected) => {
    ingest(command, payload);
    expect((data()[field] as Record<string, unknown>)[DEV]).toEqual(expected);
  });

  it('a clock reply without unix and iso is dropped', () => {
    ingest('GET_TIME', { unix: 'now' });
    expect(data().rtcByDevice).toEqual({});
  });

  it('the same reply polled again leaves the stored objects untouched', () => {
    ingest('GET_CONTROLLER', controllerJson(2));
    const first = data().controllerByDevice;
    ingest('GET_CONTROLLER', controllerJson(2));
    expect(data().controllerByDevice).toBe(first);
  });

  it('controller.json and system.json are cached once per MD5 the controller reports, only when it reports one', () => {
    ingest('GET_SYSTEM', { serial: 'A' });
    expect(saves()).toEqual([]);
    data().setDeviceMd5sByDevice({ [DEV]: { controller: 'c1', system: 's1' } });
    ingest('GET_SYSTEM', { serial: 'A' });
    ingest('GET_CONTROLLER', controllerJson(2));
    ingest('GET_CONTROLLER', controllerJson(2));
    expect(saves()).toEqual([
      ['system', 's1'],
      ['controller', 'c1'],
    ]);
  });

  it('a GET_SHOW reply for another show file does not change the cached show.json', () => {
    data().setDeviceMd5sByDevice({ [DEV]: { show: 'm1' } });
    ctx.marks.showLoadingFilenameRef.current[DEV] = 'show.json';
    ingest('GET_SHOW', SHOW_JSON);
    ctx.marks.showLoadingFilenameRef.current[DEV] = 'night-show.json';
    const other = JSON.stringify({ shows: [{ id: 0, name: 'Night', isEnabled: true, triggerType: 'manual' }] });
    ingest('GET_SHOW', other);
    expect(data().deviceShowCache[DEV]!['show.json']!.shows[0]!.name).toBe('Ambient');
    expect(data().deviceShowCache[DEV]!['night-show.json']!.shows[0]!.name).toBe('Night');
    expect(data().showResponsesByDevice[DEV]!.shows[0]!.name).toBe('Night');
    expect(saves()).toEqual([['show', 'm1']]);
  });

  it('a trigger file without outputs asks to initialise it from the controller; the old reply at the request is not taken', () => {
    data().setControllerByDevice({ [DEV]: JSON.parse(controllerJson(3)) });
    data().setControllerPayloadByDevice({ [DEV]: JSON.parse(controllerJson(3)) });
    const old = triggerJson('Old', 3);
    ctx.marks.triggerFileLoadingRef.current[DEV] = 'trigger2.json';
    ctx.marks.triggerPayloadAtSendRef.current[DEV] = old;
    ingest('GET_TRIGGER', old);
    expect(data().deviceShowCache[DEV]).toBeUndefined();
    ingest('GET_TRIGGER', triggerJson('New', 0));
    expect(dialogs).toEqual([{ deviceId: DEV, filename: 'trigger2.json', reason: 'missing_outputs' }]);
    expect(data().deviceShowCache[DEV]!['trigger2.json']!.shows[0]!.outputs).toHaveLength(3);
    // The reply stays in the session; it is never taken as the bare trigger.json.
    ingest('GET_TRIGGER', triggerJson('New', 0));
    expect(data().triggerByDevice).toEqual({});
  });

  it('a file list fills the browser listing and its cache, except the discovery reply and while the browser lists', () => {
    const files = { files: [{ name: 'b.mp3', type: 'file', size: 1 }, { name: 'a', type: 'directory' }] };
    ctx.marks.showDiscoverySentRef.current[DEV] = true;
    ingest('LIST_FILES', files);
    expect(data().ambientBrowserByDevice).toEqual({});
    data().setDeviceShowFilenames({ [DEV]: ['show.json'] });
    data().setAmbientBrowserByDevice({ [DEV]: { storage: 'SD', path: '/music', entries: [], error: null, loading: true, loaded: false } });
    const other = { files: [{ name: 'c.mp3', type: 'file', size: 2 }] };
    ingest('LIST_FILES', other);
    expect(data().ambientBrowserByDevice[DEV]!.loading).toBe(true);
    data().setAmbientBrowserByDevice((old) => ({ [DEV]: { ...old[DEV]!, loading: false } }));
    ingest('LIST_FILES', other);
    expect(data().ambientBrowserByDevice[DEV]).toEqual({
      storage: 'SD',
      path: '/music',
      entries: [{ name: 'c.mp3', type: 'file', size: 2 }],
      error: null,
      loading: false,
      loaded: true,
    });
    expect(Object.keys(listings)).toEqual([`${DEV}:SD:/music`]);
  });
});

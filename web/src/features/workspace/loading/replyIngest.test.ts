import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CachedListing } from '../../../audio/browser';
import { useDeviceDataStore } from '../../../stores/deviceDataStore';
import { DEV, readySession, reply } from '../../../testing/deviceKit';
import { snapshot } from '../../../testing/fixtures';
import { controllerJson, SHOW_JSON, triggerJson } from '../../../testing/fakeController';
import { setUpRouteKit, type RouteKit } from '../../../testing/routeKit';
import { ingestSnapshot, takeTriggerFileReply, type IngestContext, type TriggerInitRequest } from './replyIngest';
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

  it('a trigger file reply is filed under its own name; one without outputs asks to initialise it from the controller', () => {
    data().setControllerByDevice({ [DEV]: JSON.parse(controllerJson(3)) });
    data().setControllerPayloadByDevice({ [DEV]: JSON.parse(controllerJson(3)) });
    takeTriggerFileReply(ctx, DEV, 'trigger2.json', triggerJson('New', 0));
    expect(dialogs).toEqual([{ deviceId: DEV, filename: 'trigger2.json', reason: 'missing_outputs' }]);
    expect(data().deviceShowCache[DEV]!['trigger2.json']!.shows[0]!.outputs).toHaveLength(3);
    takeTriggerFileReply(ctx, DEV, 'trigger3.json', 'not json');
    expect(dialogs[1]).toEqual({ deviceId: DEV, filename: 'trigger3.json', reason: 'corrupt' });
    expect(data().deviceShowCache[DEV]!['trigger3.json']).toEqual({ shows: [] });
    expect(data().triggerByDevice).toEqual({});
  });

  it.each([
    // The native side built the session anew: its count starts again, the numbers go on.
    ['by the number it answers, also when a rebuilt session shows a count already seen', [
      [{ replyCount: 5, lastResponseSeq: 40 }, true],
      [{ replyCount: 5, lastResponseSeq: 40 }, false],
      // Rebuilt, five replies later the poll shows count 5 again.
      [{ replyCount: 5, lastResponseSeq: 47 }, true],
      [{ replyCount: 5, lastResponseSeq: 47 }, false],
      [{ replyCount: 1, lastResponseSeq: 48 }, true],
    ]],
    ['by its count where the session carries no number', [
      [{ replyCount: 5 }, true],
      [{ replyCount: 5 }, false],
      [{ replyCount: 6 }, true],
    ]],
  ] as const)('each reply is looked at once, whatever its text: %s', (_, polls) => {
    for (const [numbers, filed] of polls) {
      data().setBuildInfoByDevice({});
      ingestSnapshot(ctx, snapshot([readySession({ ...reply('GET_BUILD_INFO', { version: '2.1' }), ...numbers })]));
      expect([numbers, data().buildInfoByDevice[DEV]]).toEqual([numbers, filed ? { version: '2.1' } : undefined]);
    }
  });

  it('a file list nobody waits for is filed nowhere', () => {
    data().setDeviceShowFilenames({ [DEV]: ['show.json'] });
    data().setAmbientBrowserByDevice({ [DEV]: { storage: 'SD', path: '/music', entries: [], error: null, loading: false, loaded: true } });
    ingest('LIST_FILES', { files: [{ name: '/trigger1.json', type: 'file', size: 2 }] });
    expect(data().ambientBrowserByDevice[DEV]!.entries).toEqual([]);
    expect(listings).toEqual({});
  });
});

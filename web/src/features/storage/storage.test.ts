import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { browserCacheKey } from '../../audio/browser';
import { useAppStore } from '../../stores/appStore';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { claimMediaUpload, initialMediaUploadFields, releaseMediaUpload, useMediaUploadStore } from '../../stores/mediaUploadStore';
import { DEV, openOverBluetooth, openOverWifi, settle } from '../../testing/deviceKit';
import { snapshot, session } from '../../testing/fixtures';
import { setUpRouteKit, type RouteKit } from '../../testing/routeKit';
import { FIREWALL_SENTENCE, mediaDeleteErrorText, mediaNameProblem, mediaUploadErrorText, rejectedCode } from './mediaRules';
import {
  deleteInternalMedia,
  LOST_CONTACT,
  uploadInternalMedia,
  UPLOAD_NEEDS_WIFI,
  UPLOAD_TIMED_OUT,
  type MediaContext,
  type MediaUploadProgress,
} from './mediaStorage';

describe('mediaNameProblem', () => {
  it.each([
    ['Spooky Laugh (1).mp3', 300000, 1000000, 2000000, null],
    ['laugh.MP3', 300000, null, null, null],
    ['', 10, null, null, 'That file has no name.'],
    ['laugh.wav', 10, null, null, 'Only .mp3 files can be stored on the device.'],
    ['.laugh.mp3', 10, null, null, "The name can't start with a dot."],
    ['a/b.mp3', 10, null, null, "The name can't contain a slash."],
    ['a\\b.mp3', 10, null, null, "The name can't contain a slash."],
    ['scream!.mp3', 10, null, null, 'The name can only use letters, numbers, spaces and - _ . ( ) — rename it and try again.'],
    ['abcdefghijklmnopqrstu.mp3', 10, null, null, 'The name is 25 characters; the device allows 24 including “.mp3”. Rename it and try again.'],
    ['abcdefghijklmnopqrst.mp3', 0, null, null, 'That file is empty.'],
    [
      'big.mp3', 1200000, null, 2000000,
      'That file is 1.1 MB — the device accepts at most 977 KB per file (half its media storage). Keep longer audio on the SD card.',
    ],
    [
      'mid.mp3', 500000, 540000, 2000000,
      'Not enough room: the file needs 552 KB including working space and only 527 KB is free. Delete a track first.',
    ],
    // Without usage figures the limit and space checks are skipped.
    ['huge.mp3', 50_000_000, null, null, null],
  ])('%j of %d bytes (free %s, total %s)', (name, size, free, total, problem) => {
    expect(mediaNameProblem(name, size, free, total)).toBe(problem);
  });
});

describe('controller error codes', () => {
  it.each([
    ['http_404', undefined, 'The device got HTTP 404 from this computer instead of the file. Try the upload again.'],
    [' busy ', undefined, 'The device is already downloading something (or installing an update). Wait for that to finish.'],
    ['http_begin', false, FIREWALL_SENTENCE],
    ['http_begin', true, "The device couldn't open the download address. Try the upload again."],
    ['http_begin', undefined, "The device couldn't open the download address. Try the upload again."],
    ['rename_failed', undefined, "The device couldn't write the file to its storage. Nothing was changed. Try again, and if it repeats, reboot the device."],
    ['no_memory', undefined, 'The device ran out of memory during the download. Reboot it from the About tab and try again.'],
    ['bad_sha256', undefined, "The file's checksum was missing or malformed, so the device refused the transfer. Try the upload again."],
    ['toString', undefined, 'The upload failed (toString). Nothing was changed on the device.'],
    ['', undefined, 'The upload failed (unknown error). Nothing was changed on the device.'],
  ])('%j (reached %s)', (code, reached, text) => {
    expect(mediaUploadErrorText(code, reached)).toBe(text);
  });

  it('reads delete failures and bare refusal codes', () => {
    expect(mediaDeleteErrorText('delete_media rejected: BAD_PATH')).toMatch(/^The device rejected that file name/);
    expect(mediaDeleteErrorText('GATT: InternalError')).toMatch(/^The device couldn't remove the file/);
    expect(mediaDeleteErrorText('delete_media rejected: unknown_command')).toMatch(/^This device's firmware doesn't support/);
    expect(mediaDeleteErrorText('timed out')).toBe('timed out');
    expect(rejectedCode('download_file rejected: busy')).toBe('busy');
    expect(rejectedCode('download_file rejected: not available on the demo device')).toBeUndefined();
  });
});

describe('uploading over WiFi', () => {
  let kit: RouteKit;
  let progress: MediaUploadProgress[];
  let ctx: MediaContext;
  let statuses: Array<unknown>;
  let lanAnswers: Record<string, (args: Record<string, unknown>) => unknown>;
  let unsubscribe: () => void;

  beforeEach(() => {
    vi.useFakeTimers();
    kit = setUpRouteKit();
    openOverWifi();
    progress = [];
    useMediaUploadStore.setState(initialMediaUploadFields());
    unsubscribe = useMediaUploadStore.subscribe((state, old) => {
      const next = state.progressByDevice[DEV];
      if (next && next !== old.progressByDevice[DEV]) progress.push(next);
    });
    ctx = {
      browser: {
        openDeviceId: DEV,
        ambientFileCacheRef: { current: { [browserCacheKey(DEV, 'SPIFFS', '/media')]: { entries: [], path: '/media' } } },
        pendingBrowserFetchRef: { current: null },
      },
    };
    useDeviceDataStore.getState().setAmbientStorageInfoByDevice({
      [DEV]: { spiffs: { total: 2000000, used: 500000, free: 1500000, available: true } },
    });
    kit.bridge.answer('pick_media_file', { path: '/home/u/laugh.mp3', name: 'laugh.mp3', size: 300000, sha256: 'ab'.repeat(32) });
    kit.bridge.answer('media_upload_start', { url: 'http://10.0.0.2:41000/m/laugh.mp3', sha256: 'ab'.repeat(32), size: 300000 });
    kit.bridge.answer('media_upload_stop', null);
    kit.bridge.answer('media_upload_status', { listening: true, connections: 0, served: false, bytesSent: 0, error: null });
    statuses = [];
    lanAnswers = {
      download_file: () => ({ id: '1', status: 'ok' }),
      download_status: () => {
        const next = statuses.length > 1 ? statuses.shift() : statuses[0];
        if (next instanceof Error) throw next.message;
        return { id: '1', status: 'ok', data: next };
      },
      get_storage: () => ({ id: '1', status: 'ok', data: { spiffs: { total_kb: 1953, used_kb: 780 } } }),
      list_files: () => ({ id: '1', status: 'ok', data: { files: [{ name: '/media/laugh.mp3', size: 300000, type: 'file' }] } }),
    };
    kit.bridge.on('lan_send_command', (args) => lanAnswers[String(args.command)]!(args));
  });
  afterEach(() => {
    unsubscribe();
    vi.useRealTimers();
    kit.uninstall();
    vi.restoreAllMocks();
  });

  const lanCalls = (command: string) => kit.bridge.callsOf('lan_send_command').filter((a) => a.command === command);
  const last = () => progress[progress.length - 1];

  it('serves the file, follows the download to the end and lists it', async () => {
    statuses = [{ state: 'starting' }, { state: 'downloading', pct: 140 }, '{"state":"verifying","pct":99}', { state: 'complete' }];
    await settle(uploadInternalMedia(ctx, DEV));

    expect(kit.bridge.callsOf('media_upload_start')).toEqual([{ path: '/home/u/laugh.mp3', deviceIp: '10.0.0.5' }]);
    expect(lanCalls('download_file')[0]!.args).toEqual({
      url: 'http://10.0.0.2:41000/m/laugh.mp3',
      path: '/media/laugh.mp3',
      sha256: 'ab'.repeat(32),
    });
    expect(progress.map((p) => [p.label, p.pct])).toEqual([
      ['Preparing laugh.mp3…', null],
      ['Sending laugh.mp3 to the device…', null],
      ['Sending laugh.mp3 to the device…', null],
      ['Copying laugh.mp3…', 100],
      ['Checking the file on the device…', 99],
      ['laugh.mp3 is on the device.', 100],
    ]);
    expect(useDeviceDataStore.getState().browserByView[DEV]!.storage!.entries.map((e) => e.name)).toEqual(['/media/laugh.mp3']);
    expect(useDeviceDataStore.getState().ambientStorageInfoByDevice[DEV]!.spiffs!.used).toBe(780 * 1024);
    expect(kit.bridge.callsOf('media_upload_stop')).toHaveLength(1);
  });

  it('at 100 % nothing runs: the server is stopped, Upload… is free, and the list reads Loading… until the listing comes', async () => {
    statuses = [{ state: 'complete' }];
    // The list as it was before the upload: read, and empty.
    useDeviceDataStore.getState().setBrowserByView({ [DEV]: { storage: { storage: 'SPIFFS', path: '/media', entries: [], error: null, loading: false, loaded: true } } });
    let atLanding: { claim: string | null; stops: number; loading: boolean } | null = null;
    const unwatch = useMediaUploadStore.subscribe((state) => {
      if (atLanding || state.progressByDevice[DEV]?.pct !== 100) return;
      atLanding = { claim: null, stops: 0, loading: Boolean(useDeviceDataStore.getState().browserByView[DEV]?.storage?.loading) };
    });
    let listedAt: { claim: string | null; stops: number } | null = null;
    const list = lanAnswers.list_files!;
    lanAnswers.list_files = (args) => {
      listedAt = { claim: useMediaUploadStore.getState().uploadingDeviceId, stops: kit.bridge.callsOf('media_upload_stop').length };
      return list(args);
    };
    await settle(uploadInternalMedia(ctx, DEV));
    unwatch();
    expect(atLanding).toMatchObject({ loading: true });
    // The list is read once the upload is over: the claim given back and the server stopped.
    expect(listedAt).toEqual({ claim: null, stops: 1 });
    expect(useDeviceDataStore.getState().browserByView[DEV]!.storage!.entries.map((e) => e.name)).toEqual(['/media/laugh.mp3']);
  });

  it('tells a blocked firewall from a bad address by the server connections', async () => {
    statuses = [{ state: 'error', msg: 'http_begin' }];
    await settle(uploadInternalMedia(ctx, DEV));
    expect(last()).toEqual({ label: FIREWALL_SENTENCE, pct: null, failed: true });

    kit.bridge.answer('media_upload_status', { listening: true, connections: 1, served: false, bytesSent: 0, error: null });
    await settle(uploadInternalMedia(ctx, DEV));
    expect(last()!.label).toBe("The device couldn't open the download address. Try the upload again.");
  });

  it('reads the code of a refused download_file and still stops the server', async () => {
    lanAnswers.download_file = () => ({ id: '1', status: 'error', detail: 'busy' });
    await settle(uploadInternalMedia(ctx, DEV));
    expect(last()!.label).toBe('The device is already downloading something (or installing an update). Wait for that to finish.');
    expect(kit.bridge.callsOf('media_upload_stop')).toHaveLength(1);
  });

  it('gives up after three failed status reads in a row, a good read in between restarting the count', async () => {
    const lost = new Error('connection reset');
    statuses = [lost, lost, { state: 'downloading', pct: 10 }, lost, lost, lost];
    await settle(uploadInternalMedia(ctx, DEV));
    expect(lanCalls('download_status')).toHaveLength(6);
    expect(last()).toEqual({ label: LOST_CONTACT, pct: null, failed: true });
  });

  it('times out after the upload limit', async () => {
    statuses = [{ state: 'downloading', pct: 5 }];
    ctx.limits = { uploadLimitMs: 10000 };
    await settle(uploadInternalMedia(ctx, DEV));
    expect(last()!.label).toBe(UPLOAD_TIMED_OUT);
    expect(lanCalls('download_status').length).toBeGreaterThanOrEqual(10);
  });

  it('runs one upload at a time for every device and keeps its line after it ends', async () => {
    statuses = [{ state: 'downloading', pct: 10 }, { state: 'downloading', pct: 60 }, { state: 'verifying', pct: 100 }, { state: 'complete' }];
    const first = uploadInternalMedia(ctx, DEV);
    await vi.advanceTimersByTimeAsync(1500);
    expect(useMediaUploadStore.getState().uploadingDeviceId).toBe(DEV);
    // A second upload on this device or another one while the first runs starts nothing:
    // its server start would stop the first upload's server.
    await uploadInternalMedia(ctx, DEV);
    await uploadInternalMedia(ctx, 'dev-2');
    await settle(first);
    expect(kit.bridge.callsOf('pick_media_file')).toHaveLength(1);
    expect(kit.bridge.callsOf('media_upload_start')).toHaveLength(1);
    expect(kit.bridge.callsOf('media_upload_stop')).toHaveLength(1);
    expect(useMediaUploadStore.getState().uploadingDeviceId).toBeNull();
    expect(useMediaUploadStore.getState().progressByDevice).toEqual({ [DEV]: { label: 'laugh.mp3 is on the device.', pct: 100, failed: false } });
  });

  it('gives the media server back when the pick is dismissed, and only its own claim', async () => {
    kit.bridge.answer('pick_media_file', null);
    await settle(uploadInternalMedia(ctx, DEV));
    expect(useMediaUploadStore.getState().uploadingDeviceId).toBeNull();
    expect(kit.bridge.callsOf('media_upload_start')).toEqual([]);

    expect(claimMediaUpload('dev-2')).toBe(true);
    releaseMediaUpload(DEV);
    expect(useMediaUploadStore.getState().uploadingDeviceId).toBe('dev-2');
    expect(claimMediaUpload(DEV)).toBe(false);
    releaseMediaUpload('dev-2');
    expect(useMediaUploadStore.getState().uploadingDeviceId).toBeNull();
  });

  it('refuses a file the checks reject before starting the server', async () => {
    kit.bridge.answer('pick_media_file', { path: '/x/scream!.mp3', name: 'scream!.mp3', size: 10, sha256: 'cd' });
    await settle(uploadInternalMedia(ctx, DEV));
    expect(progress).toEqual([
      { label: 'The name can only use letters, numbers, spaces and - _ . ( ) — rename it and try again.', pct: null, failed: true },
    ]);
    expect(kit.bridge.callsOf('media_upload_start')).toEqual([]);
  });
});

describe('over Bluetooth', () => {
  let kit: RouteKit;
  beforeEach(() => {
    vi.useFakeTimers();
    kit = setUpRouteKit();
    openOverBluetooth();
  });
  afterEach(() => {
    vi.useRealTimers();
    kit.uninstall();
    vi.restoreAllMocks();
  });

  const ctx = (): MediaContext => ({
    browser: {
      openDeviceId: DEV,
      ambientFileCacheRef: { current: {} },
      pendingBrowserFetchRef: { current: null },
    },
  });

  it('does not upload and says WiFi is needed', async () => {
    await settle(uploadInternalMedia(ctx(), DEV));
    expect(useAppStore.getState().scanMessage).toBe(UPLOAD_NEEDS_WIFI);
    expect(kit.bridge.callsOf('pick_media_file')).toEqual([]);
  });

  it('sends one DELETE_MEDIA for a second delete of the same device asked while the first runs', async () => {
    let files = ['/media/laugh.mp3'];
    kit.bridge.on('send_ble_command', (args) => {
      const text = String(args.commandText);
      if (text.startsWith('DELETE_MEDIA')) {
        const { path } = JSON.parse(text.slice('DELETE_MEDIA:'.length)) as { path: string };
        if (!files.includes(path)) throw `refused: file not found: ${path}`;
        files = files.filter((file) => file !== path);
      }
      return snapshot([session(DEV)]);
    });
    kit.bridge.answer('get_ble_scan_snapshot', snapshot([session(DEV)]));
    const lines: string[] = [];
    const stop = useAppStore.subscribe((state, old) => {
      if (state.scanMessage !== old.scanMessage) lines.push(state.scanMessage);
    });
    const first = deleteInternalMedia(ctx(), DEV, 'laugh.mp3');
    const second = deleteInternalMedia(ctx(), DEV, 'laugh.mp3');
    await settle(Promise.all([first, second]));
    const deletes = kit.bridge.callsOf('send_ble_command').filter((a) => String(a.commandText).startsWith('DELETE_MEDIA'));
    stop();
    expect(deletes.length).toBe(1);
    // The file went with the first: no word of a failure after "Deleted".
    expect(lines.slice(0, 2)).toEqual(['Deleting laugh.mp3…', 'Deleted laugh.mp3.']);
    expect(lines.filter((line) => line.startsWith('Could not delete'))).toEqual([]);
  });

  it('deletes with DELETE_MEDIA and explains a refusal without refreshing the list', async () => {
    kit.bridge.on('send_ble_command', (args) => {
      if (String(args.commandText).startsWith('DELETE_MEDIA')) throw 'refused: v1 DELETE_MEDIA failed with result code NotAuthorized';
      return snapshot([session(DEV)]);
    });
    kit.bridge.answer('get_ble_scan_snapshot', snapshot([session(DEV)]));
    await settle(deleteInternalMedia(ctx(), DEV, 'laugh.mp3'));
    expect(kit.bridge.callsOf('send_ble_command').map((a) => a.commandText)).toEqual(['DELETE_MEDIA:{"path":"/media/laugh.mp3"}']);
    expect(useAppStore.getState().scanMessage).toBe(
      'Could not delete laugh.mp3: The device rejected that file name, so nothing was deleted. Refresh the list and try again.',
    );
  });
});

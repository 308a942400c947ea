import { act, cleanup, render } from '@testing-library/react';
import { Profiler } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BleDeviceSession, BleScanSnapshot } from '../bridge/types';
import { initialAppFields, useAppStore } from '../stores/appStore';
import { DEFAULT_CAPABILITIES, DEFAULT_PROTOCOL_INFO } from '../stores/constants';
import { initialRouteFields, useRouteStore } from '../stores/routeStore';
import { useStatusPlace } from '../stores/statusPlace';
import { ShowEditorProvider, useShowEditor, type ShowEditorValue } from '../stores/ShowEditorProvider';
import { deferred, installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import { session, snapshot } from '../testing/fixtures';
import { AutoFetchGuard } from './autoFetchGuard';
import { BleLifecycle } from './BleLifecycle';
import { FRAME_LIMITS, type View } from './frame';
import { followMigration, LinkWatch, mergeManagedDevices, pickManagerReconnectTarget, shouldPollSnapshot } from './lifecycle';

const demo = { deviceId: 'demo-zelvo-brava', name: 'Demo Controller (Brava)' };
const NATIVE_PROTOCOL = { ...DEFAULT_PROTOCOL_INFO, commands: [] };

let bridge: FakeBridge;
let uninstall: () => void;
/** What the native side currently reports; the scan and connect answers read it too. */
let native: BleScanSnapshot;

function scriptNative() {
  bridge
    .answer('get_app_capabilities', { ...DEFAULT_CAPABILITIES, appVersion: '0.1.0', nextMilestone: 'native' })
    .answer('get_ble_protocol_info', NATIVE_PROTOCOL)
    .on('get_ble_scan_snapshot', () => native)
    .on('initialize_ble', () => native)
    .on('start_ble_scan', () => (native = { ...native, isScanning: true }))
    .on('stop_ble_scan', () => (native = { ...native, isScanning: false }))
    .on('read_device_rssi', () => -60);
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  useAppStore.setState(initialAppFields());
  useRouteStore.setState(initialRouteFields());
  AutoFetchGuard.clearAll();
  ({ bridge, uninstall } = installFakeBridge());
  native = snapshot();
  scriptNative();
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function mount(view: View, openDeviceId: string | null = null) {
  let editor!: ShowEditorValue;
  const refresh = vi.fn();
  function Harness({ view: shown }: { view: View }) {
    editor = useShowEditor();
    return <BleLifecycle view={shown} refreshDeviceFilesRef={{ current: refresh }} />;
  }
  const result = render(
    <ShowEditorProvider>
      <Harness view={view} />
    </ShowEditorProvider>,
  );
  if (openDeviceId) act(() => editor.setTimelineDeviceId(openDeviceId));
  return {
    refresh,
    editor: () => editor,
    show: (next: View) =>
      result.rerender(
        <ShowEditorProvider>
          <Harness view={next} />
        </ShowEditorProvider>,
      ),
  };
}

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const app = () => useAppStore.getState();
const count = (name: string) => bridge.callsOf(name).length;

describe('start-up', () => {
  it('asks for the three loads together and, once all answered, takes the shell version and initialises', async () => {
    const caps = deferred();
    const info = deferred();
    bridge.on('get_app_capabilities', () => caps.promise).on('get_ble_protocol_info', () => info.promise);
    native = snapshot([session('A', { status: 'managed' })]);
    mount('documentation');
    await advance(0);
    expect(bridge.calls.map((c) => c.name).slice(0, 3)).toEqual(['get_app_capabilities', 'get_ble_protocol_info', 'get_ble_scan_snapshot']);
    expect(count('initialize_ble')).toBe(0);

    caps.resolve({ ...DEFAULT_CAPABILITIES, appVersion: '0.1.0', nextMilestone: 'native' });
    info.resolve(NATIVE_PROTOCOL);
    await advance(0);
    expect(count('initialize_ble')).toBe(1);
    expect(app().protocolInfo).toBe(NATIVE_PROTOCOL);
    expect(app().capabilities).toMatchObject({ appVersion: '0.1.25', nextMilestone: 'native' });
    expect(app().scanSnapshot.discoveredDevices.map((s) => s.deviceId)).toEqual(['A']);
  });

  it.each(['get_app_capabilities', 'get_ble_protocol_info', 'get_ble_scan_snapshot'])(
    'with %s failing, stores nothing and never initialises in this page load',
    async (failing) => {
      bridge.fail(failing, 'BLE service state is unavailable');
      mount('documentation');
      await advance(30000);
      expect(count('initialize_ble')).toBe(0);
      expect(app().capabilities).toBe(DEFAULT_CAPABILITIES);
      expect(app().protocolInfo).toBe(DEFAULT_PROTOCOL_INFO);
    },
  );

  it('keeps going when the shell version or initialisation fails', async () => {
    bridge.appVersion = new Error('app.version is not available in this build');
    bridge.fail('initialize_ble', 'BLE service state is unavailable');
    mount('documentation');
    await advance(0);
    expect(app().capabilities.appVersion).toBe('0.1.0');
    expect(console.error).toHaveBeenCalledWith('initializeBle failed:', 'BLE service state is unavailable');
  });
});

describe('snapshot polling', () => {
  const base = { snapshot: snapshot(), view: 'documentation' as View, openDeviceId: null, managedCount: 1 };
  it.each([
    ['idle on the documentation view', base, false],
    ['a scan runs', { ...base, snapshot: snapshot([], { isScanning: true }) }, true],
    ['a command is pending', { ...base, snapshot: snapshot([], { pendingSessionCount: 1 }) }, true],
    ['a device is connected', { ...base, snapshot: snapshot([session('A', { connectionState: 'connected' })]) }, true],
    ['a device is only connecting', { ...base, snapshot: snapshot([session('A', { connectionState: 'connecting' })]) }, false],
    ['the workspace shows an open device', { ...base, view: 'timeline' as View, openDeviceId: 'A' }, true],
    ['the workspace view without an open device', { ...base, view: 'timeline' as View }, false],
    ['the device list shows managed devices', { ...base, view: 'devices' as View }, true],
    ['the device list with no managed devices', { ...base, view: 'devices' as View, managedCount: 0 }, false],
  ])('%s → %s', (_what, inputs, active) => {
    expect(shouldPollSnapshot(inputs)).toBe(active);
  });

  it('polls every 300 ms while active and stops as soon as the condition turns false', async () => {
    native = snapshot([], { isScanning: true });
    mount('documentation');
    await advance(0);
    const atStart = count('get_ble_scan_snapshot');
    await advance(900);
    expect(count('get_ble_scan_snapshot') - atStart).toBe(3);

    native = snapshot([], { isScanning: false });
    await advance(300);
    const stopped = count('get_ble_scan_snapshot');
    await advance(3000);
    expect(count('get_ble_scan_snapshot')).toBe(stopped);
  });

  it('costs nothing but the poll itself while the answer is unchanged: no store write, no render, no other timer', async () => {
    native = snapshot([session('A', { connectionState: 'connected' })]);
    const REVISION = 7;
    bridge.on('get_ble_scan_snapshot', ({ sinceRevision }) =>
      sinceRevision === REVISION ? { revision: REVISION, unchanged: true } : { revision: REVISION, ...native },
    );
    let commits = 0;
    let editor!: ShowEditorValue;
    function Harness() {
      editor = useShowEditor();
      return <BleLifecycle view="devices" refreshDeviceFilesRef={{ current: null }} />;
    }
    render(
      <Profiler id="frame" onRender={() => (commits += 1)}>
        <ShowEditorProvider>
          <Harness />
        </ShowEditorProvider>
      </Profiler>,
    );
    expect(editor.timelineDeviceId).toBeNull();
    // Settled: start-up done, the first signal readings stored, the poll holding revision 7.
    await advance(4100);
    expect(app().scanSnapshot.discoveredDevices.map((s) => s.connectionState)).toEqual(['connected']);
    let writes = 0;
    const unsubscribe = [useAppStore, useRouteStore].map((store) => store.subscribe(() => (writes += 1)));
    const timeouts = vi.spyOn(globalThis, 'setTimeout');
    const intervals = vi.spyOn(globalThis, 'setInterval');
    commits = 0;
    const before = count('get_ble_scan_snapshot');
    await advance(3600);
    unsubscribe.forEach((stop) => stop());
    expect(count('get_ble_scan_snapshot') - before).toBe(12);
    expect(bridge.callsOf('get_ble_scan_snapshot').slice(before).every((args) => args.sinceRevision === REVISION)).toBe(true);
    expect({ writes, commits, timeouts: timeouts.mock.calls.length, intervals: intervals.mock.calls.length }).toEqual({
      writes: 0,
      commits: 0,
      timeouts: 0,
      intervals: 0,
    });
  });

  it('skips a poll while the previous one is outstanding, so an older answer never lands after a newer one', async () => {
    mount('devices'); // the demo entry keeps the device list polling
    await advance(0);
    const slow = deferred<BleScanSnapshot>();
    bridge.on('get_ble_scan_snapshot', () => slow.promise);
    const before = count('get_ble_scan_snapshot');
    await advance(1500);
    expect(count('get_ble_scan_snapshot') - before).toBe(1);

    slow.resolve(snapshot([], { lastEvent: 'older' }));
    bridge.on('get_ble_scan_snapshot', () => snapshot([], { lastEvent: 'newer' }));
    await advance(300);
    expect(count('get_ble_scan_snapshot') - before).toBe(2);
    expect(app().scanSnapshot.lastEvent).toBe('newer');
  });

  it('gives up an answer that never comes after its limit, polls on, and drops that answer once a newer one is in', async () => {
    mount('devices');
    await advance(0);
    // The shell drops one answer: the call never settles unless the test says so.
    const dropped = deferred<BleScanSnapshot>();
    let drop = true;
    bridge.on('get_ble_scan_snapshot', () => {
      if (!drop) return snapshot([], { lastEvent: 'after' });
      drop = false;
      return dropped.promise;
    });
    const before = count('get_ble_scan_snapshot');
    await advance(300);
    expect(count('get_ble_scan_snapshot') - before).toBe(1);
    // Held off while the answer may still come…
    await advance(FRAME_LIMITS.pollAnswerLimitMs - 300);
    expect(count('get_ble_scan_snapshot') - before).toBe(1);
    // …and given up once its limit has passed.
    await advance(600);
    expect(count('get_ble_scan_snapshot') - before).toBeGreaterThanOrEqual(2);
    expect(app().scanSnapshot.lastEvent).toBe('after');
    expect(console.warn).toHaveBeenCalledWith(expect.stringContaining('snapshot poll: no answer within'));

    dropped.resolve(snapshot([], { lastEvent: 'late' }));
    await advance(0);
    expect(app().scanSnapshot.lastEvent).toBe('after');
    const going = count('get_ble_scan_snapshot');
    await advance(900);
    expect(count('get_ble_scan_snapshot') - going).toBe(3);
  });

  it('stores a given-up answer that comes late while no later poll has answered', async () => {
    mount('devices');
    await advance(0);
    const slow = deferred<BleScanSnapshot>();
    const next = deferred<BleScanSnapshot>();
    const answers = [slow.promise, next.promise];
    bridge.on('get_ble_scan_snapshot', () => answers.shift() ?? snapshot([], { lastEvent: 'third' }));
    await advance(300 + FRAME_LIMITS.pollAnswerLimitMs + 300);
    slow.resolve(snapshot([], { lastEvent: 'late' }));
    await advance(0);
    expect(app().scanSnapshot.lastEvent).toBe('late');
    next.resolve(snapshot([], { lastEvent: 'second' }));
    await advance(300);
    expect(app().scanSnapshot.lastEvent).toBe('third');
  });

  it('keeps the newer answer when a given-up one lands in the same turn after it', async () => {
    mount('devices');
    await advance(0);
    const slow = deferred<BleScanSnapshot>();
    const next = deferred<BleScanSnapshot>();
    const answers = [slow.promise, next.promise];
    bridge.on('get_ble_scan_snapshot', () => answers.shift() ?? new Promise(() => undefined));
    await advance(300 + FRAME_LIMITS.pollAnswerLimitMs + 300);
    next.resolve(snapshot([], { lastEvent: 'newer' }));
    slow.resolve(snapshot([], { lastEvent: 'older' }));
    await advance(0);
    expect(app().scanSnapshot.lastEvent).toBe('newer');
  });

  it('goes on after a failed poll', async () => {
    mount('devices');
    await advance(0);
    bridge.fail('get_ble_scan_snapshot', 'BLE service state is unavailable');
    await advance(600);
    bridge.on('get_ble_scan_snapshot', () => snapshot([], { lastEvent: 'back' }));
    await advance(300);
    expect(app().scanSnapshot.lastEvent).toBe('back');
  });
});

describe('the managed list', () => {
  it('adds and renames managed sessions, removes nothing, and returns the same list when nothing changed', () => {
    const list = [{ deviceId: 'A', name: 'Porch' }, demo];
    expect(mergeManagedDevices(list, [session('A', { name: 'Porch' }), session('X', { status: 'adopt' })])).toBe(list);
    expect(mergeManagedDevices(list, [session('A', { name: 'Porch' })])).toBe(list);
    expect(
      mergeManagedDevices(list, [session('B', { name: 'Crypt' }), session('A', { name: 'Porch 2' })]),
    ).toEqual([{ deviceId: 'A', name: 'Porch 2' }, demo, { deviceId: 'B', name: 'Crypt' }]);
    expect(mergeManagedDevices(list, [session('A', { name: undefined })])).toEqual([{ deviceId: 'A', name: undefined }, demo]);
  });

  it('moves an entry whose device reappeared under a new id to that id, in its place, and lists the device once', () => {
    const list = [{ deviceId: 'A', name: 'Porch' }, { deviceId: 'C', name: 'Crypt' }, demo];
    // A → B, reported under B: one row, where A stood.
    expect(mergeManagedDevices(list, [session('B', { name: 'Porch' })], { A: 'B' })).toEqual([
      { deviceId: 'B', name: 'Porch' },
      { deviceId: 'C', name: 'Crypt' },
      demo,
    ]);
    // Already appended under B by an earlier merge: A's entry goes.
    expect(mergeManagedDevices([...list, { deviceId: 'B', name: 'Porch' }], [session('B', { name: 'Porch' })], { A: 'B' })).toEqual([
      { deviceId: 'C', name: 'Crypt' },
      demo,
      { deviceId: 'B', name: 'Porch' },
    ]);
    // Moved twice (A → B → D) before this page saw it; a cycle names no current id and moves nothing.
    expect(mergeManagedDevices(list, [], { A: 'B', B: 'D' })).toEqual([{ deviceId: 'D', name: 'Porch' }, { deviceId: 'C', name: 'Crypt' }, demo]);
    expect(mergeManagedDevices(list, [], { A: 'B', B: 'A' })).toBe(list);
    // Nothing moved: the same list.
    expect(mergeManagedDevices(list, [session('A', { name: 'Porch' })], {})).toBe(list);
  });

  it('persists a managed session the native side reports after the next snapshot', async () => {
    native = snapshot([session('A', { name: 'Porch' })]);
    mount('devices');
    await advance(0);
    expect(app().cachedManagedDevices).toEqual([demo, { deviceId: 'A', name: 'Porch' }]);
    expect(JSON.parse(localStorage.getItem('zelvo_managed_devices')!)).toEqual([{ deviceId: 'A', name: 'Porch' }]);
  });
});

describe('device-id migration', () => {
  it.each([
    ['a chain', 'a', { a: 'b', b: 'c' }, 'c'],
    ['no entry', 'a', { x: 'y' }, undefined],
    ['a cycle back to the start', 'a', { a: 'b', b: 'a' }, 'b'],
    ['a cycle further on', 'a', { a: 'b', b: 'c', c: 'b' }, 'c'],
    ['a self-loop', 'a', { a: 'a' }, undefined],
    ['no map', 'a', undefined, undefined],
  ])('%s', (_what, open, map, next) => {
    expect(followMigration(open, map)).toBe(next);
  });

  it('moves the open device to its new id and says so', async () => {
    const { editor } = mount('timeline', 'old');
    native = snapshot([], { deviceIdMigrations: { old: 'mid', mid: 'new' } });
    await advance(300);
    expect(editor().timelineDeviceId).toBe('new');
    expect(console.info).toHaveBeenCalledWith('[ble] Timeline device migrated old → new after UUID rotation');
  });
});

describe('reconnect cycle of the open device', () => {
  it('leaves a PIN-locked device alone and repeats the hint every period', async () => {
    native = snapshot([session('A')], { pinRequiredDeviceIds: ['A'] });
    mount('timeline', 'A');
    await advance(8000);
    expect(app().scanMessage).toBe('Device is locked — enter its PIN in Devices to reconnect.');
    app().setScanMessage('something else');
    await advance(8000);
    expect(app().scanMessage).toBe('Device is locked — enter its PIN in Devices to reconnect.');
    expect(count('start_ble_scan')).toBe(0);
    expect(count('connect_ble_device')).toBe(0);
  });

  it('scans, connects and reloads the device, clearing its one-shot marks', async () => {
    native = snapshot([session('A')]);
    AutoFetchGuard.claim('A', 'GET_BUILD_INFO');
    AutoFetchGuard.claim('B', 'GET_BUILD_INFO');
    bridge.on('connect_ble_device', () => (native = snapshot([session('A', { connectionState: 'connected' })], { isScanning: native.isScanning })));
    const { refresh } = mount('timeline', 'A');
    await advance(500);
    expect(count('start_ble_scan')).toBe(1); // the early scan after opening
    await advance(7500);
    expect(app().scanMessage).toBe('Device disconnected — scanning for device…');
    expect(count('start_ble_scan')).toBe(1); // a scan already runs
    await advance(4000);
    expect(bridge.callsOf('connect_ble_device')).toEqual([{ deviceId: 'A' }]);
    expect(app().scanMessage).toBe('Reconnected to A.');
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(AutoFetchGuard.has('A', 'GET_BUILD_INFO')).toBe(false);
    expect(AutoFetchGuard.has('B', 'GET_BUILD_INFO')).toBe(true);
    expect(count('stop_ble_scan')).toBe(1);
  });

  it('a cycle for A that ends after B was opened says so for A and never reloads B', async () => {
    native = snapshot([session('A')]);
    bridge.on('connect_ble_device', () => (native = snapshot([session('A', { connectionState: 'connected' })], { isScanning: native.isScanning })));
    useStatusPlace.getState().setPlace({ screen: 'show-editor', deviceId: 'A' });
    const { refresh, editor } = mount('timeline', 'A');
    await advance(8000);
    expect(app().scanMessage).toBe('Device disconnected — scanning for device…');
    // The user opens B while the cycle waits for its scan.
    act(() => editor().setTimelineDeviceId('B'));
    useStatusPlace.getState().setPlace({ screen: 'show-editor', deviceId: 'B' });
    await advance(4000);
    expect(bridge.callsOf('connect_ble_device')).toEqual([{ deviceId: 'A' }]);
    expect(app().scanMessage).toBe('Reconnected to A.');
    expect(app().scanMessageOrigin).toEqual({ screen: 'show-editor', deviceId: 'A' });
    expect(refresh).not.toHaveBeenCalled();
    useStatusPlace.getState().setPlace({ screen: null, deviceId: null });
  });

  it.each([
    ['B opened, then the Device Manager', 'B', false],
    ['A still open, the Device Manager shown', 'A', true],
  ] as const)('a cycle for A that connects with %s reloads A only while A is open', async (_what, openAtConnect, reloadsA) => {
    native = snapshot([session('A')]);
    bridge.on('connect_ble_device', () => (native = snapshot([session('A', { connectionState: 'connected' })], { isScanning: native.isScanning })));
    useStatusPlace.getState().setPlace({ screen: 'show-editor', deviceId: 'A' });
    const { refresh, editor, show } = mount('timeline', 'A');
    await advance(8000);
    expect(app().scanMessage).toBe('Device disconnected — scanning for device…');
    if (openAtConnect !== 'A') act(() => editor().setTimelineDeviceId(openAtConnect));
    // The Device Manager: no device on screen.
    show('devices');
    useStatusPlace.getState().setPlace({ screen: 'devices', deviceId: null });
    await advance(4000);
    expect(bridge.callsOf('connect_ble_device')).toEqual([{ deviceId: 'A' }]);
    if (reloadsA) expect(refresh).toHaveBeenCalledWith('A');
    else expect(refresh).not.toHaveBeenCalled();
    useStatusPlace.getState().setPlace({ screen: null, deviceId: null });
  });

  it('gives a connect 12 s, then reports failure and stops the scan; no second cycle runs meanwhile', async () => {
    native = snapshot([session('A')]);
    bridge.on('connect_ble_device', () => new Promise(() => undefined));
    const { refresh } = mount('timeline', 'A');
    await advance(12000);
    expect(app().scanMessage).toBe('Device found — connecting…');
    await advance(11999);
    expect(count('stop_ble_scan')).toBe(0);
    await advance(1);
    expect(app().scanMessage).toBe('Reconnect attempt failed — retrying…');
    expect(count('stop_ble_scan')).toBe(1);
    expect(count('connect_ble_device')).toBe(1);
    expect(refresh).not.toHaveBeenCalled();
    await advance(12000);
    expect(count('connect_ble_device')).toBe(2);
  });

  it('does nothing for a device on wifi or one already connected', async () => {
    useRouteStore.getState().setRoute('W', 'wifi');
    native = snapshot([session('W'), session('C', { connectionState: 'connected' })]);
    const { editor } = mount('timeline', 'W');
    await advance(16000);
    act(() => editor().setTimelineDeviceId('C'));
    await advance(16000);
    expect(count('start_ble_scan') + count('connect_ble_device')).toBe(0);
  });
});

describe('a connect answered with the device still not connected', () => {
  // The native side answers a snapshot, not a failure, when another attempt on
  // the device is still in flight (a connect given up here that goes on there)
  // or the radio does not find the device: neither is this cycle's reconnect.
  const answers = [
    ['another attempt in flight', 'connecting', 'Connect to A skipped: an auto-connect attempt is already in flight.'],
    ['the device not found', 'disconnected', 'Device A could not be found on the BLE adapter.'],
  ] as const;
  it.each(answers)('the open device’s cycle says it failed, and neither clears its marks nor reloads it (%s)', async (_what, state, lastEvent) => {
    native = snapshot([session('A')]);
    AutoFetchGuard.claim('A', 'GET_BUILD_INFO');
    bridge.on('connect_ble_device', () => snapshot([session('A', { connectionState: state })], { lastEvent, isScanning: native.isScanning }));
    const { refresh } = mount('timeline', 'A');
    await advance(12000);
    expect(bridge.callsOf('connect_ble_device')).toEqual([{ deviceId: 'A' }]);
    expect(app().scanMessage).toBe('Reconnect attempt failed — retrying…');
    expect(refresh).not.toHaveBeenCalled();
    expect(AutoFetchGuard.has('A', 'GET_BUILD_INFO')).toBe(true);
  });

  it.each(answers)('the Device Manager’s cycle says it failed and keeps the device’s marks (%s)', async (_what, state, lastEvent) => {
    native = snapshot([session('A', { name: 'Porch' })]);
    AutoFetchGuard.claim('A', 'GET_BUILD_INFO');
    bridge.on('connect_ble_device', () => snapshot([session('A', { name: 'Porch', connectionState: state })], { lastEvent, isScanning: native.isScanning }));
    mount('devices');
    await advance(12000);
    expect(bridge.callsOf('connect_ble_device')).toEqual([{ deviceId: 'A' }]);
    expect(app().scanMessage).toBe('Reconnect failed — retrying…');
    expect(AutoFetchGuard.has('A', 'GET_BUILD_INFO')).toBe(true);
  });
});

describe('a device that comes back by itself', () => {
  const up = (id: string) => session(id, { connectionState: 'connected' });
  const down = (id: string) => session(id);

  it('tells a return from a first connection, once per connection', () => {
    const watch = new LinkWatch();
    const steps: [BleDeviceSession[], string[]][] = [
      [[down('A')], []],
      [[up('A')], []], // first connection in this page load
      [[up('A')], []],
      [[session('A', { connectionState: 'connecting' })], []],
      [[up('A'), up('B')], ['A']],
      [[up('A')], []], // B gone from the list
      [[up('A'), up('B')], ['B']],
      [[], []],
      [[up('A'), up('B')], ['A', 'B']],
    ];
    expect(steps.map(([sessions]) => watch.observe(snapshot(sessions)))).toEqual(steps.map(([, back]) => back));
    expect(watch.claim('A')).toBe(false); // reported already
    expect(watch.observe(snapshot([down('A')]))).toEqual([]);
    expect(watch.observe(snapshot([up('A')]))).toEqual(['A']);
  });

  it('reads the open device again when the native side reconnected it before the cycle was due', async () => {
    native = snapshot([up('A'), up('B')]);
    const { refresh } = mount('timeline', 'A');
    await advance(900);
    AutoFetchGuard.claim('A', 'GET_BUILD_INFO');
    AutoFetchGuard.claim('B', 'GET_BUILD_INFO');
    native = snapshot([down('A'), down('B')]);
    await advance(900);
    expect(refresh).not.toHaveBeenCalled();
    native = snapshot([up('A'), up('B')]);
    await advance(900);
    expect(refresh).toHaveBeenCalledTimes(1);
    // Both devices' one-shot reads run again; only the open one is read again.
    expect(AutoFetchGuard.has('A', 'GET_BUILD_INFO')).toBe(false);
    expect(AutoFetchGuard.has('B', 'GET_BUILD_INFO')).toBe(false);
    await advance(16000);
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(count('connect_ble_device')).toBe(0);
  });

  it('reads the device once when it comes back during the cycle\'s scan wait', async () => {
    native = snapshot([up('A')]);
    const { refresh } = mount('timeline', 'A');
    await advance(300);
    native = snapshot([down('A')]);
    await advance(8000);
    expect(app().scanMessage).toBe('Device disconnected — scanning for device…');
    native = snapshot([up('A')], { isScanning: true });
    await advance(4000);
    expect(app().scanMessage).toBe('Reconnected to A.');
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(count('connect_ble_device')).toBe(0);
  });

  it('leaves the files of an open device on another route alone', async () => {
    useRouteStore.getState().setRoute('W', 'wifi');
    native = snapshot([up('W')]);
    const { refresh } = mount('timeline', 'W');
    await advance(300);
    native = snapshot([down('W')]);
    await advance(300);
    native = snapshot([up('W')]);
    await advance(300);
    expect(refresh).not.toHaveBeenCalled();
  });
});

describe('reconnect cycle of the Device Manager', () => {
  it('picks the first managed, disconnected device that is neither open nor locked', () => {
    const snap = snapshot(
      [
        session('adopt', { status: 'adopt' }),
        session('open'),
        session('locked'),
        session('busy', { connectionState: 'connecting' }),
        session('pick', { name: 'Crypt' }),
        session('later'),
      ],
      { pinRequiredDeviceIds: ['locked'] },
    );
    expect(pickManagerReconnectTarget(snap, 'open')?.deviceId).toBe('pick');
    expect(pickManagerReconnectTarget(snapshot([session('open')]), 'open')).toBeUndefined();
  });

  it('connects one device per period, by name', async () => {
    native = snapshot([session('A', { name: 'Porch' }), session('B', { name: 'Crypt' })]);
    bridge.on('connect_ble_device', ({ deviceId }) => {
      native = snapshot(
        native.discoveredDevices.map((s) => (s.deviceId === deviceId ? { ...s, connectionState: 'connected' as const } : s)),
      );
      return native;
    });
    mount('devices');
    await advance(8000);
    expect(app().scanMessage).toBe('Scanning for Porch…');
    await advance(4000);
    expect(app().scanMessage).toBe('Reconnected to Porch.');
    expect(bridge.callsOf('connect_ble_device')).toEqual([{ deviceId: 'A' }]);
    await advance(8000);
    expect(bridge.callsOf('connect_ble_device')).toEqual([{ deviceId: 'A' }, { deviceId: 'B' }]);
  });

  it('stops a scan the other cycle started when it finishes', async () => {
    native = snapshot([session('open'), session('B')]);
    const never = () => new Promise(() => undefined);
    bridge.on('connect_ble_device', ({ deviceId }) => (deviceId === 'open' ? never() : Promise.reject('Device B could not be found on the BLE adapter.')));
    mount('devices', 'open');
    await advance(500);
    expect(native.isScanning).toBe(true); // the open device's early scan
    await advance(11500);
    // The Device Manager's attempt on B failed and its finish stopped the shared scan,
    // while the open device's connect is still racing its limit.
    expect(bridge.callsOf('connect_ble_device')).toEqual([{ deviceId: 'open' }, { deviceId: 'B' }]);
    expect(app().scanMessage).toBe('Reconnect failed — retrying…');
    expect(count('stop_ble_scan')).toBe(1);
    expect(native.isScanning).toBe(false);
  });
});

describe('signal readings and the exclusive pause', () => {
  it('reads connected managed devices one after another, keeping the old value on failure', async () => {
    useAppStore.getState().storeManagedDevices([{ deviceId: 'A', name: 'A' }, { deviceId: 'B', name: 'B' }, { deviceId: 'C', name: 'C' }, demo]);
    native = snapshot([
      session('A', { connectionState: 'connected' }),
      session('B'),
      session('C', { connectionState: 'connected' }),
    ]);
    useAppStore.setState({ scanSnapshot: native, rssiByDevice: { C: -70 } });
    const first = deferred<number>();
    bridge.on('read_device_rssi', ({ peripheralId }) => (peripheralId === 'A' ? first.promise : Promise.reject('read RSSI failed: gone')));
    mount('documentation');
    await advance(0);
    expect(bridge.callsOf('read_device_rssi')).toEqual([{ peripheralId: 'A' }]);
    first.resolve(-58);
    await advance(0);
    expect(bridge.callsOf('read_device_rssi')).toEqual([{ peripheralId: 'A' }, { peripheralId: 'C' }]);
    expect(app().rssiByDevice).toEqual({ A: -58, C: -70 });
  });

  it('stores a signal round only when a reading changed', async () => {
    useAppStore.getState().storeManagedDevices([{ deviceId: 'A', name: 'A' }, demo]);
    native = snapshot([session('A', { connectionState: 'connected' })]);
    useAppStore.setState({ scanSnapshot: native });
    let reading = -58;
    bridge.on('read_device_rssi', () => reading);
    mount('documentation');
    await advance(0);
    const stored = app().rssiByDevice;
    expect(stored).toEqual({ A: -58 });
    await advance(4000);
    expect(count('read_device_rssi')).toBe(2);
    expect(app().rssiByDevice).toBe(stored);
    reading = -61;
    await advance(4000);
    expect(app().rssiByDevice).toEqual({ A: -61 });
  });

  it('neither reconnects nor reads signals while a device holds Bluetooth, and resumes on the first tick after', async () => {
    useAppStore.getState().storeManagedDevices([{ deviceId: 'A' }, { deviceId: 'B' }, demo]);
    native = snapshot([session('A', { connectionState: 'connected' }), session('B'), session('open')]);
    useAppStore.setState({ scanSnapshot: native, bleExclusiveDeviceId: 'A' });
    bridge.on('connect_ble_device', () => native);
    mount('devices', 'open');
    await advance(24000);
    expect(count('read_device_rssi') + count('start_ble_scan') + count('connect_ble_device')).toBe(0);

    act(() => app().setBleExclusiveDeviceId(null));
    await advance(4000);
    expect(count('read_device_rssi')).toBeGreaterThan(0);
    await advance(4000);
    expect(app().scanMessage).not.toBe('BLE idle.');
    expect(count('start_ble_scan')).toBeGreaterThan(0);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BleScanSnapshot } from '../bridge/types';
import { initialAppFields, useAppStore } from '../stores/appStore';
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import { session, snapshot } from '../testing/fixtures';
import { pollSnapshotOnce, type PollMark } from './snapshotPoll';

let bridge: FakeBridge;
let uninstall: () => void;

/** The native side's answers: a revision that moves with every state change. */
class RevisionedNative {
  revision = 1;
  state: BleScanSnapshot = snapshot([session('A')]);
  change(next: BleScanSnapshot) {
    this.state = next;
    this.revision += 1;
  }
  answer = ({ sinceRevision }: Record<string, unknown>) =>
    sinceRevision === this.revision
      ? { revision: this.revision, unchanged: true }
      : { revision: this.revision, ...this.state };
}

const stored = () => useAppStore.getState().scanSnapshot;
const asked = () => bridge.callsOf('get_ble_scan_snapshot').map((args) => args.sinceRevision);

beforeEach(() => {
  useAppStore.setState(initialAppFields());
  ({ bridge, uninstall } = installFakeBridge());
});
afterEach(() => {
  uninstall();
  vi.restoreAllMocks();
});

describe('the snapshot poll', () => {
  it('stores every change, keeps the stored object while nothing moves, and never stores the revision', async () => {
    const native = new RevisionedNative();
    bridge.on('get_ble_scan_snapshot', native.answer);
    let mark: PollMark | null = null;
    mark = await pollSnapshotOnce(mark);
    const first = stored();
    expect(first).toEqual(native.state);
    expect(first).not.toHaveProperty('revision');
    for (let i = 0; i < 3; i += 1) mark = await pollSnapshotOnce(mark);
    expect(stored()).toBe(first);

    native.change(snapshot([session('A', { connectionState: 'connected' })]));
    mark = await pollSnapshotOnce(mark);
    expect(stored().discoveredDevices[0]?.connectionState).toBe('connected');
    // A revision whose snapshot equals the stored one stores nothing either.
    native.change(snapshot([session('A', { connectionState: 'connected' })]));
    const connected = stored();
    mark = await pollSnapshotOnce(mark);
    mark = await pollSnapshotOnce(mark);
    expect(stored()).toBe(connected);
    expect(asked()).toEqual([0, 1, 1, 1, 1, 2, 3]);
  });

  it('asks for the whole snapshot again once something else stored one, and brings the store back to the native state', async () => {
    const native = new RevisionedNative();
    bridge.on('get_ble_scan_snapshot', native.answer);
    let mark = await pollSnapshotOnce(null);
    useAppStore.getState().setScanSnapshot(snapshot([], { lastEvent: 'from a connect answer' }));
    mark = await pollSnapshotOnce(mark);
    expect(stored()).toEqual(native.state);
    expect(asked()).toEqual([0, 0]);
    expect(mark?.revision).toBe(1);
  });

  it('takes a snapshot without a revision as it is and holds none after it', async () => {
    bridge.answer('get_ble_scan_snapshot', snapshot([], { lastEvent: 'plain' }));
    const mark = await pollSnapshotOnce(null);
    expect(mark).toBeNull();
    expect(stored().lastEvent).toBe('plain');
  });

  it('stores nothing for an unchanged answer about a revision it does not hold, and asks afresh next time', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const before = stored();
    bridge.answer('get_ble_scan_snapshot', { revision: 9, unchanged: true });
    expect(await pollSnapshotOnce({ revision: 4, stored: before })).toBeNull();
    expect(stored()).toBe(before);
    expect(asked()).toEqual([4]);
    expect(error).toHaveBeenCalled();
  });
});

import { useEffect, useRef, type MutableRefObject } from 'react';
import { startBleScan } from '../bridge/commands';
import { effectiveRoute } from '../routes/connectionRoutes';
import { followDeviceMigration } from '../routes/deviceMigration';
import { networkSweep } from '../routes/sweep';
import { useAppStore } from '../stores/appStore';
import { useRouteStore } from '../stores/routeStore';
import { useShowEditor } from '../stores/ShowEditorProvider';
import { FRAME_LIMITS, type FrameLimits, type View } from './frame';
import {
  followMigration,
  LinkWatch,
  mergeManagedDevices,
  readSignals,
  reconnectManagedDevice,
  reconnectOpenDevice,
  runStartup,
  sessionOf,
  shouldPollSnapshot,
  treatReconnect,
  type CycleFlag,
} from './lifecycle';
import { createSnapshotPoller, type SnapshotPoller } from './pollSchedule';
import { pollSnapshotOnce } from './snapshotPoll';

export interface BleLifecycleProps {
  view: View;
  /** Reads the files of the device again, if it is still the one open. */
  refreshDeviceFilesRef: MutableRefObject<((deviceId: string) => void) | null>;
  limits?: FrameLimits;
}

const app = () => useAppStore.getState();

function sweepManaged(): void {
  const ids = app().cachedManagedDevices.map((entry) => entry.deviceId);
  networkSweep(ids).catch((error: unknown) => console.warn('[lan-probe] network sweep failed:', error));
}

/** Everything the page runs from start-up on, whatever view is shown. Renders nothing. */
export function BleLifecycle({ view, refreshDeviceFilesRef, limits = FRAME_LIMITS }: BleLifecycleProps) {
  const { timelineDeviceId: openDeviceId, setTimelineDeviceId } = useShowEditor();
  const snapshot = useAppStore((s) => s.scanSnapshot);
  const managed = useAppStore((s) => s.cachedManagedDevices);
  const scanBusy = useAppStore((s) => s.scanBusy);

  // Start-up, once per page load (StrictMode's second effect run keeps the ref).
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void runStartup();
  }, []);

  // Snapshot polling, one poll at a time: answers can arrive out of order, and
  // an older one must not replace a newer. An answer that never comes is given
  // up after its limit, so polling never stops for good.
  const pollActive = shouldPollSnapshot({ snapshot, view, openDeviceId, managedCount: managed.length });
  const poller = useRef<SnapshotPoller | null>(null);
  poller.current ??= createSnapshotPoller(pollSnapshotOnce, limits.pollAnswerLimitMs);
  useEffect(() => {
    if (!pollActive) return;
    const running = poller.current!;
    running.resume(limits.pollMs);
    return () => running.pause();
  }, [pollActive, limits.pollMs]);

  // Every stored snapshot, whoever asked for it, is looked at for devices that
  // came back, before a cycle that stored it goes on: a reconnect is treated once.
  const watch = useRef<LinkWatch | null>(null);
  watch.current ??= new LinkWatch();
  const openDevice = useRef(openDeviceId);
  openDevice.current = openDeviceId;
  useEffect(() => {
    const links = watch.current!;
    links.observe(app().scanSnapshot);
    return useAppStore.subscribe((state, previous) => {
      if (state.scanSnapshot === previous.scanSnapshot) return;
      for (const deviceId of links.observe(state.scanSnapshot)) {
        treatReconnect(deviceId, openDevice.current, (id) => refreshDeviceFilesRef.current?.(id));
      }
    });
  }, [refreshDeviceFilesRef]);

  // Managed sessions join the sidebar's list.
  const sessions = snapshot.discoveredDevices;
  const moved = snapshot.deviceIdMigrations;
  useEffect(() => {
    const current = app().cachedManagedDevices;
    const merged = mergeManagedDevices(current, sessions, moved);
    if (merged !== current) app().storeManagedDevices(merged);
  }, [sessions, moved]);

  // The open device follows its identifier when the native side rotates it.
  const migrations = snapshot.deviceIdMigrations;
  useEffect(() => {
    if (!openDeviceId) return;
    const next = followMigration(openDeviceId, migrations);
    if (next === undefined) return;
    console.info(`[ble] Timeline device migrated ${openDeviceId} → ${next} after UUID rotation`);
    // Before the new id is shown: its first render already has the files and edits that follow it.
    followDeviceMigration(openDeviceId, next);
    setTimelineDeviceId(next);
  }, [openDeviceId, migrations, setTimelineDeviceId]);

  // Reconnect cycle of the open device, plus one early scan when it is opened disconnected.
  useEffect(() => {
    if (!openDeviceId) return;
    const flag: CycleFlag = { running: false };
    const refresh = (id: string) => refreshDeviceFilesRef.current?.(id);
    const firstScan = setTimeout(() => {
      const latest = app().scanSnapshot;
      if (effectiveRoute(useRouteStore.getState().routeByDevice, openDeviceId) !== 'ble') return;
      if (sessionOf(latest, openDeviceId)?.connectionState === 'connected' || flag.running) return;
      // Like the cycles: a locked device is never scanned for, and a long transfer keeps the air.
      if ((latest.pinRequiredDeviceIds ?? []).includes(openDeviceId) || app().bleExclusiveDeviceId !== null) return;
      startBleScan().then(
        (next) => app().setScanSnapshot(next),
        () => undefined,
      );
    }, limits.firstScanDelayMs);
    const timer = setInterval(() => void reconnectOpenDevice(openDeviceId, flag, limits, watch.current!, refresh, () => openDevice.current), limits.reconnectMs);
    return () => {
      clearTimeout(firstScan);
      clearInterval(timer);
    };
  }, [openDeviceId, limits, refreshDeviceFilesRef]);

  // Reconnect cycle of the Device Manager: the other managed devices, one per period.
  const managerShown = view === 'devices';
  useEffect(() => {
    if (!managerShown) return;
    const flag: CycleFlag = { running: false };
    const timer = setInterval(() => void reconnectManagedDevice(openDeviceId, flag, limits, watch.current!), limits.reconnectMs);
    return () => clearInterval(timer);
  }, [managerShown, scanBusy, openDeviceId, limits]);

  // Signal readings, right away and periodically, restarted with the managed list.
  // A round still reading when the next is due (or the list changed) is let finish.
  const signalRound = useRef(false);
  useEffect(() => {
    const round = () => {
      if (signalRound.current) return;
      signalRound.current = true;
      void readSignals().finally(() => {
        signalRound.current = false;
      });
    };
    round();
    const timer = setInterval(round, limits.rssiMs);
    return () => clearInterval(timer);
  }, [managed, limits.rssiMs]);

  // The network sweep: at start-up, when the set of ids changes, and periodically.
  const managedIds = managed.map((entry) => entry.deviceId).join(',');
  useEffect(() => {
    sweepManaged();
  }, [managedIds]);
  useEffect(() => {
    const timer = setInterval(sweepManaged, limits.sweepMs);
    return () => clearInterval(timer);
  }, [limits.sweepMs]);

  return null;
}

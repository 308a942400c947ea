import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from 'react';
import type { View } from '../../../app/frame';
import type { BleScanSnapshot } from '../../../bridge/types';
import { useAmbientBrowser } from '../../../stores/AmbientBrowserProvider';
import { useAppStore } from '../../../stores/appStore';
import { useDiscardGuard } from '../../../stores/discardGuard';
import { RELOAD_LINK_LOST, RELOAD_STALLED, useFrozenFiles, useFrozenReload } from '../../../stores/frozenFiles';
import { WORKSPACE_LIMITS } from '../limits';
import { followedTo, migrationNotice } from '../../../routes/deviceMigration';
import { setStatus } from './deviceFiles';
import { commandDescriptor } from '../../../stores/constants';
import { useDeviceDataStore } from '../../../stores/deviceDataStore';
import { useShowEditor } from '../../../stores/ShowEditorProvider';
import { useOpenDeviceControl } from '../../../routes/routeHooks';
import { onLoadGeneration, startLoadGeneration } from '../../../stores/loadGenerations';
import { runBleBootstrap } from './bleBootstrap';
import { BOOTSTRAP_LIMITS, type BootstrapLimits } from './limits';
import { ingestSnapshot, type IngestContext } from './replyIngest';
import { dropDeviceFiles, forgetBleBookkeeping, forgetPendingRequests, refreshDeviceFiles } from './refresh';
import { createBleBookkeeping, type BleBookkeeping, type BootstrapProgress } from './types';
import { useAudioBrowserStartup } from './useAudioBrowserStartup';
import { useLanBootstrap } from './useLanBootstrap';

export const EDITS_KEPT = 'Your unsaved edits were kept.';

/** A device's name as the user knows it: its session's, else the managed list's, else its id. */
function deviceNameOf(deviceId: string, from: string | null): string {
  const app = useAppStore.getState();
  const ids = [deviceId, from];
  for (const id of ids) {
    const named = app.scanSnapshot.discoveredDevices.find((d) => d.deviceId === id)?.name || app.cachedManagedDevices.find((d) => d.deviceId === id)?.name;
    if (named) return named;
  }
  return deviceId;
}

export interface DeviceLoading {
  bookkeeping: BleBookkeeping;
  /** The open device's Bluetooth load step, or null. */
  bootstrapProgress: BootstrapProgress | null;
  /** A Bluetooth load step is in flight (for any device). */
  bootstrapInFlight: boolean;
  lanLoading: boolean;
  workspaceLoading: boolean;
  /**
   * A reload of files already shown runs on the Show Editor, over the files
   * as they were shown: its step (null while none runs), whether it could not
   * go on (failed, stalled or lost its link) and why.
   */
  reload: { progress: BootstrapProgress | null; failed: boolean; cause?: string } | null;
  handleRefreshDeviceFiles(): void;
  /** The open device's files read again after a reconnect: the user stays on the show file and tab they were on. */
  handleReconnectReload(): void;
  /** A reconnect's reload, for the device that reconnected: nothing unless it is the one open now. */
  reconnectReloadOf(deviceId: string): void;
  forgetLanBootstrap(deviceId: string): void;
}

const DeviceLoadingContext = createContext<DeviceLoading | null>(null);
export const DeviceLoadingProvider = DeviceLoadingContext.Provider;

/** The loaders' hand-outs for the screens of the workspace (the About tab's refresh, the editor's ↺). */
export function useDeviceLoadingContext(): DeviceLoading {
  const value = useContext(DeviceLoadingContext);
  if (!value) throw new Error('useDeviceLoadingContext must be used within the application root');
  return value;
}

export interface DeviceLoadingOptions {
  view: View;
  /** The workspace tab shown now. */
  shownTab: string;
  limits?: BootstrapLimits;
  /** A reload on the same step (or waiting for its link) this long cannot go on for now. */
  stallMs?: number;
}

/** The device data loaders, mounted by the root for the whole page. */
export function useDeviceLoading({ view, shownTab, limits = BOOTSTRAP_LIMITS, stallMs = WORKSPACE_LIMITS.stallMs }: DeviceLoadingOptions): DeviceLoading {
  const bookkeeping = useRef<BleBookkeeping | null>(null);
  bookkeeping.current ??= createBleBookkeeping();
  const marks = bookkeeping.current;
  const editor = useShowEditor();
  const { setSelectedShowFilename, setActiveInputTab, setTriggerInitDialog } = editor;
  const holders = useAmbientBrowser();
  const control = useOpenDeviceControl();
  const deviceId = control.timelineDeviceId;

  const [progressState, setProgressState] = useState<{ deviceId: string; progress: BootstrapProgress } | null>(null);
  const [inFlight, setInFlightState] = useState(false);
  const [wakeCount, setWakeCount] = useState(0);
  const setInFlight = useCallback(
    (value: boolean) => {
      marks.bootstrapInFlightRef.current = value;
      setInFlightState(value);
    },
    [marks],
  );

  // ReplyIngest and the discovery rule, on every snapshot stored. Not on the
  // rendered one: snapshots stored in one turn render once, as the last of them,
  // and a reply in an earlier one (the send's own, overtaken by an older poll
  // or the next command's) would never be taken in.
  const ingest = useMemo<IngestContext>(
    () => ({ marks, ambientFileCacheRef: holders.ambientFileCacheRef, setTriggerInitDialog }),
    [marks, holders.ambientFileCacheRef, setTriggerInitDialog],
  );
  useEffect(() => {
    const take = (snapshot: BleScanSnapshot) => ingestSnapshot(ingest, snapshot);
    take(useAppStore.getState().scanSnapshot);
    return useAppStore.subscribe((state, previous) => {
      if (state.scanSnapshot !== previous.scanSnapshot) take(state.scanSnapshot);
    });
  }, [ingest]);

  // BleBootstrap, evaluated on the inputs that can let it take its next step,
  // and again when a step settles: the reply a step waits for may have come in
  // with a poll while the step was still in flight (an evaluation then does
  // nothing), so the step's end is the next chance to go on.
  const listFilesCommand = useAppStore((s) => commandDescriptor(s.protocolInfo, 'LIST_FILES'))!;
  const pick = <T,>(map: Record<string, T>) => (deviceId ? map[deviceId] : undefined);
  const controller = useDeviceDataStore((s) => pick(s.controllerByDevice));
  const md5s = useDeviceDataStore((s) => (deviceId && deviceId in s.deviceMd5sByDevice ? s.deviceMd5sByDevice[deviceId] : undefined));
  const trigger = useDeviceDataStore((s) => pick(s.triggerByDevice));
  const showCache = useDeviceDataStore((s) => pick(s.deviceShowCache));
  const showNames = useDeviceDataStore((s) => pick(s.deviceShowFilenames));
  const forgetLan = useRef<(deviceId: string) => void>(() => undefined);
  // A new load generation drops what the older one was still waiting for:
  // its in-flight mark, its progress and its request marks; a reset also
  // forgets everything read, so the device's files are read again.
  useEffect(
    () =>
      onLoadGeneration((id, cause) => {
        forgetPendingRequests(marks, id);
        if (cause === 'forget') {
          forgetBleBookkeeping(marks, id);
          dropDeviceFiles(id);
          forgetLan.current(id);
        }
        if (marks.inFlightDeviceRef.current === id) {
          marks.inFlightDeviceRef.current = null;
          setInFlight(false);
        }
        setProgressState((old) => (old?.deviceId === id ? null : old));
        setWakeCount((n) => n + 1);
      }),
    [marks, setInFlight, forgetLan],
  );
  // Another device or another route: the open device's load starts over.
  const route = control.route;
  useEffect(() => {
    if (!deviceId) return undefined;
    return () => void startLoadGeneration(deviceId);
  }, [deviceId, route]);

  const bleActive = view === 'timeline' && deviceId !== null && control.canControlTimelineDevice && control.route === 'ble';
  useEffect(() => {
    if (!bleActive || !deviceId) return;
    void runBleBootstrap({
      deviceId,
      marks,
      limits,
      listFilesCommand,
      ingest,
      setProgress: (progress) => setProgressState(progress ? { deviceId, progress } : null),
      setInFlight,
      wake: () => setWakeCount((n) => n + 1),
      selectShowFile: setSelectedShowFilename,
      setActiveInputTab,
    })?.catch((error: unknown) => {
      setInFlight(false);
      console.error('[bootstrap] load step failed:', error);
    });
  }, [bleActive, deviceId, controller, md5s, trigger, showCache, showNames, listFilesCommand, wakeCount, inFlight, marks, limits, ingest, setInFlight, setSelectedShowFilename, setActiveInputTab]);

  const lan = useLanBootstrap({ view, deviceId, marks });
  const audio = useAudioBrowserStartup({ shownTab, bootstrapBusy: progressState !== null || inFlight, bootstrapInFlight: inFlight, control });

  const { forgetLanBootstrap } = lan;
  forgetLan.current = forgetLanBootstrap;
  const { clearAudioStartup } = audio;
  const refreshEnv = useMemo(
    () => ({ marks, forgetLanBootstrap, clearAudioStartup, setInFlight, setProgress: () => setProgressState(null) }),
    [marks, forgetLanBootstrap, clearAudioStartup, setInFlight],
  );
  const handleRefreshDeviceFiles = useCallback(() => refreshDeviceFiles(refreshEnv, deviceId), [refreshEnv, deviceId]);
  // A reload the user did not ask for says, once its files are in again, that
  // the unsaved edits were kept: those it found, and those made while it could
  // not go on.
  const keptFor = useRef<string | null>(null);
  const keptText = useRef(EDITS_KEPT);
  // The open device reappeared under a new id: its files are read under the
  // new one as a reload over the copy that followed it, on the file and tab the
  // user is on, and once they are in the edits are said to have followed.
  const shownBefore = useRef(deviceId);
  if (shownBefore.current !== deviceId) {
    const from = shownBefore.current;
    shownBefore.current = deviceId;
    if (deviceId !== null && followedTo(from) === deviceId) {
      marks.keepSelectionRef.current.add(deviceId);
      if (from !== null && marks.firstSelectionRef.current.has(from)) marks.firstSelectionRef.current.add(deviceId);
      keptFor.current = deviceId;
      keptText.current = migrationNotice(deviceNameOf(deviceId, from));
    }
  }
  const handleReconnectReload = useCallback(() => {
    keptFor.current = deviceId;
    keptText.current = EDITS_KEPT;
    refreshDeviceFiles(refreshEnv, deviceId, { keepSelection: true, freeze: route === 'ble' });
  }, [refreshEnv, deviceId, route]);

  const openNow = useRef(deviceId);
  openNow.current = deviceId;
  const reloadNow = useRef(handleReconnectReload);
  reloadNow.current = handleReconnectReload;
  const reconnectReloadOf = useCallback((id: string) => {
    if (id === openNow.current) reloadNow.current();
  }, []);

  const bootstrapProgress = progressState && progressState.deviceId === deviceId ? progressState.progress : null;
  // A device without an MD5 entry starts its cache check in the effect after this render:
  // the workspace shows the loading screen from the first render on, not the tabs for a moment.
  const cacheCheckDue = bleActive && md5s === undefined;
  // A reconnect reload has dropped the files it reads again while the link is
  // not ready yet: the loading screen stays up, rather than the editor saying
  // for a moment that the controller's settings cannot be read.
  const reloadWaiting =
    view === 'timeline' && deviceId !== null && !control.canControlTimelineDevice && controller === undefined && marks.keepSelectionRef.current.has(deviceId);
  // A reload of files already shown keeps them on the Show Editor instead.
  const frozen = useFrozenReload(deviceId);
  const workspaceLoading = !frozen && (bootstrapProgress !== null || cacheCheckDue || lan.lanLoading || reloadWaiting);
  const reloadFailed = frozen?.failed;
  const reloadCause = frozen?.cause;
  const reload = useMemo(
    () =>
      reloadFailed === undefined
        ? null
        : { progress: reloadFailed ? null : bootstrapProgress, failed: reloadFailed, ...(reloadCause ? { cause: reloadCause } : {}) },
    [reloadFailed, reloadCause, bootstrapProgress],
  );
  // A reload that keeps one step (or its wait for the link) too long, or whose
  // link drops, gives the editor back over the copy it holds: the user can go
  // on, save elsewhere, or reach the other tabs, and the reload goes on by
  // itself when it can, as the steps wait for the link.
  const stallKey = bootstrapProgress ? `${bootstrapProgress.label}|${bootstrapProgress.loaded}|${bootstrapProgress.total}` : '';
  const reloadRunning = reloadFailed === false;
  useEffect(() => {
    if (!reloadRunning || !deviceId) return undefined;
    const timer = setTimeout(() => useFrozenFiles.getState().fail(deviceId, RELOAD_STALLED), stallMs);
    return () => clearTimeout(timer);
  }, [reloadRunning, deviceId, stallKey, stallMs]);
  const linkState = useAppStore((s) => (deviceId ? s.scanSnapshot.discoveredDevices.find((d) => d.deviceId === deviceId)?.connectionState : undefined));
  useEffect(() => {
    if (reloadRunning && deviceId && linkState === 'disconnected') useFrozenFiles.getState().fail(deviceId, RELOAD_LINK_LOST);
  }, [reloadRunning, deviceId, linkState]);
  useEffect(() => {
    if (workspaceLoading || reload || !deviceId || keptFor.current !== deviceId || controller === undefined) return;
    keptFor.current = null;
    if (useDiscardGuard.getState().unsavedTrigger !== null) setStatus(keptText.current, deviceId);
  }, [workspaceLoading, reload, deviceId, controller]);
  return useMemo(
    () => ({
      bookkeeping: marks,
      bootstrapProgress,
      bootstrapInFlight: inFlight,
      lanLoading: lan.lanLoading,
      workspaceLoading,
      reload,
      handleRefreshDeviceFiles,
      handleReconnectReload,
      reconnectReloadOf,
      forgetLanBootstrap,
    }),
    [marks, bootstrapProgress, workspaceLoading, reload, inFlight, lan.lanLoading, handleRefreshDeviceFiles, handleReconnectReload, reconnectReloadOf, forgetLanBootstrap],
  );
}

// The forced reload of the open device: forget what was loaded and how, so that
// the loaders start again from their first step, without the file cache.

import { shownFilesOf, useFrozenFiles } from '../../../stores/frozenFiles';
import { startLoadGeneration } from '../../../stores/loadGenerations';
import { data, dropEntry, loadLabel, setStepStatus } from './deviceFiles';
import type { BleBookkeeping } from './types';

const PER_DEVICE_DATA = [
  'deviceMd5sByDevice',
  'deviceShowCache',
  'deviceShowFilenames',
  'controllerByDevice',
  'controllerPayloadByDevice',
  'triggerByDevice',
  'systemByDevice',
  'wifiByDevice',
  'wifiStatusByDevice',
  'ambientStorageInfoByDevice',
  'ambientBrowserByDevice',
  'browserByView',
  'ambientAudioStateByDevice',
] as const;

/** The device's Bluetooth load bookkeeping, all of it. */
export function forgetBleBookkeeping(marks: BleBookkeeping, deviceId: string): void {
  forgetPendingRequests(marks, deviceId);
  const perDevice = [marks.showDiscoverySentRef, marks.showDiscoverySucceededRef, marks.triggerFileLoadSentRef, marks.savedControllerMd5Ref, marks.savedSystemMd5Ref];
  for (const ref of perDevice) delete (ref.current as Record<string, unknown>)[deviceId];
  for (const key of Object.keys(marks.triggerProcessedPayloadRef.current)) {
    if (key.startsWith(`${deviceId}:`)) delete marks.triggerProcessedPayloadRef.current[key];
  }
  marks.firstSelectionRef.current.delete(deviceId);
  marks.keepSelectionRef.current.delete(deviceId);
}

/**
 * The marks of requests whose replies an older load generation waited for:
 * those replies are dropped, so the new generation asks again for whatever is
 * still missing. What was read stays.
 */
export function forgetPendingRequests(marks: BleBookkeeping, deviceId: string): void {
  for (const ref of [marks.showRequestSentRef, marks.showLoadingFilenameRef, marks.controllerRequestSentRef, marks.triggerFileLoadingRef]) {
    delete (ref.current as Record<string, unknown>)[deviceId];
  }
  for (const key of Object.keys(marks.rerequestCountRef.current)) {
    if (key.startsWith(`${deviceId}:`)) delete marks.rerequestCountRef.current[key];
  }
  if (!data().deviceShowFilenames[deviceId]) delete marks.showDiscoverySentRef.current[deviceId];
  const sent = marks.triggerFileLoadSentRef.current[deviceId];
  const cached = data().deviceShowCache[deviceId] ?? {};
  if (sent) for (const file of Object.keys(sent)) if (!(file in cached)) delete sent[file];
  // A cache check that never finished starts again.
  if (data().deviceMd5sByDevice[deviceId] === null) dropEntry('deviceMd5sByDevice', deviceId);
}

/** Everything read of the device, so that the next load reads it all again. */
export function dropDeviceFiles(deviceId: string): void {
  for (const key of PER_DEVICE_DATA) dropEntry(key, deviceId);
}

export interface RefreshEnv {
  marks: BleBookkeeping;
  forgetLanBootstrap(deviceId: string): void;
  clearAudioStartup(): void;
  setInFlight(inFlight: boolean): void;
  setProgress(progress: null): void;
}

export interface RefreshOptions {
  /** Leave the show file and tab the user is on (a reload the user did not ask for). */
  keepSelection?: boolean;
  /**
   * The Show Editor goes on showing the files as they were shown (greyed)
   * while they are read again, instead of the loading screen. Only a
   * Bluetooth load says when it has ended.
   */
  freeze?: boolean;
}

export function refreshDeviceFiles(env: RefreshEnv, deviceId: string | null, { keepSelection = false, freeze = false }: RefreshOptions = {}): void {
  if (!deviceId) return;
  // Taken before the new generation drops an older reload's frozen copy: a
  // reload that follows a failed one shows the same files, not what the
  // failed one had read by then.
  const shown = freeze ? shownFilesOf(data(), deviceId) : undefined;
  env.marks.reloadRef.current.add(deviceId);
  // Whatever the running load still brings back belongs to the old generation.
  startLoadGeneration(deviceId);
  // Before the files are dropped: no render sees the editor without them.
  if (shown) useFrozenFiles.getState().freeze(deviceId, shown);
  env.forgetLanBootstrap(deviceId);
  const selected = env.marks.firstSelectionRef.current.has(deviceId);
  forgetBleBookkeeping(env.marks, deviceId);
  if (keepSelection) {
    env.marks.keepSelectionRef.current.add(deviceId);
    if (selected) env.marks.firstSelectionRef.current.add(deviceId);
  }
  dropDeviceFiles(deviceId);
  env.clearAudioStartup();
  env.setInFlight(false);
  env.setProgress(null);
  setStepStatus(deviceId, `Refreshing data from ${loadLabel(deviceId)}…`);
}

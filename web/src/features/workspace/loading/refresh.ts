// The forced reload of the open device: forget what was loaded and how, so that
// the loaders start again from their first step, without the file cache.

import { dropEntry, setStatus } from './deviceFiles';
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
  'ambientAudioStateByDevice',
] as const;

/** The device's Bluetooth load bookkeeping, all of it. */
export function forgetBleBookkeeping(marks: BleBookkeeping, deviceId: string): void {
  const perDevice = [
    marks.showRequestSentRef,
    marks.showLoadingFilenameRef,
    marks.showDiscoverySentRef,
    marks.showDiscoverySucceededRef,
    marks.controllerRequestSentRef,
    marks.triggerFileLoadSentRef,
    marks.triggerFileLoadingRef,
    marks.triggerPayloadAtSendRef,
    marks.savedControllerMd5Ref,
    marks.savedSystemMd5Ref,
    marks.bareTriggerPayloadRef,
    marks.listFilesPayloadRef,
  ];
  for (const ref of perDevice) delete (ref.current as Record<string, unknown>)[deviceId];
  for (const ref of [marks.showProcessedPayloadRef, marks.triggerProcessedPayloadRef]) {
    for (const key of Object.keys(ref.current)) if (key.startsWith(`${deviceId}:`)) delete ref.current[key];
  }
  marks.firstSelectionRef.current.delete(deviceId);
}

export interface RefreshEnv {
  marks: BleBookkeeping;
  forgetLanBootstrap(deviceId: string): void;
  clearAudioStartup(): void;
  setInFlight(inFlight: boolean): void;
  setProgress(progress: null): void;
}

export function refreshDeviceFiles(env: RefreshEnv, deviceId: string | null): void {
  if (!deviceId) return;
  env.marks.reloadRef.current.add(deviceId);
  env.forgetLanBootstrap(deviceId);
  forgetBleBookkeeping(env.marks, deviceId);
  for (const key of PER_DEVICE_DATA) dropEntry(key, deviceId);
  env.clearAudioStartup();
  env.setInFlight(false);
  env.setProgress(null);
  setStatus(`Refreshing data from ${deviceId}…`);
}

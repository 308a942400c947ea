// While a reload the user did not ask for (a reconnect, the reload's own
// Retry) reads a device's files again, the Show Editor goes on showing what it
// showed: the files as last read, held here per device, so its tabs and
// timeline stay up (greyed) instead of emptying file by file. The working copy
// with its edits lives on in the editor; only the device's side is frozen.
//
// A frozen copy belongs to one load generation of one device: any newer
// generation (another device opened, a route switch, a reset, a ↺ Refresh)
// drops it, so it never outlives the reload that made it.

import { create } from 'zustand';
import { useDeviceDataStore, type DeviceDataFields } from './deviceDataStore';
import { onLoadGeneration } from './loadGenerations';

/** What the Show Editor reads of the device's files. */
export type ShownDeviceData = Pick<DeviceDataFields, 'deviceShowCache' | 'showResponsesByDevice' | 'controllerByDevice' | 'controllerPayloadByDevice'>;

export interface FrozenFiles {
  showCache: DeviceDataFields['deviceShowCache'][string];
  controller: DeviceDataFields['controllerByDevice'][string];
  controllerPayload: DeviceDataFields['controllerPayloadByDevice'][string] | undefined;
  /**
   * The reload could not go on (it failed, stalled or lost its link): the
   * frozen copy stays, now editable, until the files land or the next reload.
   */
  failed: boolean;
  /** Why it could not go on, in the words of the step that ended it. */
  cause?: string;
}

/** The cause of a reload that kept the same step too long. */
export const RELOAD_STALLED = 'This is taking longer than expected.';
/** The cause of a reload whose link dropped. */
export const RELOAD_LINK_LOST = 'The Bluetooth link to the controller dropped; the files are read again once it is back.';

interface FrozenFilesState {
  byDevice: Record<string, FrozenFiles>;
  freeze(deviceId: string, files: FrozenFiles): void;
  /** The reload is over: the device's fresh files take over. */
  thaw(deviceId: string): void;
  /** The reload cannot go on for now; the first cause stays until the reload is over. */
  fail(deviceId: string, cause?: string): void;
}

export const useFrozenFiles = create<FrozenFilesState>()((set) => ({
  byDevice: {},
  freeze: (deviceId, files) => set((s) => ({ byDevice: { ...s.byDevice, [deviceId]: files } })),
  thaw: (deviceId) =>
    set((s) => {
      if (!(deviceId in s.byDevice)) return s;
      const { [deviceId]: _thawed, ...rest } = s.byDevice;
      return { byDevice: rest };
    }),
  fail: (deviceId, cause) =>
    set((s) => {
      const files = s.byDevice[deviceId];
      return files && !files.failed ? { byDevice: { ...s.byDevice, [deviceId]: { ...files, failed: true, ...(cause ? { cause } : {}) } } } : s;
    }),
}));

onLoadGeneration((deviceId) => useFrozenFiles.getState().thaw(deviceId));

export const frozenFilesOf = (deviceId: string): FrozenFiles | undefined => useFrozenFiles.getState().byDevice[deviceId];

/**
 * The device's files as they were shown, to freeze for a reload; none when
 * nothing was shown yet (the first load keeps its loading screen).
 */
export function shownFilesOf(data: ShownDeviceData, deviceId: string): FrozenFiles | undefined {
  const frozen = frozenFilesOf(deviceId);
  if (frozen) return { showCache: frozen.showCache, controller: frozen.controller, controllerPayload: frozen.controllerPayload, failed: false };
  const controller = data.controllerByDevice[deviceId];
  const showCache = data.deviceShowCache[deviceId];
  if (!controller || !showCache) return undefined;
  return { showCache, controller, controllerPayload: data.controllerPayloadByDevice[deviceId], failed: false };
}

/** The device data with each frozen device's entries in place of the live ones. */
export function shownDeviceData<T extends ShownDeviceData>(data: T, frozen: Record<string, FrozenFiles>): ShownDeviceData {
  const ids = Object.keys(frozen);
  if (ids.length === 0) return data;
  const shown: ShownDeviceData = {
    deviceShowCache: { ...data.deviceShowCache },
    showResponsesByDevice: data.showResponsesByDevice,
    controllerByDevice: { ...data.controllerByDevice },
    controllerPayloadByDevice: { ...data.controllerPayloadByDevice },
  };
  for (const id of ids) {
    const files = frozen[id]!;
    shown.deviceShowCache[id] = files.showCache;
    shown.controllerByDevice[id] = files.controller;
    if (files.controllerPayload) shown.controllerPayloadByDevice[id] = files.controllerPayload;
    else delete shown.controllerPayloadByDevice[id];
  }
  return shown;
}

/**
 * A selection from the device data as the Show Editor shows it: a device's
 * frozen files while its reload runs, else what was read. The selection must
 * be a stored value (a document, a flag), not an object built by the selector.
 */
export function useShownDeviceData<T>(select: (data: ShownDeviceData) => T): T {
  const frozen = useFrozenFiles((s) => s.byDevice);
  return useDeviceDataStore((s) => select(shownDeviceData(s, frozen)));
}

/** The open device's frozen reload, if one runs. */
export const useFrozenReload = (deviceId: string | null): FrozenFiles | undefined =>
  useFrozenFiles((s) => (deviceId ? s.byDevice[deviceId] : undefined));

/** The device data as the Show Editor shows it, now. */
export const shownDeviceDataNow = (): ShownDeviceData => shownDeviceData(useDeviceDataStore.getState(), useFrozenFiles.getState().byDevice);

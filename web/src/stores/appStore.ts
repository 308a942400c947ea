import type { AppCapabilities, BleProtocolInfo, BleScanSnapshot } from '../bridge/types';
import {
  DEFAULT_CAPABILITIES,
  DEFAULT_PROTOCOL_INFO,
  DEMO_DEVICE_ID,
  DEMO_DEVICE_NAME,
  INITIAL_SCAN_MESSAGE,
  INITIAL_SNAPSHOT,
} from './constants';
import { applyUpdate, createFieldStore, type Update } from './fieldStore';
import { sameJson } from './sameJson';
import { currentPlace, samePlace, type StatusPlace } from './statusPlace';
import { readJson, STORAGE_MANAGED_DEVICES, writeJson } from './storage';

export interface ManagedDeviceEntry {
  deviceId: string;
  name?: string | null;
}

export const DEMO_MANAGED_ENTRY: ManagedDeviceEntry = { deviceId: DEMO_DEVICE_ID, name: DEMO_DEVICE_NAME };

/** The stored list, without any stored demo entry, with the demo controller always last. */
export function loadManagedDevices(): ManagedDeviceEntry[] {
  const stored = readJson(STORAGE_MANAGED_DEVICES);
  const entries = Array.isArray(stored)
    ? stored.filter(
        (entry: unknown): entry is ManagedDeviceEntry =>
          entry !== null &&
          typeof entry === 'object' &&
          typeof (entry as ManagedDeviceEntry).deviceId === 'string' &&
          (entry as ManagedDeviceEntry).deviceId !== DEMO_DEVICE_ID,
      )
    : [];
  return [...entries, DEMO_MANAGED_ENTRY];
}

/** The demo controller is simulated in the page and never written. */
export function saveManagedDevices(list: readonly ManagedDeviceEntry[]): void {
  writeJson(
    STORAGE_MANAGED_DEVICES,
    list.filter((entry) => entry.deviceId !== DEMO_DEVICE_ID),
  );
}

export interface AppFields {
  cachedManagedDevices: ManagedDeviceEntry[];
  capabilities: AppCapabilities;
  protocolInfo: BleProtocolInfo;
  scanSnapshot: BleScanSnapshot;
  scanMessage: string;
  /** Where the status text was reported; null for the start text, which belongs everywhere. */
  scanMessageOrigin: StatusPlace | null;
  scanBusy: boolean;
  readingShowDeviceId: string | null;
  sendingCommandDeviceId: string | null;
  disconnectModalDeviceId: string | null;
  renameModalDeviceId: string | null;
  renameModalValue: string;
  rssiByDevice: Record<string, number>;
  bleExclusiveDeviceId: string | null;
}

export function initialAppFields(): AppFields {
  return {
    cachedManagedDevices: loadManagedDevices(),
    capabilities: DEFAULT_CAPABILITIES,
    protocolInfo: DEFAULT_PROTOCOL_INFO,
    scanSnapshot: INITIAL_SNAPSHOT,
    scanMessage: INITIAL_SCAN_MESSAGE,
    scanMessageOrigin: null,
    scanBusy: false,
    readingShowDeviceId: null,
    sendingCommandDeviceId: null,
    disconnectModalDeviceId: null,
    renameModalDeviceId: null,
    renameModalValue: '',
    rssiByDevice: {},
    bleExclusiveDeviceId: null,
  };
}

interface AppOperations {
  /** The status text, reported from the place given, else from where the user is now. */
  setScanMessage(update: Update<string>, origin?: StatusPlace): void;
  storeManagedDevices(list: ManagedDeviceEntry[]): void;
  setScanSnapshot(update: Update<BleScanSnapshot>): void;
}

export function createAppStore() {
  return createFieldStore<AppFields, AppOperations>(initialAppFields(), (set) => ({
    setScanMessage(update, origin) {
      set((state) => {
        const scanMessage = applyUpdate(update, state.scanMessage);
        const scanMessageOrigin = origin ?? currentPlace();
        return scanMessage === state.scanMessage && samePlace(state.scanMessageOrigin, scanMessageOrigin)
          ? state
          : { scanMessage, scanMessageOrigin };
      });
    },
    /** Replaces the managed list and persists it (the demo entry stays in memory only). */
    storeManagedDevices(list) {
      set({ cachedManagedDevices: list });
      saveManagedDevices(list);
    },
    /**
     * Keeps the stored snapshot when the new one is equal to it: the 300 ms poll
     * mostly brings the same state again, and a new object would re-render every
     * view that reads it.
     */
    setScanSnapshot(update) {
      set((state) => {
        const next = applyUpdate(update, state.scanSnapshot);
        return sameJson(next, state.scanSnapshot) ? state : { scanSnapshot: next };
      });
    },
  }));
}

export const useAppStore = createAppStore();
export type AppState = ReturnType<typeof useAppStore.getState>;

/**
 * The status line of one job, filed under the place (screen, device) taken when
 * the job was asked for: its end may come after the user has moved to another
 * controller, whose screen must not show it.
 */
export const statusAt =
  (place: StatusPlace = currentPlace()) =>
  (text: string) =>
    useAppStore.getState().setScanMessage(text, place);

/**
 * A text reported while a screen was loading belongs to the screen that
 * replaces it: the load's failure is read there, not lost with the loading
 * screen.
 */
export function handOverStatus(from: StatusPlace, to: StatusPlace): void {
  const app = useAppStore.getState();
  const origin = app.scanMessageOrigin;
  if (origin && origin.screen === from.screen && origin.deviceId === from.deviceId) app.setScanMessage(app.scanMessage, to);
}

import { createFieldStore } from './fieldStore';
import { readText, STORAGE_TIMEZONE } from './storage';

// What was read from each device. Every map is keyed by device id and replaced,
// never changed in place. The value types are the reading Parts' own; until
// those land they stay opaque here.
type PerDevice<T = unknown> = Record<string, T>;

export interface DeviceDataFields {
  showResponsesByDevice: PerDevice;
  deviceShowCache: PerDevice;
  deviceShowFilenames: PerDevice<string[]>;
  ambientStorageInfoByDevice: PerDevice;
  ambientBrowserByDevice: PerDevice;
  ambientAudioStateByDevice: PerDevice;
  deviceMd5sByDevice: PerDevice<Record<string, string> | null>;
  controllerByDevice: PerDevice;
  controllerPayloadByDevice: PerDevice<string>;
  systemByDevice: PerDevice<Record<string, unknown>>;
  buildInfoByDevice: PerDevice;
  triggerByDevice: PerDevice;
  rtcByDevice: PerDevice;
  otaProgressByDevice: PerDevice;
  wifiByDevice: PerDevice;
  wifiStatusByDevice: PerDevice<{ ip?: string | null } & Record<string, unknown>>;
  wifiScanResultsByDevice: PerDevice;
  wifiConnectResultByDevice: PerDevice;
  deviceTimezone: string;
}

export function systemTimezone(): string | undefined {
  try {
    const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
    return zone ? zone : undefined;
  } catch {
    return undefined;
  }
}

export function initialDeviceTimezone(): string {
  const stored = readText(STORAGE_TIMEZONE);
  return stored && stored.trim() !== '' ? stored : (systemTimezone() ?? 'UTC');
}

export function initialDeviceDataFields(): DeviceDataFields {
  return {
    showResponsesByDevice: {},
    deviceShowCache: {},
    deviceShowFilenames: {},
    ambientStorageInfoByDevice: {},
    ambientBrowserByDevice: {},
    ambientAudioStateByDevice: {},
    deviceMd5sByDevice: {},
    controllerByDevice: {},
    controllerPayloadByDevice: {},
    systemByDevice: {},
    buildInfoByDevice: {},
    triggerByDevice: {},
    rtcByDevice: {},
    otaProgressByDevice: {},
    wifiByDevice: {},
    wifiStatusByDevice: {},
    wifiScanResultsByDevice: {},
    wifiConnectResultByDevice: {},
    deviceTimezone: initialDeviceTimezone(),
  };
}

export function createDeviceDataStore() {
  return createFieldStore(initialDeviceDataFields());
}

export const useDeviceDataStore = createDeviceDataStore();

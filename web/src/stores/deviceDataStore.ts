import type { BuildInfo, ClockReading } from '../model/buildInfo';
import type { ControllerConfig, JsonObject, ShowResponse, SystemConfig } from '../model/types';
import type { AudioState, StorageInfo } from '../audio/parsers';
import type { FileListing } from '../audio/storage';
import type { WifiConfig, WifiConnectResult, WifiNetwork, WifiStatus } from '../model/wifi';
import { createFieldStore } from './fieldStore';
import { readText, STORAGE_TIMEZONE } from './storage';

// What was read from each device. Every map is keyed by device id and replaced,
// never changed in place.
type PerDevice<T> = Record<string, T>;

/** The sound views with a file browser of their own besides Ambient Audio. */
export type BrowserView = 'trigger' | 'manual' | 'storage';

export interface DeviceDataFields {
  /** The device's show.json document. */
  showResponsesByDevice: PerDevice<ShowResponse>;
  /** Parsed show and trigger documents by file name. */
  deviceShowCache: PerDevice<Record<string, ShowResponse>>;
  deviceShowFilenames: PerDevice<string[]>;
  ambientStorageInfoByDevice: PerDevice<StorageInfo>;
  /** The Show Editor's Ambient Audio listing. */
  ambientBrowserByDevice: PerDevice<FileListing>;
  /** Every other sound view's own listing (storage, folder, entries): one view's browsing never moves another's. */
  browserByView: PerDevice<Partial<Record<BrowserView, FileListing>>>;
  ambientAudioStateByDevice: PerDevice<AudioState>;
  deviceMd5sByDevice: PerDevice<Record<string, string> | null>;
  controllerByDevice: PerDevice<ControllerConfig>;
  /** controller.json as read, the raw object. */
  controllerPayloadByDevice: PerDevice<JsonObject>;
  systemByDevice: PerDevice<SystemConfig>;
  buildInfoByDevice: PerDevice<BuildInfo>;
  /** The last trigger.json read. */
  triggerByDevice: PerDevice<JsonObject>;
  rtcByDevice: PerDevice<ClockReading>;
  /** The last update progress text (JSON or plain) the device or the page reported; null once cleared. */
  otaProgressByDevice: PerDevice<string | null>;
  wifiByDevice: PerDevice<WifiConfig>;
  wifiStatusByDevice: PerDevice<WifiStatus>;
  wifiScanResultsByDevice: PerDevice<WifiNetwork[]>;
  wifiConnectResultByDevice: PerDevice<WifiConnectResult>;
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
    browserByView: {},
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

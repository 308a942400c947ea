// What the loaders read and write of one device's entry in the DeviceDataStore,
// and the helpers they share. Every write replaces the per-device map and is
// skipped when the value is the one already stored.

import { debugLog, saveBleCacheEntry } from '../../../bridge/commands';
import { isNotRead, isRecord, sameJson, showFileName, switchedOutputs, type ShowResponse } from '../../../model';
import { deviceLabel } from '../../../audio/deviceNow';
import { useAppStore } from '../../../stores/appStore';
import { useDeviceDataStore, type DeviceDataFields } from '../../../stores/deviceDataStore';
import { onLoadGeneration } from '../../../stores/loadGenerations';
import { useStatusPlace, type StatusPlace } from '../../../stores/statusPlace';
import { DEFAULT_WORKSPACE_TAB } from '../tabs';

/** The controller as a sentence names it: its name, else its id. */
export const loadLabel = (deviceId: string) => deviceLabel(deviceId);

export const data = () => useDeviceDataStore.getState();

/**
 * Where a load's text belongs: the device's screen the user is on (the
 * loading screen hands its texts to the screen that replaces it), else the
 * device's Show Editor, which a load fills.
 */
function loadPlace(deviceId: string): StatusPlace {
  const { place } = useStatusPlace.getState();
  return { screen: place.deviceId === deviceId && place.screen !== null ? place.screen : DEFAULT_WORKSPACE_TAB, deviceId };
}

// The load's latest text. It is the load's to take back: a newer load of the
// device (a refresh, a route switch, another opening) removes it, unless
// another text has replaced it meanwhile. A step under way ("Getting Trigger 2
// from …") also goes when the load ends.
let loadText: { deviceId: string; text: string; step: boolean } | null = null;

/** A load's status, shown on the device's screens only. */
export function setStatus(text: string, deviceId: string): void {
  useAppStore.getState().setScanMessage(text, loadPlace(deviceId));
  loadText = { deviceId, text, step: false };
}

export function setStepStatus(deviceId: string, text: string): void {
  setStatus(text, deviceId);
  loadText = { deviceId, text, step: true };
}

function takeBackLoadText(deviceId: string, stepsOnly: boolean): void {
  if (loadText?.deviceId !== deviceId || (stepsOnly && !loadText.step)) return;
  const app = useAppStore.getState();
  if (app.scanMessage === loadText.text) app.setScanMessage('', app.scanMessageOrigin ?? undefined);
  loadText = null;
}

export const endStepStatus = (deviceId: string): void => takeBackLoadText(deviceId, true);

onLoadGeneration((deviceId) => takeBackLoadText(deviceId, false));

type PerDeviceKey = {
  [K in keyof DeviceDataFields]: DeviceDataFields[K] extends Record<string, unknown> ? K : never;
}[keyof DeviceDataFields];

type EntryOf<K extends PerDeviceKey> = DeviceDataFields[K][string];

const setterOf = (key: PerDeviceKey) =>
  (data() as unknown as Record<string, (update: (old: Record<string, unknown>) => Record<string, unknown>) => void>)[
    `set${key.charAt(0).toUpperCase()}${key.slice(1)}`
  ]!;

/** Stores one device's entry of a per-device map, unless an equal value is there. */
export function putEntry<K extends PerDeviceKey>(key: K, deviceId: string, value: EntryOf<K>): void {
  setterOf(key)((old) => (deviceId in old && sameJson(old[deviceId], value) ? old : { ...old, [deviceId]: value }));
}

export function dropEntry(key: PerDeviceKey, deviceId: string): void {
  setterOf(key)((old) => {
    if (!(deviceId in old)) return old;
    const { [deviceId]: _dropped, ...rest } = old;
    return rest;
  });
}

export function cacheShowFile(deviceId: string, file: string, document: ShowResponse): void {
  data().setDeviceShowCache((old) => {
    const files = old[deviceId] ?? {};
    // A stand-in gives way to the same document read from the device.
    if (file in files && sameJson(files[file], document) && isNotRead(files[file]) === isNotRead(document)) return old;
    return { ...old, [deviceId]: { ...files, [file]: document } };
  });
}

export const showCacheOf = (deviceId: string): Record<string, ShowResponse> => data().deviceShowCache[deviceId] ?? {};

/**
 * The number of outputs a show of the device gets: its controller's switched
 * outputs (motor drivers have a lane of their own). Undefined when the
 * controller, or its outputs list, is not known.
 */
export function outputCountOf(deviceId: string): number | undefined {
  const controller = data().controllerByDevice[deviceId];
  if (!controller) return undefined;
  const raw = data().controllerPayloadByDevice[deviceId];
  const peripherals = raw && isRecord(raw.peripherals) ? raw.peripherals : controller.peripherals;
  if (!Array.isArray(peripherals?.outputs)) return undefined;
  return switchedOutputs(controller.peripherals).length;
}

export const EMPTY_SHOW: ShowResponse = { shows: [] };

const TRIGGER_FILE = /^trigger-?\d+\.json$/i;
export const isTriggerFileName = (name: string) => TRIGGER_FILE.test(name);

const showNameOrder = new Intl.Collator();

/** The show files among listed names: "show.json" first (added when missing), the rest in locale order. */
export function showFileNamesOf(names: readonly string[]): string[] {
  const shows = new Set<string>();
  for (const name of names) {
    const bare = showFileName(name);
    if (bare.endsWith('show.json')) shows.add(bare);
  }
  shows.delete('show.json');
  return ['show.json', ...[...shows].sort(showNameOrder.compare)];
}

/** A "[cache]" line: to the console and to the native standard output. */
export function cacheLog(line: string): void {
  console.info(line);
  void debugLog(line);
}

/** Writes one entry of the device's file cache; a failure is only logged. */
export function saveCacheEntry(deviceId: string, key: string, md5: string, content: string): void {
  saveBleCacheEntry(deviceId, key, md5, content).catch((error: unknown) =>
    console.warn(`[ble-cache] save ${key} for ${deviceId} failed:`, error),
  );
}

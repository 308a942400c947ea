// Every reply that lands in a Bluetooth session goes into the stores, whoever
// asked for it; fresh device files are written back to the file cache.

import type { BleDeviceSession, BleScanSnapshot } from '../../../bridge/types';
import { parseAudioState, parseFileList, parseStorageInfo } from '../../../audio/parsers';
import { browserCacheKey, type CachedListing } from '../../../audio/browser';
import { sortEntries, type FileListing } from '../../../audio/storage';
import {
  isRecord,
  parseBareTriggerJson,
  parseControllerJson,
  parseJsonObject,
  parseShowJson,
  parseTriggerFile,
  type JsonObject,
} from '../../../model';
import { readBuildInfo, readClockReading } from '../../../model/buildInfo';
import { withoutJsonSuffix } from '../../../model/json';
import { cacheShowFile, data, EMPTY_SHOW, outputCountOf, putEntry, saveCacheEntry, setStatus, showFileNamesOf } from './deviceFiles';
import type { BleBookkeeping } from './types';

export interface TriggerInitRequest {
  deviceId: string;
  filename: string;
  reason: 'missing_outputs' | 'corrupt';
}

export interface IngestContext {
  marks: BleBookkeeping;
  ambientFileCacheRef: { current: Record<string, CachedListing> };
  setTriggerInitDialog(request: TriggerInitRequest): void;
}

const md5Of = (deviceId: string, key: string): string | undefined => data().deviceMd5sByDevice[deviceId]?.[key] ?? undefined;

function ingestShow(ctx: IngestContext, deviceId: string, payload: string): void {
  const document = parseShowJson(payload);
  if (!document) return;
  putEntry('showResponsesByDevice', deviceId, document);
  const { showLoadingFilenameRef, showProcessedPayloadRef } = ctx.marks;
  const file = showLoadingFilenameRef.current[deviceId];
  if (file === undefined) return;
  const mark = `${deviceId}:${file}`;
  if (showProcessedPayloadRef.current[mark] === payload) return;
  showProcessedPayloadRef.current[mark] = payload;
  delete showLoadingFilenameRef.current[deviceId];
  cacheShowFile(deviceId, file, document);
  const md5 = md5Of(deviceId, 'show');
  if (file === 'show.json' && md5) saveCacheEntry(deviceId, 'show', md5, payload);
}

/** Saves controller.json or system.json under `key` once per MD5 the controller reports. */
function saveOncePerMd5(saved: Record<string, string>, deviceId: string, key: string, payload: string): void {
  const md5 = md5Of(deviceId, key);
  if (!md5 || saved[deviceId] === md5) return;
  saved[deviceId] = md5;
  saveCacheEntry(deviceId, key, md5, payload);
}

function ingestController(ctx: IngestContext, deviceId: string, payload: string): void {
  const controller = parseControllerJson(payload);
  const raw = parseJsonObject(payload);
  if (!controller || !raw) return;
  putEntry('controllerByDevice', deviceId, controller);
  putEntry('controllerPayloadByDevice', deviceId, raw);
  saveOncePerMd5(ctx.marks.savedControllerMd5Ref.current, deviceId, 'controller', payload);
}

function ingestSystem(ctx: IngestContext, deviceId: string, payload: string): void {
  const system = parseJsonObject(payload);
  if (!system) return;
  putEntry('systemByDevice', deviceId, system);
  saveOncePerMd5(ctx.marks.savedSystemMd5Ref.current, deviceId, 'system', payload);
}

function ingestClock(deviceId: string, payload: string): void {
  const reading = readClockReading(parseJsonObject(payload));
  if (reading) putEntry('rtcByDevice', deviceId, reading);
}

/** The first entry a trigger file's program is read from: the first of a non-empty list, else the file itself. */
function firstEntry(object: JsonObject): unknown {
  return Array.isArray(object.triggers) && object.triggers.length > 0 ? object.triggers[0] : object;
}

function ingestTriggerFile(ctx: IngestContext, deviceId: string, file: string, payload: string): void {
  const { triggerFileLoadingRef, triggerPayloadAtSendRef, triggerProcessedPayloadRef, bareTriggerPayloadRef } = ctx.marks;
  const mark = `${deviceId}:${file}`;
  const atSend = triggerPayloadAtSendRef.current[deviceId];
  if ((atSend !== undefined && atSend === payload) || triggerProcessedPayloadRef.current[mark] === payload) return;
  triggerProcessedPayloadRef.current[mark] = payload;
  delete triggerFileLoadingRef.current[deviceId];
  delete triggerPayloadAtSendRef.current[deviceId];
  // The session keeps this reply; it is a trigger file's, never the bare trigger.json.
  bareTriggerPayloadRef.current[deviceId] = payload;
  const count = outputCountOf(deviceId);
  if (count === undefined) {
    console.warn(`[trigger-file] ${file} from ${deviceId} ignored: the controller's output count is not known`);
    return;
  }
  const object = parseJsonObject(payload);
  const document = object ? parseTriggerFile(payload, file, count, data().deviceTimezone || 'UTC') : null;
  if (!object || !document) {
    ctx.setTriggerInitDialog({ deviceId, filename: file, reason: 'corrupt' });
    cacheShowFile(deviceId, file, EMPTY_SHOW);
    return;
  }
  if (!Array.isArray(object.shows)) {
    const entry = firstEntry(object);
    const outputs = isRecord(entry) ? entry.outputs : undefined;
    if ((!Array.isArray(outputs) || outputs.length === 0) && count > 0) {
      ctx.setTriggerInitDialog({ deviceId, filename: file, reason: 'missing_outputs' });
    }
  }
  cacheShowFile(deviceId, file, document);
  const md5 = md5Of(deviceId, withoutJsonSuffix(file)) ?? md5Of(deviceId, 'trigger');
  if (md5) saveCacheEntry(deviceId, file, md5, payload);
}

function ingestTrigger(ctx: IngestContext, deviceId: string, payload: string): void {
  const file = ctx.marks.triggerFileLoadingRef.current[deviceId];
  if (file !== undefined) {
    ingestTriggerFile(ctx, deviceId, file, payload);
    return;
  }
  const seen = ctx.marks.bareTriggerPayloadRef.current;
  if (seen[deviceId] === payload) return;
  seen[deviceId] = payload;
  const md5 = md5Of(deviceId, 'trigger');
  if (md5) saveCacheEntry(deviceId, 'trigger', md5, payload);
  putEntry('triggerByDevice', deviceId, parseBareTriggerJson(payload) ?? { triggers: [] });
}

function ingestFileList(ctx: IngestContext, deviceId: string, payload: string): void {
  const listing = data().ambientBrowserByDevice[deviceId];
  if (listing?.loading) return;
  const seen = ctx.marks.listFilesPayloadRef.current;
  if (seen[deviceId] === payload) return;
  seen[deviceId] = payload;
  if (ctx.marks.showDiscoverySentRef.current[deviceId] && !data().deviceShowFilenames[deviceId]) return;
  const parsed = parseFileList(payload);
  if (!parsed) return;
  const storage = listing?.storage ?? 'SD';
  const path = listing?.path ?? '/';
  const entries = sortEntries(parsed.files);
  const next: FileListing = { storage, path, entries, error: parsed.error ?? null, loading: false, loaded: true };
  putEntry('ambientBrowserByDevice', deviceId, next);
  ctx.ambientFileCacheRef.current[browserCacheKey(deviceId, storage, path)] = { entries, path };
}

function ingestSession(ctx: IngestContext, session: BleDeviceSession): void {
  const command = session.lastResponseCommand;
  const payload = session.lastResponsePayload;
  if (!command || typeof payload !== 'string') return;
  const { deviceId } = session;
  switch (command) {
    case 'GET_SHOW':
      return ingestShow(ctx, deviceId, payload);
    case 'GET_CONTROLLER':
      return ingestController(ctx, deviceId, payload);
    case 'GET_SYSTEM':
      return ingestSystem(ctx, deviceId, payload);
    case 'GET_BUILD_INFO': {
      // Both variants are kept: the About tab warns when identity and image disagree.
      const info = readBuildInfo(parseJsonObject(payload));
      if (info) putEntry('buildInfoByDevice', deviceId, info);
      return;
    }
    case 'GET_TIME':
    case 'SET_TIME':
      return ingestClock(deviceId, payload);
    case 'OTA_BEGIN':
      if (payload !== '') putEntry('otaProgressByDevice', deviceId, payload);
      return;
    case 'GET_TRIGGER':
      return ingestTrigger(ctx, deviceId, payload);
    case 'GET_STORAGE': {
      const info = parseStorageInfo(payload);
      if (info) putEntry('ambientStorageInfoByDevice', deviceId, info);
      return;
    }
    case 'LIST_FILES':
      return ingestFileList(ctx, deviceId, payload);
    case 'GET_AUDIO_STATE': {
      const state = parseAudioState(payload);
      if (state) putEntry('ambientAudioStateByDevice', deviceId, state);
      return;
    }
    default:
  }
}

/** Takes every session's last reply into the stores. */
export function ingestSnapshot(ctx: IngestContext, snapshot: BleScanSnapshot): void {
  for (const session of snapshot.discoveredDevices) ingestSession(ctx, session);
}

/** Turns the open device's discovery reply into its show file names, once. */
export function applyDiscovery(marks: BleBookkeeping, snapshot: BleScanSnapshot, deviceId: string | null): void {
  if (!deviceId || !marks.showDiscoverySentRef.current[deviceId] || data().deviceShowFilenames[deviceId]) return;
  const session = snapshot.discoveredDevices.find((s) => s.deviceId === deviceId);
  if (session?.lastResponseCommand !== 'LIST_FILES') return;
  const parsed = parseFileList(session.lastResponsePayload);
  if (!parsed) return;
  const names = showFileNamesOf(parsed.files.map((entry) => entry.name));
  putEntry('deviceShowFilenames', deviceId, names);
  setStatus(`Found ${names.length} show file(s) on ${deviceId}.`);
}

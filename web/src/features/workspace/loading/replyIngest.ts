// Every reply that lands in a Bluetooth session goes into the stores, whoever
// asked for it; fresh device files are written back to the file cache. A reply
// is looked at once (by the number of the command it answers), and a reply someone is waiting for is left
// to that waiter, which files it through the `take…` functions here.

import type { BleDeviceSession, BleScanSnapshot } from '../../../bridge/types';
import { parseAudioState, parseFileList, parseStorageInfo } from '../../../audio/parsers';
import type { CachedListing } from '../../../audio/browser';
import { keepSerialFromBluetooth } from '../../../routes/deviceSerials';
import { isClaimedReply } from '../../../routes/replyWait';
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
import { cacheShowFile, data, EMPTY_SHOW, loadLabel, outputCountOf, putEntry, saveCacheEntry, setStatus, showFileNamesOf } from './deviceFiles';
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

/** Files a show reply as `file`; false when it is no show file. */
export function takeShowReply(deviceId: string, file: string, payload: string | null): boolean {
  const document = parseShowJson(payload);
  if (!document || payload === null) return false;
  putEntry('showResponsesByDevice', deviceId, document);
  cacheShowFile(deviceId, file, document);
  const md5 = md5Of(deviceId, 'show');
  if (file === 'show.json' && md5) saveCacheEntry(deviceId, 'show', md5, payload);
  return true;
}

function ingestShow(ctx: IngestContext, deviceId: string, payload: string): void {
  const file = ctx.marks.showLoadingFilenameRef.current[deviceId];
  if (file === undefined) {
    const document = parseShowJson(payload);
    if (document) putEntry('showResponsesByDevice', deviceId, document);
    return;
  }
  if (takeShowReply(deviceId, file, payload)) delete ctx.marks.showLoadingFilenameRef.current[deviceId];
}

/** Saves controller.json or system.json under `key` once per MD5 the controller reports. */
function saveOncePerMd5(saved: Record<string, string>, deviceId: string, key: string, payload: string): void {
  const md5 = md5Of(deviceId, key);
  if (!md5 || saved[deviceId] === md5) return;
  saved[deviceId] = md5;
  saveCacheEntry(deviceId, key, md5, payload);
}

/** Files a controller.json reply; false when it is none. */
export function takeControllerReply(ctx: IngestContext, deviceId: string, payload: string | null): boolean {
  const controller = parseControllerJson(payload);
  const raw = parseJsonObject(payload);
  if (!controller || !raw || payload === null) return false;
  putEntry('controllerByDevice', deviceId, controller);
  putEntry('controllerPayloadByDevice', deviceId, raw);
  saveOncePerMd5(ctx.marks.savedControllerMd5Ref.current, deviceId, 'controller', payload);
  return true;
}

function ingestController(ctx: IngestContext, deviceId: string, payload: string): void {
  takeControllerReply(ctx, deviceId, payload);
}

function ingestSystem(ctx: IngestContext, deviceId: string, payload: string): void {
  const system = parseJsonObject(payload);
  if (!system) return;
  putEntry('systemByDevice', deviceId, system);
  keepSerialFromBluetooth(deviceId, system);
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

/** Files the reply to a trigger file's request under that file's name. */
export function takeTriggerFileReply(ctx: IngestContext, deviceId: string, file: string, reply: string | null): void {
  const payload = reply ?? '';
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

/** A GET_TRIGGER reply nobody waits for: the bare trigger.json. */
function ingestTrigger(deviceId: string, payload: string): void {
  const md5 = md5Of(deviceId, 'trigger');
  if (md5) saveCacheEntry(deviceId, 'trigger', md5, payload);
  putEntry('triggerByDevice', deviceId, parseBareTriggerJson(payload) ?? { triggers: [] });
}

/** Turns the discovery's file list into the device's show file names. */
export function takeDiscoveryReply(deviceId: string, payload: string | null): void {
  const parsed = parseFileList(payload);
  const names = showFileNamesOf(parsed ? parsed.files.map((entry) => entry.name) : []);
  putEntry('deviceShowFilenames', deviceId, names);
  setStatus(`Found ${names.length} show file(s) on ${loadLabel(deviceId)}.`, deviceId);
}

/**
 * What tells this reply from the one before: the number of the command it
 * answers, never reused while the application runs. The count starts again
 * when the native side builds the session anew, so a new reply can carry a
 * count already seen; it names the reply only where the session has no number.
 */
function replyMark(session: BleDeviceSession): string | undefined {
  if (typeof session.lastResponseSeq === 'number') return `seq ${session.lastResponseSeq}`;
  return session.replyCount === undefined ? undefined : `count ${session.replyCount}`;
}

function ingestSession(ctx: IngestContext, session: BleDeviceSession): void {
  const command = session.lastResponseCommand;
  const payload = session.lastResponsePayload;
  if (!command || typeof payload !== 'string') return;
  const { deviceId } = session;
  // Each reply once: the poll shows the same reply again until the next one.
  const mark = replyMark(session);
  if (mark !== undefined) {
    const seen = ctx.marks.ingestedReplyRef.current;
    if (seen[deviceId] === mark) return;
    seen[deviceId] = mark;
  }
  if (isClaimedReply(session)) return;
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
      return ingestTrigger(deviceId, payload);
    case 'GET_STORAGE': {
      const info = parseStorageInfo(payload);
      if (info) putEntry('ambientStorageInfoByDevice', deviceId, info);
      return;
    }
    // A file list is filed only by whoever asked for it: the audio browser,
    // the show discovery and the library each ask for other folders.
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

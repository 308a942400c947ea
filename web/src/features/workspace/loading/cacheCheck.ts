// Step 0 of the Bluetooth load: ask the controller for the MD5 of each file and
// take every file whose MD5 matches the computer's file cache from the cache.

import { loadBleFileCache } from '../../../bridge/commands';
import { withBleTimeout } from '../../../bridge/errors';
import type { BleCacheEntry } from '../../../bridge/types';
import { isSuperseded, ReplyTimeoutError, SupersededError } from '../../../routes/replyWait';
import { sendAndAwaitReply } from '../../../routes/channel';
import { isRecord, parseControllerJson, parseJsonObject, parseShowJson, parseTriggerFile, resizeOutputs, showFileName } from '../../../model';
import { cacheLog, cacheShowFile, data, isTriggerFileName, outputCountOf, putEntry } from './deviceFiles';
import type { BootstrapLimits } from './limits';

const GET_MD5S = 'GET_MD5S';
const short = (md5: string) => md5.slice(0, 8);

/** The reply's object with ".json" taken off each key; empty for anything that is not a map of texts. */
export function md5MapOf(reply: string | null | undefined): Record<string, string> {
  const object = parseJsonObject(reply);
  const map: Record<string, string> = {};
  if (!object) return map;
  for (const [key, value] of Object.entries(object)) {
    if (typeof value !== 'string') continue;
    map[key.replace(/\.json$/i, '')] = value;
  }
  return map;
}

/** Sends GET_MD5S and waits for its own reply; undefined when none came in time. Throws on a failed send. */
async function readMd5Reply(deviceId: string, limits: BootstrapLimits, isCurrent: () => boolean): Promise<string | undefined> {
  try {
    const reply = await sendAndAwaitReply(
      deviceId,
      GET_MD5S,
      { sendMs: limits.md5Ms, replyMs: limits.md5PollWindowMs, pollMs: limits.md5PollIntervalMs, pollLimitMs: limits.md5PollMs },
      { isCurrent },
    );
    return reply.payload ?? undefined;
  } catch (error) {
    if (error instanceof ReplyTimeoutError) return undefined;
    throw error;
  }
}

type Verdict = { hit: true } | { hit: false; reason: string };

function compare(name: string, deviceId: string, deviceMd5: string | undefined, entry: BleCacheEntry | undefined): Verdict {
  let verdict: Verdict;
  if (!deviceMd5) verdict = { hit: false, reason: 'device reported no md5' };
  else if (!entry) verdict = { hit: false, reason: 'not in local cache' };
  else if (entry.md5 !== deviceMd5) verdict = { hit: false, reason: `md5 changed (device ${short(deviceMd5)} ≠ cache ${short(entry.md5)})` };
  else verdict = { hit: true };
  cacheLog(
    verdict.hit
      ? `[cache] HIT  ${name} (${deviceId}) — md5 ${short(deviceMd5!)}`
      : `[cache] MISS ${name} (${deviceId}) — ${verdict.reason} → will download`,
  );
  return verdict;
}

function takeFromCache(deviceId: string, md5s: Record<string, string>, cache: Record<string, BleCacheEntry>): void {
  const hits: string[] = [];
  const misses: string[] = [];
  const check = (name: string, key: string, entry: BleCacheEntry | undefined): entry is BleCacheEntry => {
    const verdict = compare(name, deviceId, md5s[key], entry);
    (verdict.hit ? hits : misses).push(name);
    return verdict.hit;
  };

  let controllerTaken = false;
  const controllerEntry = cache.controller;
  if (check('controller.json', 'controller', controllerEntry)) {
    const controller = parseControllerJson(controllerEntry.content);
    const raw = parseJsonObject(controllerEntry.content);
    if (controller && raw) {
      putEntry('controllerByDevice', deviceId, controller);
      putEntry('controllerPayloadByDevice', deviceId, raw);
      controllerTaken = true;
    }
  }
  const count = controllerTaken ? outputCountOf(deviceId) : undefined;

  const showEntry = cache.show;
  if (check('show.json', 'show', showEntry)) {
    const show = parseShowJson(showEntry.content);
    if (show && (!controllerTaken || count === undefined)) {
      cacheLog(`[cache] SKIP show.json seed (${deviceId}) — controller declares no outputs`);
    } else if (show) {
      cacheShowFile(deviceId, 'show.json', { ...show, shows: show.shows.map((s) => ({ ...s, outputs: resizeOutputs(s.outputs, count!) })) });
    }
  }

  const systemEntry = cache.system;
  if (check('system.json', 'system', systemEntry)) {
    const system = parseJsonObject(systemEntry.content);
    if (system) putEntry('systemByDevice', deviceId, system);
  }

  const triggerKeys = Object.keys(cache).filter((key) => isTriggerFileName(showFileName(key)));
  if (controllerTaken && count !== undefined) {
    const zone = data().deviceTimezone || 'UTC';
    for (const key of triggerKeys) {
      const name = showFileName(key);
      const entry = cache[key];
      if (!check(name, name.replace(/\.json$/i, ''), entry)) continue;
      const document = parseTriggerFile(entry.content, name, count, zone);
      if (document) cacheShowFile(deviceId, name, document);
    }
  } else if (triggerKeys.length > 0) {
    cacheLog(`[cache] SKIP triggerN.json (${deviceId}) — controller not cached, can't trust output count → will download`);
    misses.push(...triggerKeys.map(showFileName));
  }
  const list = (names: string[]) => (names.length > 0 ? names.join(', ') : 'none');
  cacheLog(`[cache] summary ${deviceId}: ${hits.length} hit / ${misses.length} miss — from cache: [${list(hits)}], downloading: [${list(misses)}]`);
}

async function readFileCache(deviceId: string, limits: BootstrapLimits): Promise<Record<string, BleCacheEntry>> {
  try {
    const cache = await withBleTimeout(loadBleFileCache(deviceId), 'load_ble_file_cache', limits.cacheLoadMs);
    if (!isRecord(cache)) return {};
    const entries: Record<string, BleCacheEntry> = {};
    for (const [key, entry] of Object.entries(cache)) {
      if (isRecord(entry) && typeof entry.md5 === 'string' && typeof entry.content === 'string') entries[key] = entry as BleCacheEntry;
    }
    return entries;
  } catch (error) {
    console.warn(`[cache] ${deviceId}: file cache could not be read, treating it as empty:`, error);
    return {};
  }
}

/**
 * The cache check. Answers the MD5 map (empty when the controller gave none)
 * whatever failed; `forced` skips the cache so that everything is downloaded.
 */
export async function checkCache(
  deviceId: string,
  forced: boolean,
  limits: BootstrapLimits,
  isCurrent: () => boolean = () => true,
): Promise<Record<string, string>> {
  let md5s: Record<string, string> = {};
  try {
    try {
      md5s = md5MapOf(await readMd5Reply(deviceId, limits, isCurrent));
    } catch (error) {
      if (isSuperseded(error)) throw error;
      console.warn(`[cache] ${deviceId}: GET_MD5S failed, downloading every file:`, error);
    }
    const keys = Object.keys(md5s);
    cacheLog(`[cache] ${deviceId}: GET_MD5S keys=[${keys.length > 0 ? keys.join(', ') : 'none'}]`);
    if (forced) {
      cacheLog(`[cache] ${deviceId}: forced refresh — skipping cache, re-downloading everything`);
    } else {
      const cache = await readFileCache(deviceId, limits);
      if (!isCurrent()) throw new SupersededError();
      takeFromCache(deviceId, md5s, cache);
    }
  } catch (error) {
    if (isSuperseded(error)) return md5s;
    console.error(`[cache] ${deviceId}: cache check failed:`, error);
  }
  return md5s;
}

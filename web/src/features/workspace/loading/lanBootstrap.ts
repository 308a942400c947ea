// The WiFi load of the open device: its files read directly, once per opening.

import { errorText } from '../../../bridge/errors';
import { parseFileList } from '../../../audio/parsers';
import { blankShowResponse, notReadStandIn, parseControllerJson, parseJsonObject, parseShowJson, parseTriggerFile, showFileName, type JsonObject } from '../../../model';
import { readBuildInfo } from '../../../model/buildInfo';
import { getBuildInfo, listFiles, readFile, writeFile, type RouteContext } from '../../../routes/deviceClient';
import { cacheShowFile, data, EMPTY_SHOW, isTriggerFileName, outputCountOf, putEntry, setStatus, showCacheOf, showFileNamesOf } from './deviceFiles';

export interface LanLoadEnv {
  deviceId: string;
  /** A fresh route context for each call. */
  context(): Promise<RouteContext>;
  /** Still the open device on a LAN route, and this load not superseded. */
  current(): boolean;
  selectShowFile(file: string): void;
  setActiveInputTab(index: number): void;
  /**
   * The load has read the device's trigger files: true when the user stays on
   * the file they are on (a reload they did not ask for, a route switch), false
   * when the first trigger is to be selected.
   */
  keepsSelection(files: readonly string[]): boolean;
}

const BLANK_TRIGGER_TEXT = '{"triggers":[]}';
const SEEDED_FILES = ['trigger1.json', 'trigger2.json'];

class Interrupted extends Error {}

/** The build information a LAN read gave, as the stores keep it: empty texts left out, null when nothing is left. */
export function lanBuildInfoOf(value: unknown): JsonObject | null {
  const info = readBuildInfo(typeof value === 'string' ? parseJsonObject(value) : value);
  if (!info) return null;
  const kept = Object.fromEntries(Object.entries(info).filter(([, field]) => field !== '')) as JsonObject;
  return Object.keys(kept).length > 0 ? kept : null;
}

/**
 * Runs the load; stops silently (storing nothing more) once the device is no
 * longer the open LAN device. Resolves true when the load ran to its end, its
 * own failures included, and false when it stopped for no longer being
 * current: that load is still owed.
 */
export async function runLanLoad(env: LanLoadEnv): Promise<boolean> {
  const { deviceId } = env;
  const check = () => {
    if (!env.current()) throw new Interrupted();
  };
  /** One step's call; its failure is given back, an interruption ends the load. */
  async function step<T>(call: (ctx: RouteContext) => Promise<T>): Promise<{ ok: true; value: T } | { ok: false; error: unknown }> {
    let outcome: { ok: true; value: T } | { ok: false; error: unknown };
    try {
      outcome = { ok: true, value: await call(await env.context()) };
    } catch (error) {
      outcome = { ok: false, error };
    }
    check();
    return outcome;
  }

  try {
    setStatus('Loading device data over WiFi…', deviceId);

    if (!data().systemByDevice[deviceId]) {
      const read = await step((ctx) => readFile(ctx, 'system.json'));
      const system = read.ok ? parseJsonObject(read.value) : null;
      if (!read.ok) console.warn(`[lan-bootstrap] system.json of ${deviceId} could not be read:`, errorText(read.error));
      if (system) putEntry('systemByDevice', deviceId, system);
    }

    // The raw description too: About's Refresh forgets it, and the DMX section needs it.
    if (!data().controllerByDevice[deviceId] || !data().controllerPayloadByDevice[deviceId]) {
      const read = await step((ctx) => readFile(ctx, 'controller.json'));
      if (!read.ok) console.warn(`[lan-bootstrap] controller.json of ${deviceId} could not be read:`, errorText(read.error));
      const controller = read.ok ? parseControllerJson(read.value) : null;
      const raw = read.ok ? parseJsonObject(read.value) : null;
      if (controller) putEntry('controllerByDevice', deviceId, controller);
      if (raw) putEntry('controllerPayloadByDevice', deviceId, raw);
    }

    if (!data().buildInfoByDevice[deviceId]) {
      const read = await step((ctx) => getBuildInfo(ctx));
      if (!read.ok) console.warn(`[lan-bootstrap] build information of ${deviceId} could not be read:`, errorText(read.error));
      const info = read.ok ? lanBuildInfoOf(read.value.data) : null;
      if (info) putEntry('buildInfoByDevice', deviceId, info);
    }

    if (!('show.json' in showCacheOf(deviceId))) {
      const read = await step((ctx) => readFile(ctx, 'show.json'));
      if (!read.ok) console.warn(`[lan-bootstrap] show.json of ${deviceId} could not be read:`, errorText(read.error));
      const show = read.ok ? parseShowJson(read.value) : null;
      if (show) putEntry('showResponsesByDevice', deviceId, show);
      cacheShowFile(deviceId, 'show.json', show ?? notReadStandIn(EMPTY_SHOW));
    }

    let present: Set<string> | null = null;
    if (!data().deviceShowFilenames[deviceId]) {
      const listed = await step((ctx) => listFiles(ctx, 'SPIFFS', '/'));
      const parsed = listed.ok ? parseFileList(listed.value) : null;
      if (parsed) {
        const names = parsed.files.map((entry) => showFileName(entry.name));
        putEntry('deviceShowFilenames', deviceId, showFileNamesOf(names));
        present = new Set(names.filter(isTriggerFileName));
      } else {
        console.warn(`[lan-bootstrap] listing of ${deviceId} failed:`, listed.ok ? 'unreadable reply' : errorText(listed.error));
        putEntry('deviceShowFilenames', deviceId, ['show.json']);
      }
    }

    const count = outputCountOf(deviceId);
    if (count === undefined) {
      setStatus("Couldn't read controller settings — the timeline can't be shown.", deviceId);
      return true;
    }

    const zone = data().deviceTimezone || 'UTC';
    const files = [...new Set([...SEEDED_FILES, ...(present ?? [])])];
    for (const file of files) {
      if (file in showCacheOf(deviceId)) continue;
      const read = await step((ctx) => readFile(ctx, file));
      const document = read.ok ? parseTriggerFile(read.value, file, count, zone) : null;
      if (document) {
        cacheShowFile(deviceId, file, document);
        continue;
      }
      // A file the listing shows the device lacks is blank indeed; one that could not be read is a stand-in.
      const lacking = present !== null && !present.has(file);
      const blank = blankShowResponse(file, count);
      cacheShowFile(deviceId, file, lacking ? blank : notReadStandIn(blank));
      if (present && SEEDED_FILES.includes(file) && !present.has(file)) {
        const written = await step((ctx) => writeFile(ctx, file, BLANK_TRIGGER_TEXT));
        if (written.ok) present.add(file);
        else console.warn(`[lan-bootstrap] writing a blank ${file} to ${deviceId} failed:`, errorText(written.error));
      }
    }

    if (files.length > 0 && !env.keepsSelection(files)) {
      env.selectShowFile([...files].sort()[0]!);
      env.setActiveInputTab(0);
    }
    setStatus('Loaded device data over WiFi.', deviceId);
    return true;
  } catch (error) {
    if (!(error instanceof Interrupted)) throw error;
    return false;
  }
}

import { isRecord, parseJsonObject, withoutJsonSuffix } from './json';
import { scheduleToLocal } from './schedule';
import { resizeOutputs } from './shows';
import { normalizeTriggerSound } from './sounds';
import {
  EXTRA_TRIGGER_ENTRIES,
  type ControllerConfig,
  type JsonObject,
  type MotorReset,
  type ShowResponse,
  type TimelineShow,
  type TriggerPolicy,
} from './types';

export { parseJsonObject };

/** The valid policy keys of a trigger file's top level; undefined when it has none. */
export function parseTriggerPolicy(object: unknown): TriggerPolicy | undefined {
  if (!isRecord(object)) return undefined;
  const policy: TriggerPolicy = {};
  if (typeof object.enabled === 'boolean') policy.enabled = object.enabled;
  if (object.retrigger_mode === 'restart' || object.retrigger_mode === 'none') policy.retrigger_mode = object.retrigger_mode;
  if (typeof object.cooldown_ms === 'number' && Number.isFinite(object.cooldown_ms)) policy.cooldown_ms = object.cooldown_ms;
  return Object.keys(policy).length > 0 ? policy : undefined;
}

export type ShowOptions = Pick<
  TimelineShow,
  'interruptible' | 'interruptInputs' | 'postDelayEnabled' | 'postDelay' | 'motorReset'
>;

/** A post delay as a number: numbers, and texts that read as a finite number. */
export function readPostDelay(value: unknown): number | undefined {
  if (typeof value === 'number') return value;
  if (typeof value === 'string' && value.trim() !== '') {
    const number = Number(value);
    if (Number.isFinite(number)) return number;
  }
  return undefined;
}

export function readMotorReset(value: JsonObject): MotorReset {
  return { enabled: value.enabled === true, direction: value.direction === 'B' ? 'B' : 'A', park: value.park === true };
}

/** The program options of one trigger entry; a field that was not taken is left out. */
export function parseShowOptions(entry: unknown): ShowOptions {
  const options: ShowOptions = {};
  if (!isRecord(entry)) return options;
  if (typeof entry.interruptible === 'boolean') options.interruptible = entry.interruptible;
  if (Array.isArray(entry.interruptInputs)) {
    options.interruptInputs = entry.interruptInputs.filter((input): input is number => typeof input === 'number');
  }
  if (typeof entry.postDelayEnabled === 'boolean') options.postDelayEnabled = entry.postDelayEnabled;
  const postDelay = readPostDelay(entry.postDelay);
  if (postDelay !== undefined) options.postDelay = postDelay;
  if (isRecord(entry.motorReset)) options.motorReset = readMotorReset(entry.motorReset);
  return options;
}

// A show entry that is not a record has nothing the editor could show, and
// would break every operation that reads a show's fields.
function readShows(list: unknown[]): TimelineShow[] {
  return list.filter(isRecord).map((show) => {
    const sounds = show.sounds;
    if (!isRecord(sounds) || !('trigger' in sounds)) return show as TimelineShow;
    return { ...show, sounds: { ...sounds, trigger: normalizeTriggerSound(sounds.trigger) } } as TimelineShow;
  });
}

function documentOf(object: JsonObject): ShowResponse | null {
  if (!Array.isArray(object.shows)) return null;
  return { ...object, shows: readShows(object.shows) };
}

/** show.json, library files and any text in the document form; null without a `shows` list. */
export function parseShowJson(text: string | null | undefined): ShowResponse | null {
  const object = parseJsonObject(text);
  return object ? documentOf(object) : null;
}

/** trigger.json: the object when it has a `triggers` list. */
export function parseBareTriggerJson(text: string | null | undefined): JsonObject | null {
  const object = parseJsonObject(text);
  return object && Array.isArray(object.triggers) ? object : null;
}

function showFromEntry(entry: JsonObject, fileName: string, outputCount: number, timeZone: string): TimelineShow {
  const sounds = isRecord(entry.sounds) ? entry.sounds : {};
  const show: TimelineShow = {
    id: typeof entry.id === 'number' ? entry.id : 0,
    name: typeof entry.name === 'string' ? entry.name : withoutJsonSuffix(fileName),
    duration: (entry.duration ?? entry.showDuration ?? null) as TimelineShow['duration'],
    isEnabled: typeof entry.isEnabled === 'boolean' ? entry.isEnabled : true,
    triggerType: entry.triggerType === 'time' ? 'scheduled' : typeof entry.triggerType === 'string' ? entry.triggerType : 'manual',
    scheduleTime: scheduleToLocal(entry.scheduleTime, entry.scheduleYear, entry.scheduleMonth, entry.scheduleDay, timeZone),
    outputs: resizeOutputs(entry.outputs, outputCount),
    sounds: {
      ambient: isRecord(sounds.ambient) ? sounds.ambient : { sequences: [], volume: 50 },
      trigger: normalizeTriggerSound(sounds.trigger),
    },
  };
  if (Array.isArray(entry.dmx)) show.dmx = entry.dmx as TimelineShow['dmx'];
  if (Array.isArray(entry.motor)) show.motor = entry.motor as TimelineShow['motor'];
  return { ...show, ...parseShowOptions(entry) };
}

function withPolicy(document: ShowResponse, policy: TriggerPolicy | undefined): ShowResponse {
  const { policy: _read, ...rest } = document;
  return policy ? { ...rest, policy } : rest;
}

/**
 * A trigger file (trigger<N>.json) as one document sized to the controller's
 * output count; null when the text is not a readable trigger file.
 *
 * The editor edits the first entry of a `triggers` list. The entries after it
 * ride along on the document under EXTRA_TRIGGER_ENTRIES, out of the editor and
 * out of every JSON text of the document, and `toTriggerFile` writes them back
 * unchanged, so that saving one program does not delete the others.
 */
export function parseTriggerFile(
  text: string | null | undefined,
  fileName: string,
  outputCount: number,
  timeZone = 'UTC',
): ShowResponse | null {
  try {
    const object = parseJsonObject(text);
    if (!object) return null;
    const document = documentOf(object);
    if (document) {
      const shows = document.shows.map((show) => ({ ...show, outputs: resizeOutputs(show.outputs, outputCount) }));
      // A document-form file keeps its own policy record unless the top level has valid keys.
      return withPolicy({ ...document, shows }, parseTriggerPolicy(object) ?? parseTriggerPolicy(object.policy));
    }
    const triggers = Array.isArray(object.triggers) ? object.triggers : [];
    const first: unknown = triggers.length > 0 ? triggers[0] : object;
    const show = showFromEntry(isRecord(first) ? first : {}, fileName, outputCount, timeZone);
    const response: ShowResponse = { shows: [show] };
    const policy = parseTriggerPolicy(object);
    if (policy) response.policy = policy;
    if (triggers.length > 1) response[EXTRA_TRIGGER_ENTRIES] = triggers.slice(1);
    return response;
  } catch {
    return null;
  }
}

/** The trigger-file entries after the first that the document carries. */
export function extraTriggerEntries(response: ShowResponse | null | undefined): readonly unknown[] {
  return response?.[EXTRA_TRIGGER_ENTRIES] ?? [];
}

/** controller.json; null without a `peripherals` record. */
export function parseControllerJson(text: string | null | undefined): ControllerConfig | null {
  const object = parseJsonObject(text);
  if (!object || !isRecord(object.peripherals)) return null;
  const peripherals = { ...object.peripherals };
  if (!Array.isArray(peripherals.intputs) && Array.isArray(peripherals.inputs)) peripherals.intputs = peripherals.inputs;
  if (!Array.isArray(peripherals.outputs)) peripherals.outputs = [];
  return { ...object, peripherals } as ControllerConfig;
}

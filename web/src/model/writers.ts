import { isRecord, withoutJsonSuffix } from './json';
import { parseTriggerPolicy, readMotorReset, readPostDelay } from './readers';
import { scheduleFromLocal } from './schedule';
import { resizeOutputs, syncShowDuration } from './shows';
import { withNormalizedSource } from './sounds';
import { mergeDmxWhite } from './whiteMerge';
import {
  EXTRA_TRIGGER_ENTRIES,
  type ControllerConfig,
  type ShowOutput,
  type ShowResponse,
  type SoundConfig,
  type TimelineShow,
  type TriggerEntry,
  type TriggerFile,
  type TriggerPolicy,
} from './types';

function normalizeShow(show: TimelineShow): TimelineShow {
  const synced = syncShowDuration(show);
  const sounds = synced.sounds;
  if (!isRecord(sounds)) return synced;
  const next = { ...sounds };
  if (isRecord(sounds.trigger)) next.trigger = withNormalizedSource(sounds.trigger);
  if (isRecord(sounds.ambient)) {
    const ambient = withNormalizedSource(sounds.ambient);
    next.ambient = ambient.gain === undefined || ambient.gain === null ? { ...ambient, gain: 1 } : ambient;
  }
  if (next.trigger === sounds.trigger && next.ambient === sounds.ambient) return synced;
  return { ...synced, sounds: next };
}

function mapShows(response: ShowResponse, change: (show: TimelineShow) => TimelineShow): ShowResponse {
  if (!Array.isArray(response.shows)) return response;
  let changed = false;
  const shows = response.shows.map((show) => {
    const next = change(show);
    if (next !== show) changed = true;
    return next;
  });
  return changed ? { ...response, shows } : response;
}

/** Applied to every document before it is written anywhere; the same document when already normal. */
export function normalizeShowResponse(response: ShowResponse): ShowResponse {
  return mapShows(response, normalizeShow);
}

/**
 * The document as it goes to a device's trigger file or library: white merged,
 * then normalised. After a save to the device this is what the editor holds.
 */
export function normalizeForDevice(response: ShowResponse): ShowResponse {
  return normalizeShowResponse(mapShows(response, (show) => mergeDmxWhite(show)));
}

/** The file-level options with every key present. */
export function policyWithDefaults(policy: TriggerPolicy | null | undefined): Required<TriggerPolicy> {
  const valid = parseTriggerPolicy(policy) ?? {};
  return {
    enabled: valid.enabled ?? true,
    retrigger_mode: valid.retrigger_mode ?? 'none',
    cooldown_ms: valid.cooldown_ms ?? 0,
  };
}

export function isScheduled(show: TimelineShow): boolean {
  return show.triggerType === 'scheduled' || show.triggerType === 'time';
}

function defaultEntryTriggerSound(): SoundConfig {
  return { sequences: [], volume: 50, source: 'internal' };
}

// Keys in the order the controllers' files hold them.
function triggerEntry(show: TimelineShow, timeZone: string): TriggerEntry {
  const duration = show.duration === null || show.duration === undefined ? '10000' : String(show.duration);
  const scheduled = isScheduled(show);
  const schedule = scheduled ? scheduleFromLocal(show.scheduleTime, timeZone) : null;
  const postDelay = readPostDelay(show.postDelay);
  const trigger = show.sounds?.trigger;
  const entry: Record<string, unknown> = {
    id: show.id,
    name: show.name,
    isEnabled: show.isEnabled,
    triggerType: scheduled ? 'time' : show.triggerType,
    duration,
    showDuration: duration,
    ...schedule,
    preDelay: '0',
    postDelay: postDelay === undefined ? '0' : String(postDelay),
    interruptible: typeof show.interruptible === 'boolean' ? show.interruptible : false,
    interruptInputs: Array.isArray(show.interruptInputs) ? show.interruptInputs : [],
    postDelayEnabled: typeof show.postDelayEnabled === 'boolean' ? show.postDelayEnabled : false,
  };
  if (isRecord(show.motorReset)) {
    const reset = readMotorReset(show.motorReset);
    entry.motorReset = { ...reset, park: reset.enabled && reset.park };
  }
  entry.outputs = Array.isArray(show.outputs) ? show.outputs : [];
  entry.sounds = { trigger: isRecord(trigger) ? trigger : defaultEntryTriggerSound() };
  if (Array.isArray(show.dmx) && show.dmx.length > 0) entry.dmx = show.dmx;
  if (Array.isArray(show.motor) && show.motor.length > 0) entry.motor = show.motor;
  return entry as unknown as TriggerEntry;
}

/**
 * The trigger file for a device: the options with defaults, then one entry per
 * show, then the entries after the first of the file that was read, unchanged.
 */
export function toTriggerFile(response: ShowResponse, timeZone = 'UTC'): TriggerFile {
  const written = normalizeForDevice(response);
  const triggers = written.shows.map((show) => triggerEntry(show, timeZone));
  const extras = (written[EXTRA_TRIGGER_ENTRIES] ?? []) as TriggerEntry[];
  return { ...policyWithDefaults(written.policy), triggers: [...triggers, ...extras] };
}

/** The show.json content: the normalised document without outputs and fixtures. */
export function toShowJson(response: ShowResponse): ShowResponse {
  const normal = normalizeShowResponse(response);
  return {
    ...normal,
    shows: normal.shows.map((show) => {
      const { outputs: _outputs, dmx: _dmx, ...rest } = show;
      return rest as TimelineShow;
    }),
  };
}

/** A fresh trigger file with one disabled output per controller output, motors included. */
export function initialTriggerFile(controller: ControllerConfig, fileName: string): TriggerFile {
  const outputs: ShowOutput[] = (Array.isArray(controller?.peripherals?.outputs) ? controller.peripherals.outputs : []).map(
    (output, index) => ({
      outputId: (output as { id?: string | number })?.id as string | number,
      name: `Output ${index + 1}`,
      enabled: false,
      programStart: null,
      programEnd: null,
      activationSequences: [],
    }),
  );
  return {
    triggers: [
      {
        id: 1,
        name: withoutJsonSuffix(fileName),
        isEnabled: true,
        triggerType: 'manual',
        duration: '10000',
        showDuration: '10000',
        preDelay: '0',
        postDelay: '0',
        outputs,
        sounds: { trigger: { sequences: [], volume: 50, source: 'internal' } },
      },
    ],
  };
}

/** What the workspace shows for a trigger file that could not be read. */
export function blankShowResponse(fileName: string, outputCount: number): ShowResponse {
  return {
    shows: [
      {
        id: 0,
        name: withoutJsonSuffix(fileName),
        duration: null,
        isEnabled: true,
        triggerType: 'manual',
        scheduleTime: null,
        outputs: resizeOutputs([], outputCount),
        sounds: { ambient: { sequences: [], volume: 50 }, trigger: { sequences: [], volume: 50 } },
      },
    ],
  };
}

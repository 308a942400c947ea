// The timeline's view model as plain functions: its length, ruler, geometry,
// the lanes a show draws as and the output count they rest on.

import {
  DMX_LANE_LISTS,
  clipKey,
  isRecord,
  sameClip,
  listOf,
  sortSequences,
  switchedOutputs,
  triggerSoundOf,
  type ActivationSequence,
  type ClipSource,
  type ControllerConfig,
  type DmxFixture,
  type DmxLaneKind,
  type LaneTarget,
  type ShowOutput,
  type SoundConfig,
  type TimelineShow,
} from '../../model';
import { paddedOutput } from '../../model/shows';
import { TIMELINE_LABEL_WIDTH, TIMELINE_TRACK_MIN, ZOOM_LEVELS } from '../../stores/constants';

export type TimelineTone = 'output' | 'output-pwm' | 'ambient' | 'trigger' | DmxLaneKind;

export const TONE_TITLES: Readonly<Record<TimelineTone, string>> = {
  output: 'Output',
  'output-pwm': 'Output (PWM)',
  ambient: 'Ambient audio',
  trigger: 'Trigger audio',
  'dmx-red': 'DMX red',
  'dmx-green': 'DMX green',
  'dmx-blue': 'DMX blue',
  'dmx-white': 'DMX white',
  'dmx-strobe': 'DMX strobe',
};

export interface TimelineClip {
  /** The clip key. */
  id: string;
  start: number;
  duration: number;
  label: string;
  tone: TimelineTone;
  source: ClipSource;
}

export interface TimelineLane {
  id: string;
  label: string;
  note: string;
  enabled: boolean;
  tone: TimelineTone;
  target: LaneTarget;
  clips: TimelineClip[];
  /** Output lanes: the 0-based place in the show's outputs; a padded lane lies beyond the list. */
  position?: number;
  padded?: boolean;
  pwmFreqHz?: number;
}

/** "7.5s": the value to one decimal; markers and event labels read so. */
export const secondsText = (seconds: number) => `${seconds.toFixed(1)}s`;

const oneDecimal = (value: number) => Math.round(value * 10) / 10;

/** Evenly spread ruler marks over at least one second: four parts up to 12 s, six beyond. */
export function timelineMarkers(lengthSeconds: number): number[] {
  const span = Math.max(lengthSeconds, 1);
  const parts = span <= 12 ? 4 : 6;
  return Array.from({ length: parts + 1 }, (_, k) => oneDecimal((span / parts) * k));
}

export function zoomFactor(index: number): number {
  return ZOOM_LEVELS[index] ?? 1;
}

export const zoomPercentText = (factor: number) => `${Math.round(factor * 100)}%`;

const LABEL_COLUMN = `var(--tl-label-w, ${TIMELINE_LABEL_WIDTH}px)`;
const TRACK_MIN = `var(--tl-track-min, ${TIMELINE_TRACK_MIN}px)`;

export const TIMELINE_GRID_COLUMNS = `${LABEL_COLUMN} minmax(${TRACK_MIN}, 1fr)`;

/**
 * The scroll content's minimum width: the track part scales by the zoom while
 * the label column keeps its width, and never below label plus minimum track.
 */
export function scrollContentMinWidth(factor: number): string {
  return `max(calc(${factor * 100}% - ${factor - 1} * ${LABEL_COLUMN}), calc(${LABEL_COLUMN} + ${TRACK_MIN}))`;
}

/** The same width in pixels for a view of the given width. */
export function scrollContentMinWidthPx(
  factor: number,
  viewWidth: number,
  label = TIMELINE_LABEL_WIDTH,
  trackMin = TIMELINE_TRACK_MIN,
): number {
  return Math.max(factor * viewWidth - (factor - 1) * label, label + trackMin);
}

/** Where an event stands on its track, as CSS lengths. */
export function clipGeometry(start: number, duration: number, lengthSeconds: number): { left: string; width: string } {
  const span = lengthSeconds > 0 ? lengthSeconds : 1;
  const left = Math.min((start / span) * 100, 100);
  return { left: `calc(${left}% + 1px)`, width: `max(calc(${(duration / span) * 100}% - 2px), 0px)` };
}

export const markerOffset = (marker: number, lengthSeconds: number) =>
  `${lengthSeconds > 0 ? (marker / lengthSeconds) * 100 : 0}%`;

// -- output count -------------------------------------------------------------

export interface OutputCountInput {
  deviceId: string | null;
  controller: ControllerConfig | null | undefined;
  /** The controller.json as read (stored parsed, or as text); the parsed record always carries an outputs list. */
  controllerPayload?: unknown;
  show: TimelineShow | null | undefined;
}

export interface OutputCount {
  count: number | undefined;
  known: boolean;
  /** With a device and no count: why the timeline cannot be drawn. */
  blockReason: string | null;
  /** The peripherals keys of a controller.json without an outputs list. */
  peripheralKeys?: string[];
}

function rawPeripherals(payload: unknown): Record<string, unknown> | null {
  let value = payload;
  if (typeof payload === 'string') {
    if (payload.trim() === '') return null;
    try {
      value = JSON.parse(payload);
    } catch {
      return null;
    }
  }
  return isRecord(value) && isRecord(value.peripherals) ? value.peripherals : isRecord(value) ? {} : null;
}

export function noOutputsListReason(keys: readonly string[]): string {
  return (
    `controller.json was read, but declares no outputs list (it has: ${keys.length > 0 ? keys.join(', ') : 'none'}). ` +
    "The device's hardware description looks wrong — reflashing its configuration is likely needed."
  );
}

export const CONTROLLER_NOT_READ =
  "controller.json hasn't been read from the device yet — the load either hasn't finished or it failed.";

/** How many output lanes the timeline has, or why it has none. */
export function controllerOutputCount({ deviceId, controller, controllerPayload, show }: OutputCountInput): OutputCount {
  if (!deviceId) {
    const list = show?.outputs;
    return Array.isArray(list)
      ? { count: list.length, known: true, blockReason: null }
      : { count: undefined, known: false, blockReason: null };
  }
  if (!controller) return { count: undefined, known: false, blockReason: CONTROLLER_NOT_READ };
  const raw = rawPeripherals(controllerPayload);
  const peripherals = raw ?? controller.peripherals;
  if (!Array.isArray(peripherals?.outputs)) {
    const keys = Object.keys(peripherals ?? {});
    return { count: undefined, known: false, blockReason: noOutputsListReason(keys), peripheralKeys: keys };
  }
  return { count: switchedOutputs(controller.peripherals).length, known: true, blockReason: null };
}

// -- lanes --------------------------------------------------------------------

/**
 * Lanes built from unchanged records are handed out again, so a drag that
 * changes one output re-renders only that output's lane. Documents are
 * values, which makes the record's identity a safe key.
 */
export interface LaneCache {
  lanes: WeakMap<object, Map<string, TimelineLane>>;
  clips: WeakMap<ActivationSequence, TimelineClip>;
  padded: Map<string, TimelineLane>;
}

export const newLaneCache = (): LaneCache => ({ lanes: new WeakMap(), clips: new WeakMap(), padded: new Map() });

function cached(cache: LaneCache, record: object, key: string, build: () => TimelineLane): TimelineLane {
  let byKey = cache.lanes.get(record);
  if (!byKey) {
    byKey = new Map();
    cache.lanes.set(record, byKey);
  }
  let lane = byKey.get(key);
  if (!lane) {
    lane = build();
    byKey.set(key, lane);
  }
  return lane;
}

function clipsOf(cache: LaneCache, events: unknown, target: LaneTarget, tone: TimelineTone): TimelineClip[] {
  const valid = listOf<ActivationSequence>(events).filter(
    (event) => isRecord(event) && Number.isFinite(event.start) && Number.isFinite(event.duration),
  );
  return sortSequences(valid).map((event) => {
    const known = cache.clips.get(event);
    if (known && known.tone === tone && sameClip(known.source, { ...target, sequenceId: known.source.sequenceId } as ClipSource)) {
      return known;
    }
    const source = { ...target, sequenceId: String(event.id) } as ClipSource;
    const id = clipKey(source);
    const clip: TimelineClip = { id, start: event.start, duration: event.duration, label: secondsText(event.duration), tone, source };
    cache.clips.set(event, clip);
    return clip;
  });
}

function outputLane(cache: LaneCache, output: ShowOutput, position: number, padded: boolean): TimelineLane {
  const pwm = typeof output.pwmFreqHz === 'number' && output.pwmFreqHz > 0 ? output.pwmFreqHz : undefined;
  const tone: TimelineTone = pwm !== undefined ? 'output-pwm' : 'output';
  const target: LaneTarget = { kind: 'output', outputId: output.outputId };
  const name = typeof output.name === 'string' ? output.name.trim() : '';
  return {
    id: String(output.outputId),
    label: name === '' ? `Output ${position + 1}` : name,
    note: '',
    enabled: output.enabled !== false,
    tone,
    target,
    clips: clipsOf(cache, output.activationSequences, target, tone),
    position,
    ...(padded ? { padded: true } : {}),
    ...(pwm !== undefined ? { pwmFreqHz: pwm } : {}),
  };
}

const DMX_LABELS: Readonly<Record<DmxLaneKind, string>> = {
  'dmx-red': 'Red',
  'dmx-green': 'Green',
  'dmx-blue': 'Blue',
  'dmx-white': 'White',
  'dmx-strobe': 'Strobe',
};

export const DMX_KINDS = Object.keys(DMX_LABELS) as DmxLaneKind[];

export const fixtureNote = (fixture: Pick<DmxFixture, 'name' | 'address'>) =>
  typeof fixture.name === 'string' && fixture.name.trim() !== '' ? fixture.name : `Addr ${fixture.address}`;

function dmxLane(cache: LaneCache, fixture: DmxFixture, kind: DmxLaneKind): TimelineLane {
  const target: LaneTarget = { kind, address: fixture.address };
  return {
    id: `${kind.slice('dmx-'.length)}-${fixture.address}`,
    label: DMX_LABELS[kind],
    note: fixtureNote(fixture),
    enabled: true,
    tone: kind,
    target,
    clips: clipsOf(cache, fixture[DMX_LANE_LISTS[kind]], target, kind),
  };
}

const lastSegment = (path: string) => path.split('/').filter((part) => part !== '').pop() ?? path;

function triggerLane(cache: LaneCache, sound: SoundConfig, showId: string | number): TimelineLane {
  const target: LaneTarget = { kind: 'trigger' };
  const events = Array.isArray(sound.activationSequences) ? sound.activationSequences : sound.sequences;
  const file = typeof sound.file === 'string' && sound.file !== '' ? lastSegment(sound.file) : 'Not set';
  return {
    id: `trigger-${showId}`,
    label: 'Trigger Audio',
    note: file,
    enabled: sound.enabled !== false,
    tone: 'trigger',
    target,
    clips: clipsOf(cache, events, target, 'trigger'),
  };
}

/** Output lanes (cut or padded to the count), five per DMX fixture, then Trigger Audio. */
export function buildTimelineLanes(show: TimelineShow | null | undefined, count: number | undefined, cache = newLaneCache()): TimelineLane[] {
  if (!show || count === undefined) return [];
  const lanes: TimelineLane[] = [];
  const outputs = listOf<ShowOutput>(show.outputs).filter(isRecord);
  for (let position = 0; position < count; position += 1) {
    const output = outputs[position];
    if (output) {
      lanes.push(cached(cache, output, String(position), () => outputLane(cache, output, position, false)));
    } else {
      const key = String(position);
      let lane = cache.padded.get(key);
      if (!lane) {
        lane = outputLane(cache, paddedOutput(position + 1), position, true);
        cache.padded.set(key, lane);
      }
      lanes.push(lane);
    }
  }
  for (const fixture of listOf<DmxFixture>(show.dmx).filter(isRecord)) {
    for (const kind of DMX_KINDS) lanes.push(cached(cache, fixture, kind, () => dmxLane(cache, fixture, kind)));
  }
  const trigger = show.sounds?.trigger;
  const sound = isRecord(trigger) ? trigger : triggerSoundOf(show);
  // A show without a trigger sound stands for a fresh default each time; key that lane by the show's sounds.
  const anchor: object = isRecord(trigger) ? trigger : cache;
  lanes.push(cached(cache, anchor, `trigger-${show.id}`, () => triggerLane(cache, sound, show.id)));
  return lanes;
}

export const isDmxTimelineLane = (lane: TimelineLane) => lane.target.kind in DMX_LANE_LISTS;

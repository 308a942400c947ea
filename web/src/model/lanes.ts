import { isRecord } from './json';
import { listOf, sortSequences } from './sequences';
import { ambientSoundOf, triggerSoundOf } from './sounds';
import type { ActivationSequence, DmxFixture, ShowOutput, SoundConfig, TimelineShow } from './types';

// The timeline's lanes and the event list behind each.

export type DmxLaneKind = 'dmx-red' | 'dmx-green' | 'dmx-blue' | 'dmx-white' | 'dmx-strobe';

export type LaneTarget =
  | { kind: 'output'; outputId: string | number }
  | { kind: DmxLaneKind; address: number }
  | { kind: 'trigger' }
  | { kind: 'ambient' };

/** One event on one lane. */
export type ClipSource = LaneTarget & { sequenceId: string };

export const DMX_LANE_LISTS = {
  'dmx-red': 'redSequences',
  'dmx-green': 'greenSequences',
  'dmx-blue': 'blueSequences',
  'dmx-white': 'whiteSequences',
  'dmx-strobe': 'strobeSequences',
} as const satisfies Record<DmxLaneKind, keyof DmxFixture>;

export function isDmxLane(target: LaneTarget): target is { kind: DmxLaneKind; address: number } {
  return target.kind in DMX_LANE_LISTS;
}

/** "output:<id>:<sequence>", "<kind>:<address>:<sequence>" or "<kind>:<sequence>". */
export function clipKey(source: ClipSource): string {
  if (source.kind === 'output') return `output:${source.outputId}:${source.sequenceId}`;
  if (isDmxLane(source)) return `${source.kind}:${source.address}:${source.sequenceId}`;
  return `${source.kind}:${source.sequenceId}`;
}

export function sameClip(a: ClipSource | null | undefined, b: ClipSource | null | undefined): boolean {
  if (!a || !b || a.kind !== b.kind) return false;
  if (a.kind === 'output' && b.kind === 'output' && String(a.outputId) !== String(b.outputId)) return false;
  if (isDmxLane(a) && isDmxLane(b) && a.address !== b.address) return false;
  return a.sequenceId === b.sequenceId;
}

const sameId = (a: unknown, b: unknown) => String(a) === String(b);

function triggerEvents(trigger: SoundConfig): ActivationSequence[] {
  return Array.isArray(trigger.activationSequences) ? trigger.activationSequences : listOf(trigger.sequences);
}

/** The lane's events; undefined when the show has no such output or fixture. */
export function laneEvents(show: TimelineShow, target: LaneTarget): ActivationSequence[] | undefined {
  switch (target.kind) {
    case 'output': {
      const output = listOf<ShowOutput>(show.outputs).find((o) => sameId(o?.outputId, target.outputId));
      return output ? listOf(output.activationSequences) : undefined;
    }
    case 'ambient':
      return listOf(ambientSoundOf(show).sequences);
    case 'trigger':
      return triggerEvents(triggerSoundOf(show));
    default: {
      const fixture = listOf<DmxFixture>(show.dmx).find((f) => f?.address === target.address);
      return fixture ? listOf(fixture[DMX_LANE_LISTS[target.kind]]) : undefined;
    }
  }
}

/**
 * The show with the lane's events replaced by the list, sorted. Only the
 * records on the path to the lane are copied. A missing ambient or trigger
 * sound starts from the default record.
 */
export function withLaneEvents(show: TimelineShow, target: LaneTarget, events: readonly ActivationSequence[]): TimelineShow {
  const sorted = sortSequences(events);
  switch (target.kind) {
    case 'output': {
      const outputs = listOf<ShowOutput>(show.outputs);
      const index = outputs.findIndex((o) => sameId(o?.outputId, target.outputId));
      if (index < 0) return show;
      const copy = [...outputs];
      copy[index] = { ...outputs[index]!, activationSequences: sorted };
      return { ...show, outputs: copy };
    }
    case 'ambient':
      return { ...show, sounds: { ...show.sounds, ambient: { ...ambientSoundOf(show), sequences: sorted } } };
    case 'trigger': {
      const trigger = isRecord(show.sounds?.trigger) ? show.sounds.trigger : triggerSoundOf(show);
      return { ...show, sounds: { ...show.sounds, trigger: { ...trigger, activationSequences: sorted, sequences: sorted } } };
    }
    default: {
      const fixtures = listOf<DmxFixture>(show.dmx);
      const index = fixtures.findIndex((f) => f?.address === target.address);
      if (index < 0) return show;
      const copy = [...fixtures];
      copy[index] = { ...fixtures[index]!, [DMX_LANE_LISTS[target.kind]]: sorted };
      return { ...show, dmx: copy };
    }
  }
}

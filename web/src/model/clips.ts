import { type ClipSource, type LaneTarget, laneEvents, withLaneEvents } from './lanes';
import { overlaps, roundTime, sequenceEnd, sortSequences } from './sequences';
import { syncShowDuration } from './shows';
import type { ActivationSequence, TimelineShow } from './types';

/** The shortest clip, in seconds, that editing and dragging leave. */
export const MIN_CLIP_DURATION = 0.25;

// Timeline edits of one event. Each returns the same show when it changes
// nothing (an overlap refuses the edit) and ends with the show length synced.

function overlapsAnother(events: readonly ActivationSequence[], event: ActivationSequence): boolean {
  return events.some((other) => other.id !== event.id && overlaps(other, event));
}

/** The event's place between its neighbours: the end of the one before, the start of the one after. */
export function gapBounds(events: readonly ActivationSequence[], sequenceId: string): { lower: number; upper?: number } {
  const sorted = sortSequences(events);
  const index = sorted.findIndex((event) => event.id === sequenceId);
  if (index < 0) return { lower: 0 };
  const before = sorted[index - 1];
  const after = sorted[index + 1];
  return { lower: before ? roundTime(sequenceEnd(before)) : 0, ...(after ? { upper: after.start } : {}) };
}

const clamp = (value: number, low: number, high: number) => Math.min(Math.max(value, low), high);

/** A start and length that fit the event's gap, at least the shortest clip long. */
export function fitClip(
  events: readonly ActivationSequence[],
  sequenceId: string,
  start: number,
  duration: number,
): { start: number; duration: number; adjusted: boolean } {
  const { lower, upper } = gapBounds(events, sequenceId);
  let fittedStart = roundTime(Math.max(start, 0));
  let fittedDuration = roundTime(Math.max(duration, MIN_CLIP_DURATION));
  if (upper !== undefined) {
    fittedStart = roundTime(clamp(fittedStart, lower, Math.max(lower, upper - MIN_CLIP_DURATION)));
    fittedDuration = Math.min(fittedDuration, roundTime(Math.max(upper - fittedStart, MIN_CLIP_DURATION)));
  } else {
    fittedStart = Math.max(fittedStart, lower);
  }
  fittedDuration = roundTime(Math.max(fittedDuration, MIN_CLIP_DURATION));
  return {
    start: fittedStart,
    duration: fittedDuration,
    adjusted: fittedStart !== start || fittedDuration !== duration,
  };
}

/**
 * Adds the event to the lane; refused when it overlaps another event there or
 * the show has no such output or fixture. An event with the same id is replaced.
 */
export function addClip(show: TimelineShow, target: LaneTarget, event: ActivationSequence): TimelineShow {
  const events = laneEvents(show, target);
  if (!events || overlapsAnother(events, event)) return show;
  const next = withLaneEvents(show, target, [...events.filter((other) => other.id !== event.id), event]);
  return syncShowDuration(next);
}

export function deleteClip(show: TimelineShow, source: ClipSource): TimelineShow {
  const events = laneEvents(show, source);
  if (!events || !events.some((event) => event.id === source.sequenceId)) return show;
  const next = withLaneEvents(show, source, events.filter((event) => event.id !== source.sequenceId));
  return syncShowDuration(next);
}

/**
 * Sets an event's start and length, fitted into its gap; for a strobe event a
 * speed above 0 is set and 0 removes it. Refused when the fitted event would
 * still overlap another (a lane recorded live may hold events closer than the
 * shortest clip).
 */
export function updateClip(
  show: TimelineShow,
  source: ClipSource,
  start: number,
  duration: number,
  speed?: number,
): TimelineShow {
  const events = laneEvents(show, source);
  const index = events?.findIndex((event) => event.id === source.sequenceId) ?? -1;
  if (!events || index < 0) return show;
  const current = events[index]!;
  const fitted = fitClip(events, source.sequenceId, roundTime(start), roundTime(duration));
  let next: ActivationSequence = current;
  if (fitted.start !== current.start || fitted.duration !== current.duration) {
    next = { ...current, start: fitted.start, duration: fitted.duration };
    if (overlapsAnother(events, next)) return show;
  }
  if (source.kind === 'dmx-strobe' && speed !== undefined) {
    if (speed > 0 && next.speed !== speed) next = { ...next, speed };
    if (speed === 0 && 'speed' in next) {
      const { speed: _removed, ...rest } = next;
      next = rest as ActivationSequence;
    }
  }
  if (next === current) return show;
  const list = [...events];
  list[index] = next;
  return syncShowDuration(withLaneEvents(show, source, list));
}

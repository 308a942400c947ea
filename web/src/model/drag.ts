import { MIN_CLIP_DURATION, updateClip, gapBounds } from './clips';
import { type ClipSource, laneEvents } from './lanes';
import { roundTime } from './sequences';
import type { ShowResponse } from './types';

export type ClipDragMode = 'move' | 'resize-start' | 'resize-end';

/** The drag in progress, as taken when the pointer went down. */
export interface ClipDrag {
  pointerId: number;
  clipId: string;
  showId: number | string;
  mode: ClipDragMode;
  source: ClipSource;
  /** Pointer x at the start. */
  originClientX: number;
  /** Pixel width of the lane's track at the start. */
  trackWidth: number;
  timelineDurationSeconds: number;
  initialStart: number;
  initialDuration: number;
}

/** {clipId, mode} while a drag runs, else null. */
export type TimelineInteraction = Pick<ClipDrag, 'clipId' | 'mode'> | null;

const clamp = (value: number, low: number, high: number) => Math.min(Math.max(value, low), high);

/**
 * The document with the dragged event moved or resized by the time delta from
 * where the drag began. Every call starts from the drag's initial values, so
 * rounding never accumulates; the event stays in its gap and within twice the
 * show's length (at least 10 s).
 */
export function applyClipDrag(document: ShowResponse, drag: ClipDrag, deltaSeconds: number): ShowResponse {
  // Ids read from a form control arrive as text.
  const showIndex = document.shows.findIndex((show) => String(show.id) === String(drag.showId));
  const show = document.shows[showIndex];
  const events = show && laneEvents(show, drag.source);
  if (!show || !events) return document;
  const delta = roundTime(deltaSeconds);
  const { initialStart: start0, initialDuration: length0 } = drag;
  const end0 = start0 + length0;
  const limit = Math.max(2 * drag.timelineDurationSeconds, end0, 10);
  const { lower, upper } = gapBounds(events, drag.source.sequenceId);
  let start = start0;
  let duration = length0;
  if (drag.mode === 'move') {
    const latest = Math.max(limit - length0, 0);
    const highest = Math.max(lower, upper === undefined ? latest : Math.min(latest, upper - length0));
    start = roundTime(clamp(roundTime(start0 + delta), lower, highest));
  } else if (drag.mode === 'resize-start') {
    start = roundTime(clamp(roundTime(start0 + delta), lower, end0 - MIN_CLIP_DURATION));
    duration = roundTime(end0 - start);
  } else {
    const shortest = start0 + MIN_CLIP_DURATION;
    const end = clamp(roundTime(end0 + delta), shortest, Math.max(upper ?? limit, shortest));
    duration = roundTime(end - start0);
  }
  const next = updateClip(show, drag.source, start, duration);
  if (next === show) return document;
  const shows = [...document.shows];
  shows[showIndex] = next;
  return { ...document, shows };
}

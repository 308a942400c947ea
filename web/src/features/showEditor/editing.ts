// Event editing on the timeline as plain functions: where a double-click puts
// a new event, where the context menu opens, the event editor's record and
// its save, and the output-name editor's save.

import {
  addClip,
  clipKey,
  fitClip,
  laneEvents,
  listOf,
  newSequenceId,
  overlaps,
  renameOutput,
  roundTime,
  sameOutputId,
  secondsLabel,
  updateClip,
  type ActivationSequence,
  type ClipSource,
  type ShowOutput,
  type TimelineShow,
} from '../../model';
import { DEFAULT_CLIP_DURATION, MIN_CLIP_DURATION } from '../../stores/constants';
import type { TimelineClip, TimelineLane, TimelineTone } from './timelineModel';

export interface ClipEditorRecord {
  source: ClipSource;
  laneLabel: string;
  tone: TimelineTone;
  startInput: string;
  durationInput: string;
  /** Strobe events only. */
  speedInput?: string;
}

export interface OutputNameEditorRecord {
  outputId: string | number;
  outputLabel: string;
  nameInput: string;
}

export interface ContextMenuRecord {
  source: ClipSource;
  x: number;
  y: number;
}

export const START_ERROR = 'Start time must be 0 or greater.';
export const DURATION_ERROR = 'Duration must be at least 0.25s.';
export const ADJUSTED_MESSAGE = 'Adjusted the event to fit between adjacent events.';
export const OUTPUT_NAME_REQUIRED = 'Output name is required.';
export const overlapMessage = (laneLabel: string) => `Cannot add an overlapping event on ${laneLabel}.`;
/** An output the controller has but the trigger file does not list: its lane is drawn, but nothing in the file can change. */
export const notInFileMessage = (outputLabel: string) => `${outputLabel} is not listed in this trigger file, so it can't be changed here.`;
export const NO_ROOM_MESSAGE = "The event doesn't fit between the adjacent events. Change its start or duration.";
export const renamedMessage = (outputLabel: string, name: string) =>
  `Renamed ${outputLabel} to ${name} in the show editor. Save to persist.`;

const MENU_MARGIN = 8;
const MENU_RIGHT = 180;
const MENU_BOTTOM = 80;

/** The menu's place: at the pointer, kept 8 px from the top and left and clear of the right and bottom edges. */
export function contextMenuPosition(x: number, y: number, viewWidth: number, viewHeight: number): { x: number; y: number } {
  return {
    x: Math.max(MENU_MARGIN, Math.min(x, viewWidth - MENU_RIGHT)),
    y: Math.max(MENU_MARGIN, Math.min(y, viewHeight - MENU_BOTTOM)),
  };
}

/** The time under the pointer on a track, clamped to the track. */
export function trackTime(pointerX: number, trackLeft: number, trackWidth: number, lengthSeconds: number): number {
  if (trackWidth <= 0) return 0;
  const offset = Math.min(Math.max(pointerX - trackLeft, 0), trackWidth);
  return roundTime((offset / trackWidth) * lengthSeconds);
}

/** Seconds the pointer has moved since the drag began; every move starts again from the origin. */
export function dragDelta(pointerX: number, originX: number, trackWidth: number, lengthSeconds: number): number {
  const perPixel = trackWidth > 0 ? lengthSeconds / trackWidth : 0;
  return roundTime((pointerX - originX) * perPixel);
}

export type AddOutcome = { show: TimelineShow; clipId: string } | { refused: string } | { ignored: true };

/** A new 1 s event at the time given, refused when it would overlap one of the lane's events. */
export function addEventAt(
  show: TimelineShow,
  lane: TimelineLane,
  start: number,
  newId: () => string = () => newSequenceId(),
): AddOutcome {
  const event: ActivationSequence = { id: newId(), start, duration: DEFAULT_CLIP_DURATION };
  if (lane.clips.some((clip) => overlaps({ id: clip.id, start: clip.start, duration: clip.duration }, event))) {
    return { refused: overlapMessage(lane.label) };
  }
  const next = addClip(show, lane.target, event);
  // A padded lane has no output in the document to hold the event.
  if (next === show) return { ignored: true };
  return { show: next, clipId: clipKey({ ...lane.target, sequenceId: event.id } as ClipSource) };
}

/** The event editor's record for a clip, its times printed as the inputs show them. */
export function clipEditorFor(show: TimelineShow | null | undefined, clip: TimelineClip, lane: Pick<TimelineLane, 'label'>): ClipEditorRecord {
  const record: ClipEditorRecord = {
    source: clip.source,
    laneLabel: lane.label,
    tone: clip.tone,
    startInput: secondsLabel(clip.start),
    durationInput: secondsLabel(clip.duration),
  };
  if (clip.source.kind === 'dmx-strobe') {
    const event = show ? laneEvents(show, clip.source)?.find((e) => e.id === clip.source.sequenceId) : undefined;
    const speed = typeof event?.speed === 'number' && Number.isFinite(event.speed) ? event.speed : 0;
    record.speedInput = String(speed);
  }
  return record;
}

const parseNumber = (text: string) => (text.trim() === '' ? Number.NaN : Number(text));

export type ClipSaveOutcome = { error: string } | { show: TimelineShow; adjusted: boolean };

/** The event with the editor's values, fitted between its neighbours; an error leaves the show as it is. */
export function saveClipEditor(show: TimelineShow, editor: ClipEditorRecord): ClipSaveOutcome {
  const start = parseNumber(editor.startInput);
  if (!Number.isFinite(start) || start < 0) return { error: START_ERROR };
  const duration = parseNumber(editor.durationInput);
  if (!Number.isFinite(duration) || duration < MIN_CLIP_DURATION) return { error: DURATION_ERROR };
  const events = laneEvents(show, editor.source) ?? [];
  const wantedStart = roundTime(start);
  const wantedDuration = roundTime(duration);
  const fitted = fitClip(events, editor.source.sequenceId, wantedStart, wantedDuration);
  let speed: number | undefined;
  if (editor.source.kind === 'dmx-strobe') {
    const typed = Math.round(Number(editor.speedInput ?? ''));
    speed = Number.isFinite(typed) ? Math.min(255, Math.max(0, typed)) : 0;
  }
  const current = events.find((event) => event.id === editor.source.sequenceId);
  const next = updateClip(show, editor.source, fitted.start, fitted.duration, speed);
  // The timing setter refuses a fitted event that still overlaps: the gap is too short for it.
  const moved = current !== undefined && (current.start !== fitted.start || current.duration !== fitted.duration);
  if (next === show && moved) return { error: NO_ROOM_MESSAGE };
  return { show: next, adjusted: fitted.adjusted };
}

export type NameSaveOutcome = { error: string } | { show: TimelineShow; message: string };

export function saveOutputName(show: TimelineShow, editor: OutputNameEditorRecord): NameSaveOutcome {
  const name = editor.nameInput.trim();
  if (name === '') return { error: OUTPUT_NAME_REQUIRED };
  if (!listOf<ShowOutput>(show.outputs).some((output) => sameOutputId(output?.outputId, editor.outputId))) {
    return { error: notInFileMessage(editor.outputLabel) };
  }
  return { show: renameOutput(show, editor.outputId, name), message: renamedMessage(editor.outputLabel, name) };
}

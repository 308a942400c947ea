// One simulated run of a trigger program: which outputs are on, published every 50 ms.

import { isRecord, parseTriggerFile, showDurationSeconds, triggerSoundOf, type ActivationSequence, type TimelineShow } from '../model';
import { DEMO_OUTPUT_COUNT } from './demoFiles';

export const PLAYBACK_TICK_MS = 50;

export interface PlaybackClip {
  outputId: string;
  start: number;
  end: number;
}

export interface PlaybackProgram {
  fileName: string;
  clips: PlaybackClip[];
  /** Seconds. */
  length: number;
  sound: { file: string | null; events: ActivationSequence[]; volume: number | undefined };
}

const finite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);
const sequencesOf = (value: unknown): ActivationSequence[] =>
  Array.isArray(value) ? value.filter((s): s is ActivationSequence => isRecord(s)) : [];

function clipsOf(show: TimelineShow): PlaybackClip[] {
  const clips: PlaybackClip[] = [];
  for (const output of show.outputs ?? []) {
    if (output.enabled === false) continue;
    for (const sequence of sequencesOf(output.activationSequences)) {
      if (!finite(sequence.start) || !finite(sequence.duration) || sequence.duration <= 0) continue;
      clips.push({ outputId: String(output.outputId), start: sequence.start, end: sequence.start + sequence.duration });
    }
  }
  return clips;
}

function triggerSound(show: TimelineShow): PlaybackProgram['sound'] {
  const sound = triggerSoundOf(show);
  const listed = sound.activationSequences ?? sound.sequences;
  return {
    file: typeof sound.file === 'string' && sound.file !== '' ? sound.file : null,
    events: sequencesOf(listed).filter((s) => finite(s.start) && finite(s.duration)),
    volume: finite(sound.volume) ? sound.volume : undefined,
  };
}

/** The program of a stored trigger file, or null when the file is missing or no show can be read from it. */
export function loadProgram(fileName: string, text: string | undefined): PlaybackProgram | null {
  if (text === undefined) return null;
  const show = parseTriggerFile(text, fileName, DEMO_OUTPUT_COUNT)?.shows[0];
  if (!show) return null;
  return { fileName, clips: clipsOf(show), length: showDurationSeconds(show), sound: triggerSound(show) };
}

/** The distinct outputs on at `t` seconds, in clip order. */
export function activeAt(clips: readonly PlaybackClip[], t: number): string[] {
  const active: string[] = [];
  for (const clip of clips) {
    if (clip.start <= t && clip.end > t && !active.includes(clip.outputId)) active.push(clip.outputId);
  }
  return active;
}

import type { ActivationSequence } from './types';

/** Seconds rounded to three decimals, the resolution every show time is kept at. */
export function roundTime(seconds: number): number {
  return Math.round(seconds * 1000) / 1000;
}

/** The rounded number without trailing zeros, as the clip editor's inputs show it. */
export function secondsLabel(seconds: number): string {
  return String(roundTime(seconds) + 0);
}

const ID_RANDOM_LENGTH = 6;

/** "seq-<time in base 36>-<six base-36 characters>". */
export function newSequenceId(now: number = Date.now(), random: () => number = Math.random): string {
  const digits = random().toString(36).slice(2, 2 + ID_RANDOM_LENGTH).padEnd(ID_RANDOM_LENGTH, '0');
  return `seq-${now.toString(36)}-${digits}`;
}

export function compareSequences(a: ActivationSequence, b: ActivationSequence): number {
  return a.start - b.start || a.duration - b.duration;
}

/** A sorted copy: by start, ties by duration. */
export function sortSequences<T extends ActivationSequence>(list: readonly T[]): T[] {
  return [...list].sort(compareSequences);
}

export function sequenceEnd(event: ActivationSequence): number {
  return event.start + event.duration;
}

/** Each starts before the other ends; events that only touch do not overlap. */
export function overlaps(a: ActivationSequence, b: ActivationSequence): boolean {
  return a.start < sequenceEnd(b) && sequenceEnd(a) > b.start;
}

/** The list itself when it is one, else an empty list. */
export function listOf<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

import { isRecord, sameJson } from './json';
import { listOf } from './sequences';
import type { ActivationSequence, SoundConfig, SoundSource, TimelineShow } from './types';

/** The record a show without sound settings stands for. */
export function defaultSoundConfig(): SoundConfig {
  return { sequences: [], activationSequences: [], volume: 50, source: 'internal', file: null, enabled: false };
}

/** The device has two storages; "intflash" names the SD card in older files. */
export function normalizeSoundSource(source: unknown): SoundSource {
  return source === 'external' || source === 'intflash' ? 'external' : 'internal';
}

/** The record with its source reduced to a storage; the same record when it already is one. */
export function withNormalizedSource(sound: SoundConfig): SoundConfig {
  const source = normalizeSoundSource(sound.source);
  return sound.source === source ? sound : { ...sound, source };
}

/** A trigger sound with both event lists set to the same list. */
export function normalizeTriggerSound(sound: unknown): SoundConfig {
  if (!isRecord(sound)) return defaultSoundConfig();
  const events: ActivationSequence[] = Array.isArray(sound.activationSequences)
    ? listOf(sound.activationSequences)
    : listOf(sound.sequences);
  return { ...sound, source: normalizeSoundSource(sound.source), activationSequences: events, sequences: events };
}

export function ambientSoundOf(show: TimelineShow | null | undefined): SoundConfig {
  const ambient = show?.sounds?.ambient;
  return isRecord(ambient) ? ambient : defaultSoundConfig();
}

export function triggerSoundOf(show: TimelineShow | null | undefined): SoundConfig {
  const trigger = show?.sounds?.trigger;
  return isRecord(trigger) ? trigger : defaultSoundConfig();
}

function hasAll(record: SoundConfig, fields: Partial<SoundConfig>): boolean {
  return Object.entries(fields).every(([key, value]) => sameJson(record[key], value));
}

export function updateAmbientSound(show: TimelineShow, fields: Partial<SoundConfig>): TimelineShow {
  const current = ambientSoundOf(show);
  if (hasAll(current, fields)) return show;
  return { ...show, sounds: { ...show.sounds, ambient: { ...current, ...fields } } };
}

export function updateTriggerSound(show: TimelineShow, fields: Partial<SoundConfig>): TimelineShow {
  const current = triggerSoundOf(show);
  if (hasAll(current, fields)) return show;
  const next: SoundConfig = { ...current, ...fields };
  // The two lists of the trigger sound are one list written twice.
  if ('activationSequences' in fields && !('sequences' in fields)) next.sequences = next.activationSequences;
  if ('sequences' in fields && !('activationSequences' in fields)) next.activationSequences = next.sequences;
  return { ...show, sounds: { ...show.sounds, trigger: next } };
}

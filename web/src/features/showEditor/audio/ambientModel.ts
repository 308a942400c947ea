// The show's two sounds as the audio controls see them: the values derived from
// the device's show.json or the working copy, the choice an Apply makes, the
// show.json it writes, and the wait for the device before writing.

import type { AudioState } from '../../../audio/parsers';
import {
  clampGain,
  clampTone,
  clampVolume,
  emptyListing,
  lastSegment,
  mp3Entries,
  normalizeDevicePath,
  normalizeStorageKind,
  parentPath,
  storageWord,
  type FileEntry,
  type FileListing,
  type StorageKind,
} from '../../../audio/storage';
import { isNotRead, toShowJson } from '../../../model';
import type { ShowResponse, SoundConfig, TimelineShow } from '../../../model/types';

export type AmbientMode = 'sequential' | 'random' | 'custom';
export type ProfileKey = 'volume' | 'bass' | 'treble' | 'gain';

export const MODE_LABELS: Readonly<Record<AmbientMode, string>> = {
  sequential: 'Sequential',
  random: 'Random',
  custom: 'Custom order',
};

export interface AudioProfile {
  volume: number;
  bass: number;
  treble: number;
  gain: number;
}

export interface AmbientValues {
  sound: SoundConfig | null;
  selectedAmbientStorage: StorageKind;
  selectedAmbientFilePath: string | null;
  selectedAmbientDirectoryPath: string | null;
  selectedAmbientMode: AmbientMode;
  selectedAmbientCustomOrder: string[];
  /** The folder the browser starts in. */
  selectedAmbientDirectory: string;
  profile: AudioProfile;
}

export interface TriggerValues {
  selectedTriggerFilePath: string | null;
  selectedTriggerStorage: StorageKind;
  profile: AudioProfile;
}

const text = (value: unknown): string | null => (typeof value === 'string' && value.trim() !== '' ? value : null);
const pathOf = (value: unknown): string | null => {
  const given = text(value);
  return given === null ? null : normalizeDevicePath(given);
};

/** The ambient sound: from the device's show.json when it is known, else the working copy's selected show. */
export function ambientSource(deviceDocument: ShowResponse | null | undefined, workingShow: TimelineShow | null): SoundConfig | null {
  const fromDevice = isNotRead(deviceDocument) ? undefined : deviceDocument?.shows?.[0]?.sounds?.ambient;
  if (fromDevice && typeof fromDevice === 'object') return fromDevice;
  const fromCopy = workingShow?.sounds?.ambient;
  return fromCopy && typeof fromCopy === 'object' ? fromCopy : null;
}

export function ambientValues(sound: SoundConfig | null, audioState: AudioState | null | undefined): AmbientValues {
  const file = pathOf(sound?.file);
  const directory = pathOf(sound?.directory);
  const mode: AmbientMode = sound?.mode === 'random' || sound?.mode === 'custom' ? sound.mode : 'sequential';
  const order = Array.isArray(sound?.order) ? sound.order.filter((entry): entry is string => typeof entry === 'string') : [];
  return {
    sound,
    selectedAmbientStorage: normalizeStorageKind(sound?.source),
    selectedAmbientFilePath: file,
    selectedAmbientDirectoryPath: directory,
    selectedAmbientMode: mode,
    selectedAmbientCustomOrder: order,
    selectedAmbientDirectory: file ? parentPath(file) : (directory ?? '/'),
    profile: {
      volume: clampVolume(sound?.volume ?? audioState?.volume),
      bass: clampTone(sound?.bass ?? audioState?.bass),
      treble: clampTone(sound?.treble ?? audioState?.treble),
      gain: clampGain(sound?.gain ?? undefined),
    },
  };
}

export function triggerValues(show: TimelineShow | null): TriggerValues {
  const sound = show?.sounds?.trigger;
  return {
    selectedTriggerFilePath: pathOf(sound?.file),
    selectedTriggerStorage: normalizeStorageKind(sound?.source),
    profile: {
      volume: clampVolume(sound?.volume ?? 50),
      bass: clampTone(sound?.bass),
      treble: clampTone(sound?.treble),
      gain: clampGain(sound?.gain ?? undefined),
    },
  };
}

/** The listing the views show: the device's, else an empty one of the sound's storage and folder. */
export function activeListing(listing: FileListing | undefined, values: AmbientValues): FileListing {
  return listing ?? emptyListing(values.selectedAmbientStorage, values.selectedAmbientDirectory);
}

/** Folders, and MP3 files; hidden names never. */
export function browserEntries(listing: FileListing): FileEntry[] {
  const mp3 = new Set(mp3Entries(listing.entries));
  return listing.entries.filter((entry) => !lastSegment(entry.name).startsWith('.') && (entry.type === 'directory' || mp3.has(entry)));
}

export function clampProfile(key: ProfileKey, value: number): number {
  if (key === 'volume') return clampVolume(value);
  if (key === 'gain') return clampGain(value);
  return clampTone(value);
}

/** What an Apply of the ambient panel stores in the ambient sound. */
export function ambientChoice(
  storage: StorageKind,
  pick: { file: string } | { directory: string; mode: AmbientMode; order: readonly string[] },
): Partial<SoundConfig> {
  const source = storageWord(storage);
  if ('file' in pick) return { source, file: normalizeDevicePath(pick.file), directory: null, mode: null, order: null };
  return {
    source,
    directory: normalizeDevicePath(pick.directory),
    mode: pick.mode,
    order: pick.mode === 'custom' ? [...pick.order] : null,
    file: null,
  };
}

/** show.json with the choice and the slider values in its first show's ambient sound; no outputs, no DMX. */
export function ambientShowJson(known: ShowResponse, choice: Partial<SoundConfig>, profile: AudioProfile): ShowResponse {
  const shows = Array.isArray(known.shows) ? known.shows : [];
  const [first, ...rest] = shows.length > 0 ? shows : [{} as TimelineShow];
  const ambient: SoundConfig = { ...(first!.sounds?.ambient ?? {}), ...choice, ...profile };
  const merged: TimelineShow = { ...first!, sounds: { ...first!.sounds, ambient } };
  return toShowJson({ ...known, shows: [merged, ...rest] });
}

export interface WaitLimits {
  waitMs: number;
  pollMs: number;
}

export const DEVICE_WAIT: WaitLimits = { waitMs: 6000, pollMs: 100 };

/** Waits while the device is busy, checking every `pollMs`, for at most `waitMs`; then goes on regardless. */
export async function waitForIdle(busy: () => boolean, { waitMs, pollMs }: WaitLimits = DEVICE_WAIT): Promise<void> {
  let waited = 0;
  while (busy() && waited < waitMs) {
    await new Promise<void>((resolve) => setTimeout(resolve, pollMs));
    waited += pollMs;
  }
}

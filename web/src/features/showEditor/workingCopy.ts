// The editor's working copy follows the open device's stored document. A
// document filed in the background (the reply watcher, a loader, a re-read)
// while the user has unsaved edits does not replace them: the edits stay and
// the device's version waits behind a notice until the user loads it.

import { showFileName, type ShowResponse } from '../../model';
import type { DeviceDataFields } from '../../stores/deviceDataStore';
import type { ReplaceCause } from '../../stores/workingCopy';

/**
 * The open device's stored document for the selected file, else none. Only
 * show.json falls back to the device's show.json document: a trigger file not
 * read yet (a reload runs) is no show.json, and offering that in its place
 * would load show.json's shows into the trigger.
 */
export function storedDocumentOf(
  data: Pick<DeviceDataFields, 'deviceShowCache' | 'showResponsesByDevice'>,
  deviceId: string | null,
  selectedShowFilename: string,
): ShowResponse | null {
  if (!deviceId) return null;
  const file = showFileName(selectedShowFilename);
  const stored = data.deviceShowCache[deviceId]?.[file];
  if (stored) return stored;
  return file === 'show.json' ? (data.showResponsesByDevice[deviceId] ?? null) : null;
}

export interface StoredSource {
  deviceId: string | null;
  file: string;
  stored: ShowResponse | null;
}

/**
 * Why a change of the open device, the selected file or the stored document
 * replaces the working copy: another device or file is the user's own choice
 * (asked through the discard question); a new stored document is a filing,
 * which never discards unsaved edits.
 */
export function workingCopyCause(previous: StoredSource | null, next: StoredSource): ReplaceCause | null {
  if (!previous || previous.deviceId !== next.deviceId || showFileName(previous.file) !== showFileName(next.file)) return 'asked';
  return previous.stored === next.stored ? null : 'filed';
}

/** The selected show id after a change of the working copy: kept while the document has it, else the first show's. */
export function nextSelectedShowId(
  document: ShowResponse | null,
  selected: string | number | null,
): string | number | null {
  const shows = Array.isArray(document?.shows) ? document.shows : [];
  if (selected !== null && shows.some((show) => String(show?.id) === String(selected))) return selected;
  const first = shows[0];
  return first && (typeof first.id === 'string' || typeof first.id === 'number') ? first.id : null;
}

const TRIGGER_FILE = /^trigger-?(\d+)\.json$/i;

/** The trigger as its tab names it: the stored show's name, else "Trigger <n>" of its file, else the file name. */
export function triggerLabel(file: string, stored: ShowResponse | null): string {
  const first = Array.isArray(stored?.shows) ? stored.shows[0] : undefined;
  if (typeof first?.name === 'string' && first.name !== '') return first.name;
  const name = showFileName(file);
  const match = TRIGGER_FILE.exec(name);
  return match ? `Trigger ${Number(match[1])}` : name;
}

// The editor's working copy follows the open device's stored document. A
// document filed in the background (the reply watcher, a loader, a re-read)
// while the user has unsaved edits does not replace them: the edits stay and
// the device's version waits behind a notice until the user loads it.

import { documentText, hasUnsavedChanges, showFileName, type ShowResponse } from '../../model';
import type { DeviceDataFields } from '../../stores/deviceDataStore';

/** The open device's stored document for the selected file, else its show.json document, else none. */
export function storedDocumentOf(
  data: Pick<DeviceDataFields, 'deviceShowCache' | 'showResponsesByDevice'>,
  deviceId: string | null,
  selectedShowFilename: string,
): ShowResponse | null {
  if (!deviceId) return null;
  return data.deviceShowCache[deviceId]?.[showFileName(selectedShowFilename)] ?? data.showResponsesByDevice[deviceId] ?? null;
}

export interface StoredSource {
  deviceId: string | null;
  file: string;
  stored: ShowResponse | null;
}

export type WorkingCopyStep =
  /** Take the stored document (or clear everything when there is none). */
  | { kind: 'replace' }
  /** Keep the edits; the stored document is the device's version on offer (null: none to offer). */
  | { kind: 'keep'; offered: ShowResponse | null }
  | { kind: 'none' };

/**
 * What a change of the open device, the selected file or the stored document
 * does to the working copy. Another device or file is the user's own choice
 * and always replaces it; a new stored document replaces it unless that would
 * discard unsaved edits. A stored document equal to the edits (the commit of
 * a save) replaces it, so the pill then reads "Saved".
 */
export function workingCopyStep(
  previous: StoredSource | null,
  next: StoredSource,
  working: ShowResponse | null,
  baseline: string | null,
): WorkingCopyStep {
  if (!previous || previous.deviceId !== next.deviceId || showFileName(previous.file) !== showFileName(next.file)) {
    return { kind: 'replace' };
  }
  if (previous.stored === next.stored) return { kind: 'none' };
  if (!hasUnsavedChanges(working, baseline)) return { kind: 'replace' };
  if (next.stored && working && documentText(next.stored) === documentText(working)) return { kind: 'replace' };
  return { kind: 'keep', offered: next.stored };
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

// Show files on this computer (encrypted by the native side), clearing every
// event of the editor's document, and asking for a library name.

import { openShowFileFromDisk, saveShowContainerToDisk } from '../bridge/commands';
import { errorText } from '../bridge/errors';
import { cloneShowResponse, localShowFileName, normalizeShowResponse, type ShowResponse } from '../model';
import { isRecord, withoutJsonSuffix } from '../model/json';
import { setStatus, type ShowFileContext } from './context';
import { replaceWorkingCopy } from '../stores/workingCopy';

export const INVALID_SHOW_FILE = "Invalid show file: missing or empty 'shows' array.";

export async function handleOpenLocalFile(ctx: ShowFileContext): Promise<void> {
  let picked;
  try {
    picked = await openShowFileFromDisk();
  } catch (error) {
    setStatus(`Failed to open show file: ${errorText(error)}`);
    return;
  }
  if (!picked) return;
  let value: unknown;
  try {
    value = JSON.parse(picked.json);
  } catch {
    setStatus(`Failed to parse ${picked.name} as a show file.`);
    return;
  }
  if (!isRecord(value) || !Array.isArray(value.shows) || value.shows.length === 0) {
    setStatus(INVALID_SHOW_FILE);
    return;
  }
  // The device, the selected file and the caches stay: a save now writes this show to the file being edited.
  const document = value as ShowResponse;
  const first: unknown = document.shows[0];
  const editor = ctx.editor();
  // The user chose the file, through the discard question; it is unsaved until sent.
  replaceWorkingCopy(editor, document, 'opened');
  editor.setSelectedShowId(isRecord(first) && (typeof first.id === 'string' || typeof first.id === 'number') ? first.id : null);
  setStatus(`Loaded show from local file: ${picked.name}`);
}

export async function handleSaveToLocalFile(ctx: ShowFileContext): Promise<void> {
  const { timelineEditorResponse: document, selectedShowFilename } = ctx.editor();
  if (!document) return;
  try {
    const saved = await saveShowContainerToDisk(localShowFileName(selectedShowFilename), JSON.stringify(normalizeShowResponse(document)));
    setStatus(saved ? `Saved show to: ${saved}` : 'Save cancelled.');
  } catch (error) {
    setStatus(`Failed to save file: ${errorText(error)}`);
  }
}

/** How many events Clear Triggers would take out of the document. */
export function clearableEventCount(document: ShowResponse | null | undefined): number {
  let count = 0;
  const length = (list: unknown) => (Array.isArray(list) ? list.length : 0);
  for (const show of document?.shows ?? []) {
    for (const output of show.outputs ?? []) count += length(output.activationSequences);
    const sounds = show.sounds;
    if (isRecord(sounds?.ambient)) count += length(sounds.ambient.sequences);
    if (isRecord(sounds?.trigger)) count += length(sounds.trigger.sequences) + length(sounds.trigger.activationSequences);
  }
  return count;
}

export const clearTriggersQuestion = (count: number) =>
  `Clear ${count === 1 ? 'the 1 event' : `all ${count} events`} of this trigger?`;
export const CLEAR_TRIGGERS_NOTE =
  'Every lane of the trigger is emptied. This cannot be undone here: ↺ Refresh → Discard brings back the device’s copy, and drops your other edits too.';

/** Every output, ambient and trigger-sound event goes; DMX and the motor track stay. The baseline is kept, so it shows as unsaved. */
export function handleClearTriggers(ctx: ShowFileContext): void {
  const editor = ctx.editor();
  const document = editor.timelineEditorResponse;
  if (!document) return;
  const copy = cloneShowResponse(document);
  for (const show of copy.shows) {
    for (const output of show.outputs ?? []) output.activationSequences = [];
    const sounds = show.sounds;
    if (isRecord(sounds?.ambient)) sounds.ambient.sequences = [];
    if (isRecord(sounds?.trigger)) {
      sounds.trigger.sequences = [];
      sounds.trigger.activationSequences = [];
    }
  }
  editor.setTimelineEditorResponse(copy);
  editor.setSelectedTimelineClipId(null);
  editor.setTimelineClipEditor(null);
  setStatus('Cleared all trigger sequences.');
}

export function handleSaveToDeviceLibrary(ctx: ShowFileContext): void {
  const editor = ctx.editor();
  if (!editor.timelineDeviceId || !editor.timelineEditorResponse) return;
  editor.setSaveFilenamePrompt({ target: 'library', basename: withoutJsonSuffix(editor.selectedShowFilename) });
}

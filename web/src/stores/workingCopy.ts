// The one place that replaces the Show Editor's working copy. Every caller
// says why: a replacement the user asked for has been through the discard
// question already (or had nothing to lose); one the user did not ask for (a
// filing, a reload after a reconnect, a route switch, a load's end) never
// discards unsaved edits: they stay, and a device version that differs from
// what the edits started from waits behind a notice.

import { create } from 'zustand';
import { cloneShowResponse, documentText, hasUnsavedChanges, isNotRead, type ShowResponse } from '../model';
import type { ShowEditorValue } from './ShowEditorProvider';

interface KeptVersion {
  /** The device's document filed while unsaved edits were kept; null when none waits. */
  offered: ShowResponse | null;
  setOffered(offered: ShowResponse | null): void;
}

export const useKeptDeviceVersion = create<KeptVersion>()((set) => ({
  offered: null,
  setOffered: (offered) => set({ offered }),
}));

export type WorkingCopyEditor = Pick<
  ShowEditorValue,
  | 'timelineEditorResponse'
  | 'timelineEditorBaseline'
  | 'setTimelineEditorResponse'
  | 'setTimelineEditorBaseline'
  | 'setSelectedTimelineClipId'
  | 'setTimelineClipEditor'
  | 'setTimelineClipEditorError'
  | 'setTimelineContextMenu'
>;

export type ReplaceCause =
  /** The user asked for it (another device, file or tab, ↺ Refresh, a local or library file, the notice's load). */
  | 'asked'
  /** The device's document came in without the user asking. */
  | 'filed'
  /**
   * The user opened a copy (a library or local file) into the file being
   * edited: asked for, but the device does not have it until it is sent, so
   * the baseline stays the device's and the copy reads unsaved.
   */
  | 'opened';

/**
 * Replaces the working copy with a deep copy of the document (or clears it),
 * with nothing selected or open; answers "kept" when unsaved edits stayed.
 */
export function replaceWorkingCopy(editor: WorkingCopyEditor, document: ShowResponse | null, cause: ReplaceCause): 'replaced' | 'kept' {
  if (cause === 'filed') {
    const working = editor.timelineEditorResponse;
    const baseline = editor.timelineEditorBaseline;
    // A document equal to the edits (the commit of a save) is taken: the pill then reads "Saved".
    const same = document !== null && working !== null && documentText(document) === documentText(working);
    if (hasUnsavedChanges(working, baseline) && !same) {
      // The device's copy as the edits started from it is nothing new to offer,
      // and a stand-in for a file that could not be read is no device copy.
      const offered = document && !isNotRead(document) && documentText(document) !== baseline ? document : null;
      useKeptDeviceVersion.getState().setOffered(offered);
      return 'kept';
    }
  }
  if (document) {
    const copy = cloneShowResponse(document);
    editor.setTimelineEditorResponse(copy);
    // With no device copy known, an empty baseline: nothing the device has matches the copy.
    if (cause === 'opened') editor.setTimelineEditorBaseline(editor.timelineEditorBaseline ?? '');
    else editor.setTimelineEditorBaseline(documentText(copy));
  } else {
    editor.setTimelineEditorResponse(null);
    editor.setTimelineEditorBaseline(null);
  }
  editor.setSelectedTimelineClipId(null);
  editor.setTimelineClipEditor(null);
  editor.setTimelineClipEditorError(null);
  editor.setTimelineContextMenu(null);
  useKeptDeviceVersion.getState().setOffered(null);
  return 'replaced';
}

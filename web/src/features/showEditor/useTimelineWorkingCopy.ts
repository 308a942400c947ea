import { useCallback, useEffect, useRef } from 'react';
import { create } from 'zustand';
import { cloneShowResponse, documentText, hasUnsavedChanges, type ShowResponse } from '../../model';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { useDiscardGuard } from '../../stores/discardGuard';
import { useShowEditor, type ShowEditorValue } from '../../stores/ShowEditorProvider';
import { nextSelectedShowId, storedDocumentOf, triggerLabel, workingCopyStep, type StoredSource } from './workingCopy';

interface KeptVersion {
  /** The device's document filed while unsaved edits were kept; null when none waits. */
  offered: ShowResponse | null;
  setOffered(offered: ShowResponse | null): void;
}

export const useKeptDeviceVersion = create<KeptVersion>()((set) => ({
  offered: null,
  setOffered: (offered) => set({ offered }),
}));

type Editor = Pick<
  ShowEditorValue,
  | 'setTimelineEditorResponse'
  | 'setTimelineEditorBaseline'
  | 'setSelectedTimelineClipId'
  | 'setTimelineClipEditor'
  | 'setTimelineClipEditorError'
  | 'setTimelineContextMenu'
>;

/** The working copy becomes a deep copy of the document (or is cleared), with nothing selected or open. */
export function loadWorkingCopy(editor: Editor, document: ShowResponse | null): void {
  if (document) {
    const copy = cloneShowResponse(document);
    editor.setTimelineEditorResponse(copy);
    editor.setTimelineEditorBaseline(documentText(copy));
  } else {
    editor.setTimelineEditorResponse(null);
    editor.setTimelineEditorBaseline(null);
  }
  editor.setSelectedTimelineClipId(null);
  editor.setTimelineClipEditor(null);
  editor.setTimelineClipEditorError(null);
  editor.setTimelineContextMenu(null);
  useKeptDeviceVersion.getState().setOffered(null);
}

/** Replaces the working copy with the device's stored document now, unsaved edits or not (Refresh, Retry, the notice). */
export function useLoadDeviceVersion(): () => void {
  const editor = useShowEditor();
  const latest = useRef(editor);
  latest.current = editor;
  return useCallback(() => {
    const { timelineDeviceId, selectedShowFilename } = latest.current;
    loadWorkingCopy(latest.current, storedDocumentOf(useDeviceDataStore.getState(), timelineDeviceId, selectedShowFilename));
  }, []);
}

/** Keeps the working copy in step with the open device's stored document; mounted once, by the frame. */
export function useTimelineWorkingCopy(): void {
  const editor = useShowEditor();
  const { timelineDeviceId, selectedShowFilename, timelineEditorResponse, timelineEditorBaseline, selectedShowId, setSelectedShowId } =
    editor;
  const stored = useDeviceDataStore((s) => storedDocumentOf(s, timelineDeviceId, selectedShowFilename));
  const offered = useKeptDeviceVersion((s) => s.offered);
  const previous = useRef<StoredSource | null>(null);
  const latest = useRef(editor);
  latest.current = editor;

  useEffect(() => {
    const next: StoredSource = { deviceId: timelineDeviceId, file: selectedShowFilename, stored };
    const { timelineEditorResponse: working, timelineEditorBaseline: baseline } = latest.current;
    const step = workingCopyStep(previous.current, next, working, baseline);
    previous.current = next;
    if (step.kind === 'replace') loadWorkingCopy(latest.current, stored);
    else if (step.kind === 'keep') useKeptDeviceVersion.getState().setOffered(step.offered);
  }, [timelineDeviceId, selectedShowFilename, stored]);

  // An offer lapses once the edits match it, and is taken once no edits are left to lose.
  useEffect(() => {
    if (!offered) return;
    if (timelineEditorResponse && documentText(timelineEditorResponse) === documentText(offered)) {
      useKeptDeviceVersion.getState().setOffered(null);
    } else if (!hasUnsavedChanges(timelineEditorResponse, timelineEditorBaseline)) {
      const { timelineDeviceId: deviceId, selectedShowFilename: file } = latest.current;
      loadWorkingCopy(latest.current, storedDocumentOf(useDeviceDataStore.getState(), deviceId, file));
    }
  }, [offered, timelineEditorResponse, timelineEditorBaseline]);

  // What a user action that replaces the working copy would discard.
  const unsaved = hasUnsavedChanges(timelineEditorResponse, timelineEditorBaseline);
  useEffect(() => {
    useDiscardGuard.getState().setUnsavedTrigger(unsaved ? triggerLabel(selectedShowFilename, stored) : null);
  }, [unsaved, selectedShowFilename, stored]);
  useEffect(() => () => useDiscardGuard.getState().setUnsavedTrigger(null), []);

  useEffect(() => {
    const next = nextSelectedShowId(timelineEditorResponse, selectedShowId);
    if (next !== selectedShowId) setSelectedShowId(next);
  }, [timelineEditorResponse, selectedShowId, setSelectedShowId]);
}

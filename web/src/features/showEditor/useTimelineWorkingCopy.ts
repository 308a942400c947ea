import { useCallback, useEffect, useRef } from 'react';
import { documentText, hasUnsavedChanges, type ShowResponse } from '../../model';
import { followedTo } from '../../routes/deviceMigration';
import { shownDeviceDataNow, useShownDeviceData } from '../../stores/frozenFiles';
import { useDiscardGuard } from '../../stores/discardGuard';
import { useShowEditor } from '../../stores/ShowEditorProvider';
import { replaceWorkingCopy, useKeptDeviceVersion, type WorkingCopyEditor } from '../../stores/workingCopy';
import { nextSelectedShowId, storedDocumentOf, triggerLabel, workingCopyCause, type StoredSource } from './workingCopy';

export { useKeptDeviceVersion };

type Editor = WorkingCopyEditor;

/** The working copy becomes a deep copy of the document (or is cleared): a replacement the user asked for. */
export function loadWorkingCopy(editor: Editor, document: ShowResponse | null): void {
  replaceWorkingCopy(editor, document, 'asked');
}

/** Replaces the working copy with the device's stored document now, unsaved edits or not (Refresh, Retry, the notice). */
export function useLoadDeviceVersion(): () => void {
  const editor = useShowEditor();
  const latest = useRef(editor);
  latest.current = editor;
  return useCallback(() => {
    const { timelineDeviceId, selectedShowFilename } = latest.current;
    loadWorkingCopy(latest.current, storedDocumentOf(shownDeviceDataNow(), timelineDeviceId, selectedShowFilename));
  }, []);
}

/** Keeps the working copy in step with the open device's stored document; mounted once, by the frame. */
export function useTimelineWorkingCopy(): void {
  const editor = useShowEditor();
  const { timelineDeviceId, selectedShowFilename, timelineEditorResponse, timelineEditorBaseline, selectedShowId, setSelectedShowId } =
    editor;
  // A reload's frozen copy stands for the device's files until the fresh ones take over as one filing.
  const stored = useShownDeviceData((s) => storedDocumentOf(s, timelineDeviceId, selectedShowFilename));
  const offered = useKeptDeviceVersion((s) => s.offered);
  const previous = useRef<StoredSource | null>(null);
  const latest = useRef(editor);
  latest.current = editor;

  useEffect(() => {
    const next: StoredSource = { deviceId: timelineDeviceId, file: selectedShowFilename, stored };
    // A device that reappeared under a new id is the same device to its edits.
    const before = previous.current;
    const followed = before && before.deviceId !== next.deviceId && followedTo(before.deviceId) === next.deviceId;
    const cause = workingCopyCause(followed ? { ...before, deviceId: next.deviceId } : before, next);
    previous.current = next;
    if (cause) replaceWorkingCopy(latest.current, stored, cause);
  }, [timelineDeviceId, selectedShowFilename, stored]);

  // An offer lapses once the edits match it, and is taken once no edits are left to lose.
  useEffect(() => {
    if (!offered) return;
    if (timelineEditorResponse && documentText(timelineEditorResponse) === documentText(offered)) {
      useKeptDeviceVersion.getState().setOffered(null);
    } else if (!hasUnsavedChanges(timelineEditorResponse, timelineEditorBaseline)) {
      const { timelineDeviceId: deviceId, selectedShowFilename: file } = latest.current;
      replaceWorkingCopy(latest.current, storedDocumentOf(shownDeviceDataNow(), deviceId, file), 'filed');
    }
  }, [offered, timelineEditorResponse, timelineEditorBaseline]);

  // What a user action that replaces the working copy would discard.
  const unsaved = hasUnsavedChanges(timelineEditorResponse, timelineEditorBaseline);
  useEffect(() => {
    useDiscardGuard.getState().setUnsavedTrigger(unsaved ? triggerLabel(selectedShowFilename, stored) : null);
  }, [unsaved, selectedShowFilename, stored]);
  useEffect(() => () => useDiscardGuard.getState().forget(), []);

  useEffect(() => {
    const next = nextSelectedShowId(timelineEditorResponse, selectedShowId);
    if (next !== selectedShowId) setSelectedShowId(next);
  }, [timelineEditorResponse, selectedShowId, setSelectedShowId]);
}

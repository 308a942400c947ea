import { useEffect, useRef } from 'react';
import { laneEvents, listOf, type ShowOutput } from '../../model';
import { useShowEditor } from '../../stores/ShowEditorProvider';
import type { ClipEditorRecord, ContextMenuRecord, OutputNameEditorRecord } from './editing';
import { useTimelineModel } from './useTimelineModel';

/** The selection and the editors let go of what no longer exists, and close when the show or device changes. */
export function useTimelineLifecycle(): void {
  const editor = useShowEditor();
  const { selectedTimelineShow, timelineLanes } = useTimelineModel();
  const { selectedShowId, timelineDeviceId, selectedTimelineClipId, setSelectedTimelineClipId } = editor;
  const latest = useRef(editor);
  latest.current = editor;

  useEffect(() => {
    if (selectedTimelineClipId === null) return;
    const exists = timelineLanes.some((lane) => lane.clips.some((clip) => clip.id === selectedTimelineClipId));
    if (!exists) setSelectedTimelineClipId(null);
  }, [timelineLanes, selectedTimelineClipId, setSelectedTimelineClipId]);

  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    const e = latest.current;
    e.setTimelineClipEditor(null);
    e.setTimelineClipEditorError(null);
    e.setTimelineOutputNameEditor(null);
    e.setTimelineOutputNameEditorError(null);
    e.setTimelineContextMenu(null);
  }, [selectedShowId, timelineDeviceId]);

  useEffect(() => {
    const e = latest.current;
    const show = selectedTimelineShow;
    const exists = (source: ClipEditorRecord['source'] | undefined) =>
      Boolean(show && source && laneEvents(show, source)?.some((event) => event.id === source.sequenceId));
    const clipEditor = e.timelineClipEditor as ClipEditorRecord | null;
    if (clipEditor && !exists(clipEditor.source)) {
      e.setTimelineClipEditor(null);
      e.setTimelineClipEditorError(null);
    }
    const menu = e.timelineContextMenu as ContextMenuRecord | null;
    if (menu && !exists(menu.source)) e.setTimelineContextMenu(null);
    const nameEditor = e.timelineOutputNameEditor as OutputNameEditorRecord | null;
    const outputs = listOf<ShowOutput>(show?.outputs);
    if (nameEditor && !outputs.some((output) => String(output?.outputId) === String(nameEditor.outputId))) {
      e.setTimelineOutputNameEditor(null);
      e.setTimelineOutputNameEditorError(null);
    }
  }, [selectedTimelineShow]);
}

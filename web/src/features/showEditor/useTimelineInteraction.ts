import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent, type PointerEvent as ReactPointerEvent } from 'react';
import { applyClipDrag, newSequenceId, type ClipDrag, type ClipDragMode, type TimelineInteraction, type TimelineShow } from '../../model';
import { useAppStore } from '../../stores/appStore';
import { useShowEditor } from '../../stores/ShowEditorProvider';
import { addEventAt, clipEditorFor, contextMenuPosition, dragDelta, trackTime, type ContextMenuRecord } from './editing';
import type { TimelineClip, TimelineLane } from './timelineModel';

export interface TimelineInteractionInput {
  selectedShow: TimelineShow | null;
  lanes: readonly TimelineLane[];
  durationSeconds: number;
  updateSelectedTimelineShow: (change: (show: TimelineShow) => TimelineShow) => void;
}

/** Marks the elements the handlers find their way by. */
export const CLIP_SELECTOR = '[data-timeline-clip]';
export const TRACK_SELECTOR = '[data-timeline-track]';

const insideClip = (target: EventTarget | null) => target instanceof Element && target.closest(CLIP_SELECTOR) !== null;

function trackOf(element: EventTarget | null): Element | null {
  return element instanceof Element ? element.closest(TRACK_SELECTOR) : null;
}

/**
 * Adding by double-click, moving and resizing by dragging, the context menu and
 * opening the event editor. The handlers keep their identity, so lanes drawn
 * with them re-render only when their own clips change.
 */
export function useTimelineInteraction({ selectedShow, lanes, durationSeconds, updateSelectedTimelineShow }: TimelineInteractionInput) {
  const editor = useShowEditor();
  const {
    timelineDeviceId,
    selectedShowId,
    setTimelineEditorResponse,
    setSelectedTimelineClipId,
    setTimelineClipEditor,
    setTimelineClipEditorError,
    setTimelineContextMenu,
    setTimelineOutputNameEditor,
    setTimelineOutputNameEditorError,
  } = editor;
  const [timelineInteraction, setTimelineInteraction] = useState<TimelineInteraction>(null);
  const latest = useRef({ selectedShow, lanes, durationSeconds, updateSelectedTimelineShow });
  latest.current = { selectedShow, lanes, durationSeconds, updateSelectedTimelineShow };
  const drag = useRef<ClipDrag | null>(null);

  const endDrag = useCallback(() => {
    drag.current = null;
    setTimelineInteraction(null);
  }, []);

  // A drag belongs to the show and the device it began on.
  useEffect(() => endDrag, [selectedShowId, timelineDeviceId, endDrag]);

  useEffect(() => {
    const onMove = (event: PointerEvent) => {
      const current = drag.current;
      if (!current || event.pointerId !== current.pointerId) return;
      const delta = dragDelta(event.clientX, current.originClientX, current.trackWidth, current.timelineDurationSeconds);
      setTimelineEditorResponse((document) => (document ? applyClipDrag(document, current, delta) : document));
    };
    const onEnd = (event: PointerEvent) => {
      if (drag.current && event.pointerId === drag.current.pointerId) endDrag();
    };
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onEnd);
    window.addEventListener('pointercancel', onEnd);
    return () => {
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerup', onEnd);
      window.removeEventListener('pointercancel', onEnd);
    };
  }, [setTimelineEditorResponse, endDrag]);

  const closeMenus = useCallback(() => {
    setTimelineContextMenu(null);
    setTimelineClipEditor(null);
    setTimelineClipEditorError(null);
  }, [setTimelineContextMenu, setTimelineClipEditor, setTimelineClipEditorError]);

  const openTimelineClipEditor = useCallback(
    (clip: TimelineClip, lane: Pick<TimelineLane, 'label'>) => {
      setSelectedTimelineClipId(clip.id);
      setTimelineContextMenu(null);
      setTimelineOutputNameEditor(null);
      setTimelineOutputNameEditorError(null);
      setTimelineClipEditorError(null);
      setTimelineClipEditor(clipEditorFor(latest.current.selectedShow, clip, lane));
    },
    [setSelectedTimelineClipId, setTimelineContextMenu, setTimelineOutputNameEditor, setTimelineOutputNameEditorError, setTimelineClipEditor, setTimelineClipEditorError],
  );

  const handleTimelineTrackDoubleClick = useCallback(
    (event: ReactMouseEvent<HTMLElement>, lane: TimelineLane) => {
      const { selectedShow: show, durationSeconds: length } = latest.current;
      if (!show || insideClip(event.target)) return;
      const track = trackOf(event.currentTarget) ?? event.currentTarget;
      const rect = track.getBoundingClientRect();
      const start = trackTime(event.clientX, rect.left, rect.width, length);
      const id = newSequenceId();
      const outcome = addEventAt(show, lane, start, () => id);
      if ('refused' in outcome) {
        useAppStore.getState().setScanMessage(outcome.refused);
        return;
      }
      if ('ignored' in outcome) return;
      // Added to the latest copy, where the lane still refuses an overlap.
      latest.current.updateSelectedTimelineShow((current) => {
        const again = addEventAt(current, lane, start, () => id);
        return 'show' in again ? again.show : current;
      });
      setSelectedTimelineClipId(outcome.clipId);
      closeMenus();
    },
    [setSelectedTimelineClipId, closeMenus],
  );

  const handleTimelineClipDoubleClick = useCallback(
    (event: ReactMouseEvent<HTMLElement>, clip: TimelineClip, lane: TimelineLane) => {
      event.stopPropagation();
      openTimelineClipEditor(clip, lane);
    },
    [openTimelineClipEditor],
  );

  const handleTimelineClipContextMenu = useCallback(
    (event: ReactMouseEvent<HTMLElement>, clip: TimelineClip) => {
      event.preventDefault();
      event.stopPropagation();
      setSelectedTimelineClipId(clip.id);
      setTimelineClipEditor(null);
      setTimelineClipEditorError(null);
      setTimelineOutputNameEditor(null);
      setTimelineOutputNameEditorError(null);
      const at = contextMenuPosition(event.clientX, event.clientY, window.innerWidth, window.innerHeight);
      const menu: ContextMenuRecord = { source: clip.source, ...at };
      setTimelineContextMenu(menu);
    },
    [setSelectedTimelineClipId, setTimelineClipEditor, setTimelineClipEditorError, setTimelineOutputNameEditor, setTimelineOutputNameEditorError, setTimelineContextMenu],
  );

  const handleTimelinePointerDown = useCallback(
    (event: ReactPointerEvent<HTMLElement>, clip: TimelineClip, mode: ClipDragMode) => {
      const show = latest.current.selectedShow;
      if (event.button !== 0 || !show) return;
      // A handle's press is not also the body's.
      event.stopPropagation();
      const track = trackOf(event.currentTarget);
      setSelectedTimelineClipId(clip.id);
      drag.current = {
        pointerId: event.pointerId,
        clipId: clip.id,
        showId: show.id,
        mode,
        source: clip.source,
        originClientX: event.clientX,
        trackWidth: track ? track.getBoundingClientRect().width : 0,
        timelineDurationSeconds: latest.current.durationSeconds,
        initialStart: clip.start,
        initialDuration: clip.duration,
      };
      setTimelineInteraction({ clipId: clip.id, mode });
    },
    [setSelectedTimelineClipId],
  );

  return useMemo(
    () => ({
      timelineInteraction,
      openTimelineClipEditor,
      handleTimelineTrackDoubleClick,
      handleTimelineClipDoubleClick,
      handleTimelineClipContextMenu,
      handleTimelinePointerDown,
    }),
    [timelineInteraction, openTimelineClipEditor, handleTimelineTrackDoubleClick, handleTimelineClipDoubleClick, handleTimelineClipContextMenu, handleTimelinePointerDown],
  );
}

export type TimelineInteractionController = ReturnType<typeof useTimelineInteraction>;

import { useMemo } from 'react';
import { useTimelineInteraction } from './useTimelineInteraction';
import { useTimelineModel } from './useTimelineModel';

/**
 * The timeline-editing keys the workspace adds to the Show Editor's inputs:
 * the unsaved-changes flag, the drag in progress and the track handlers. The
 * workspace holds the one interaction controller, so a drag outlives redraws
 * of the tab.
 */
export function useShowEditorTimelineProps() {
  const model = useTimelineModel();
  const interaction = useTimelineInteraction({
    selectedShow: model.selectedTimelineShow,
    lanes: model.timelineLanes,
    durationSeconds: model.timelineDurationSeconds,
    updateSelectedTimelineShow: model.updateSelectedTimelineShow,
  });
  const unsaved = model.timelineHasUnsavedChanges;
  return useMemo(
    () => ({
      timelineHasUnsavedChanges: unsaved,
      timelineInteraction: interaction.timelineInteraction,
      handleTimelineTrackDoubleClick: interaction.handleTimelineTrackDoubleClick,
      handleTimelineClipContextMenu: interaction.handleTimelineClipContextMenu,
      handleTimelineClipDoubleClick: interaction.handleTimelineClipDoubleClick,
      handleTimelinePointerDown: interaction.handleTimelinePointerDown,
    }),
    [unsaved, interaction],
  );
}

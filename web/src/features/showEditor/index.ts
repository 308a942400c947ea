export { ShowEditorTab } from './ShowEditorTab';
export { TimelineEditorHost } from './TimelineDialogs';
export { useTimelineModel, useSelectedShowUpdater, type TimelineModel } from './useTimelineModel';
export { useTimelineInteraction, type TimelineInteractionController } from './useTimelineInteraction';
export { useShowActions } from './useShowActions';
export type { ShowEditorProps, TriggerTab } from './types';
export type { TimelineClip, TimelineLane } from './timelineModel';
export { useShowEditorTimelineProps } from './useShowEditorTimelineProps';

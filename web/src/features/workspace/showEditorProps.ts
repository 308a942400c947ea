// What the workspace hands the Show Editor, unchanged. The keys the workspace
// and the show files give exist now; the timeline editing and show audio keys
// are filled by those screens once they exist, and stay absent until then.

import type { BleCommandDescriptor } from '../../bridge/types';
import type { ShowAudioControls, ShowEditorReload, useShowEditorTimelineProps } from '../showEditor';
import type { JsonObject, TriggerPolicy } from '../../model';
import type { useShowFileActions } from '../../showfiles/useShowFiles';
import type { BootstrapProgress } from './loading/types';
import type { TriggerTab } from './triggerTabs';

type ShowFileActions = ReturnType<typeof useShowFileActions>;
type TimelineProps = ReturnType<typeof useShowEditorTimelineProps>;

export interface ShowEditorProps {
  triggerTabs: TriggerTab[];
  activeTab: TriggerTab | null;
  /** The active trigger file's policy, as the editor holds it. */
  activeRouteEntry: TriggerPolicy | null;
  activeTabOutputsLabel: string;
  bootstrapProgress: BootstrapProgress | null;
  /** Set by the workspace while a reload runs over the files shown. */
  reload?: ShowEditorReload | null;
  handleRefreshDeviceFiles(): void;
  deviceTimezone: string;
  /** The open device's controller.json as read, or null. */
  activeControllerPayload: JsonObject | null;
  sendingCommandDeviceId: string | null;
  runTriggerCommand: BleCommandDescriptor;
  stopAllCommand: BleCommandDescriptor;
  handleTriggerOptionChange: ShowFileActions['handleTriggerOptionChange'];
  handleSendCommand: ShowFileActions['handleSendCommand'];
  executeSaveTriggerToDevice: ShowFileActions['executeSaveTriggerToDevice'];
  handleToggleShowEnabled: ShowFileActions['handleToggleShowEnabled'];
  handleOpenLocalFile: ShowFileActions['handleOpenLocalFile'];
  handleClearTriggers: ShowFileActions['handleClearTriggers'];
  handleSaveToLocalFile: ShowFileActions['handleSaveToLocalFile'];
  handleSaveToDeviceLibrary: ShowFileActions['handleSaveToDeviceLibrary'];
  /** Switches the workspace to its About tab. */
  onOpenAbout(): void;

  // The Show Editor's view model and editing.
  timelineHasUnsavedChanges: TimelineProps['timelineHasUnsavedChanges'];
  timelineInteraction: TimelineProps['timelineInteraction'];
  handleTimelineTrackDoubleClick: TimelineProps['handleTimelineTrackDoubleClick'];
  handleTimelineClipContextMenu: TimelineProps['handleTimelineClipContextMenu'];
  handleTimelineClipDoubleClick: TimelineProps['handleTimelineClipDoubleClick'];
  handleTimelinePointerDown: TimelineProps['handleTimelinePointerDown'];
  /** Opens the device library dialog. */
  onOpenTriggerLibrary: () => void;

  // The show audio controls.
  openTriggerDialog: () => void;
  ambientControls?: ShowAudioControls;
}

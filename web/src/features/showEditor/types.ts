import type { BleCommandDescriptor } from '../../bridge/types';
import type { JobOptions } from '../../routes/channel';
import type { TimelineInteraction, TriggerPolicy } from '../../model';
import type { TriggerTab } from './transport';
import type { TimelineInteractionController } from './useTimelineInteraction';
import type { ShowAudioControls } from './audio/useShowAudioControls';

export type { TriggerTab };

/** The audio controls of the show's sounds. */
export type AmbientControls = ShowAudioControls;

/**
 * A reload of the files the editor shows, running over them: the editor keeps
 * showing them, greyed and not editable, with the reload's progress.
 */
export interface ShowEditorReload {
  /** The load's step now; null while it waits for the link, or once it failed. */
  step: { label: string; loaded: number; total: number } | null;
  /** It could not go on (failed, stalled, lost its link): the editor is usable over the copy shown. */
  failed: boolean;
  /** Why, when it failed. */
  cause: string | null;
  /** Reads the files again, keeping the file, the tab and the edits. */
  retry(): void;
}

/** What the device workspace hands the Show Editor. */
export interface ShowEditorProps {
  /** Set while the files shown are read again. */
  reload?: ShowEditorReload | null;
  triggerTabs: TriggerTab[];
  activeTab: TriggerTab | null;
  activeRouteEntry?: TriggerPolicy | null;
  activeTabOutputsLabel: string;
  bootstrapProgress?: unknown;
  handleRefreshDeviceFiles(): void;
  deviceTimezone: string;
  /** The device's controller.json as read (text or object), or null. */
  activeControllerPayload: unknown;
  sendingCommandDeviceId: string | null;
  runTriggerCommand: BleCommandDescriptor;
  stopAllCommand: BleCommandDescriptor;
  /** `options`: how the command sits on the device's channel (Play names the show it switches on). */
  handleSendCommand(deviceId: string, command: BleCommandDescriptor, payloadText: string, options?: Partial<JobOptions>): Promise<void> | void;

  timelineHasUnsavedChanges: boolean;
  timelineInteraction: TimelineInteraction;
  handleTimelineTrackDoubleClick: TimelineInteractionController['handleTimelineTrackDoubleClick'];
  handleTimelineClipContextMenu: TimelineInteractionController['handleTimelineClipContextMenu'];
  handleTimelineClipDoubleClick: TimelineInteractionController['handleTimelineClipDoubleClick'];
  handleTimelinePointerDown: TimelineInteractionController['handleTimelinePointerDown'];

  /** The show audio controls. */
  openTriggerDialog(): void;
  ambientControls?: AmbientControls;

  handleTriggerOptionChange?: (fields: Partial<TriggerPolicy>) => void;
  executeSaveTriggerToDevice(fileName: string): Promise<void> | void;
  handleToggleShowEnabled(): Promise<void> | void;
  handleOpenLocalFile(): Promise<void> | void;
  handleSaveToLocalFile(): Promise<void> | void;
  handleClearTriggers(): void;
  handleSaveToDeviceLibrary(): void;
  /** Opens the Device Library dialog. */
  onOpenTriggerLibrary(): void;
  onOpenAbout(): void;
}

import { useCallback, useEffect, useMemo } from 'react';
import { hasMark, useDeviceMarks } from '../../stores/deviceMarks';
import { statusAt, useAppStore } from '../../stores/appStore';
import { commandDescriptor } from '../../stores/constants';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { useShownDeviceData } from '../../stores/frozenFiles';
import { useShowEditor } from '../../stores/ShowEditorProvider';
import type { LoaderMarks } from '../../showfiles/context';
import { useShowEditorTimelineProps, type ShowAudioControls } from '../showEditor';
import { useShowFileActions } from '../../showfiles/useShowFiles';
import type { BootstrapProgress } from './loading/types';
import type { ShowEditorProps } from './showEditorProps';
import { activeTriggerTab, triggerTabsOf, vanishedTriggerText, withKeptTab } from './triggerTabs';
import { DEFAULT_WORKSPACE_TAB } from './tabs';
import { hasUnsavedChanges } from '../../model';

export interface ShowEditorInputs {
  marks: LoaderMarks;
  bootstrapProgress: BootstrapProgress | null;
  handleRefreshDeviceFiles(): void;
  /** The open device's files are being read: a file not among them yet may still come. */
  loadRunning: boolean;
  onOpenAbout(): void;
  ambientControls: ShowAudioControls;
  onOpenTriggerLibrary(): void;
}

/** The Show Editor's inputs for the open device, and the workspace's reboot that shares their context. */
export function useShowEditorProps({
  marks,
  bootstrapProgress,
  handleRefreshDeviceFiles,
  loadRunning,
  onOpenAbout,
  ambientControls,
  onOpenTriggerLibrary,
}: ShowEditorInputs) {
  const { timelineDeviceId: deviceId, activeInputTab, timelineEditorResponse, selectedShowFilename, setSelectedShowFilename, setActiveInputTab } =
    useShowEditor();
  // While a reload reads the files again, the tabs are those of the files as they were shown.
  const showCache = useShownDeviceData((s) => (deviceId ? s.deviceShowCache[deviceId] : undefined));
  const controller = useShownDeviceData((s) => (deviceId ? s.controllerByDevice[deviceId] : undefined));
  const controllerPayload = useShownDeviceData((s) => (deviceId ? s.controllerPayloadByDevice[deviceId] : undefined));
  const deviceTimezone = useDeviceDataStore((s) => s.deviceTimezone);
  // The open device's own raw-command mark: another device's command never blocks this one.
  const sendingOpen = useDeviceMarks((s) => hasMark(s.marks, 'sending', deviceId));
  const sendingSlot = useAppStore((s) => s.sendingCommandDeviceId);
  const sendingCommandDeviceId = sendingOpen ? deviceId : sendingSlot === deviceId ? sendingSlot : null;
  const protocolInfo = useAppStore((s) => s.protocolInfo);

  const { timelineEditorBaseline } = useShowEditor();
  const unsaved = hasUnsavedChanges(timelineEditorResponse, timelineEditorBaseline);
  const deviceTabs = useMemo(() => triggerTabsOf(showCache, controller), [showCache, controller]);
  // While a load runs, a file not read yet is not gone: only its end can tell.
  const triggerTabs = useMemo(
    () => (loadRunning ? deviceTabs : withKeptTab(deviceTabs, selectedShowFilename, timelineEditorResponse, unsaved)),
    [loadRunning, deviceTabs, selectedShowFilename, timelineEditorResponse, unsaved],
  );
  const keptFile = triggerTabs.find((tab) => tab.gone)?.filename ?? null;
  useEffect(() => {
    if (keptFile && deviceId) statusAt({ screen: DEFAULT_WORKSPACE_TAB, deviceId })(vanishedTriggerText(keptFile));
  }, [keptFile, deviceId]);
  const active = useMemo(
    () => activeTriggerTab(triggerTabs, activeInputTab, timelineEditorResponse),
    [triggerTabs, activeInputTab, timelineEditorResponse],
  );
  // A trigger file always stays selected while the device has any. While a
  // load runs its files come in one by one, and a tab not read yet is not gone:
  // the selection (and the edits of that file) holds until the load has ended.
  useEffect(() => {
    if (loadRunning || triggerTabs.length === 0) return;
    const index = triggerTabs.findIndex((tab) => tab.filename === selectedShowFilename);
    if (index < 0) {
      setSelectedShowFilename(triggerTabs[0]!.filename);
      setActiveInputTab(0);
    } else if (triggerTabs[index]!.gone && index !== activeInputTab) {
      // The kept tab's place among the device's tabs: a Send writes the file it shows.
      setActiveInputTab(index);
    }
  }, [loadRunning, triggerTabs, selectedShowFilename, activeInputTab, setSelectedShowFilename, setActiveInputTab]);

  const actions = useShowFileActions({ marks, activeTab: active.activeTab?.filename ?? null });
  const handleReboot = useCallback(() => actions.handleReboot(), [actions]);
  const timeline = useShowEditorTimelineProps();

  const showEditorProps = useMemo<ShowEditorProps>(
    () => ({
      triggerTabs,
      ...active,
      bootstrapProgress,
      handleRefreshDeviceFiles,
      deviceTimezone,
      activeControllerPayload: controllerPayload ?? null,
      sendingCommandDeviceId,
      runTriggerCommand: commandDescriptor(protocolInfo, 'RUN_TRIGGER')!,
      stopAllCommand: commandDescriptor(protocolInfo, 'STOP_ALL')!,
      handleTriggerOptionChange: actions.handleTriggerOptionChange,
      handleSendCommand: actions.handleSendCommand,
      executeSaveTriggerToDevice: actions.executeSaveTriggerToDevice,
      handleToggleShowEnabled: actions.handleToggleShowEnabled,
      handleOpenLocalFile: actions.handleOpenLocalFile,
      handleClearTriggers: actions.handleClearTriggers,
      handleSaveToLocalFile: actions.handleSaveToLocalFile,
      handleSaveToDeviceLibrary: actions.handleSaveToDeviceLibrary,
      onOpenAbout,
      onOpenTriggerLibrary,
      ambientControls,
      openTriggerDialog: ambientControls.openTriggerDialog,
      ...timeline,
    }),
    [
      triggerTabs,
      active,
      bootstrapProgress,
      handleRefreshDeviceFiles,
      deviceTimezone,
      controllerPayload,
      sendingCommandDeviceId,
      protocolInfo,
      actions,
      onOpenAbout,
      onOpenTriggerLibrary,
      ambientControls,
      timeline,
    ],
  );
  return { showEditorProps, handleReboot, actions };
}

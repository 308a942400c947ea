import { useLayoutEffect, useMemo } from 'react';
import type { ShowEditorReload } from '../showEditor';
import { useShowEditor } from '../../stores/ShowEditorProvider';
import { handOverStatus } from '../../stores/appStore';
import { useStatusPlace } from '../../stores/statusPlace';
import { WORKSPACE_LIMITS } from './limits';
import { LoadingScreen } from './LoadingScreen';
import { LeftOnNotice } from '../manualTesting/LeftOnNotice';
import type { DeviceLoading } from './loading/useDeviceLoading';
import type { ShowEditorProps } from './showEditorProps';
import { TAB_PANELS } from './tabPanels';
import { barTabs, shownTab, type WorkspaceTab, type WorkspaceTabInfo } from './tabs';

export interface DeviceWorkspaceProps {
  activeDeviceWorkspaceTab: WorkspaceTab;
  /** Records the tab for the open device. */
  setActiveDeviceWorkspaceTab(tab: WorkspaceTab): void;
  canControlTimelineDevice: boolean;
  workspaceLoading: boolean;
  /** A reload running over the files shown, which the Show Editor keeps in view. */
  reload?: DeviceLoading['reload'];
  /**
   * The loading screen's Retry: the user asked for the load, not for losing
   * edits, so it reads the files again and leaves the file, the tab and any
   * unsaved edits as they are.
   */
  onRetryLoading(): void;
  handleReboot(): void;
  showEditorProps: ShowEditorProps;
  stallMs?: number;
}

function TabButton({ tab, shown, onChoose }: { tab: WorkspaceTabInfo; shown: WorkspaceTab; onChoose(tab: WorkspaceTab): void }) {
  const active = tab.id === shown;
  return (
    <button
      type="button"
      role="tab"
      id={`ws-tab-${tab.id}`}
      aria-selected={active}
      aria-controls="ws-panel"
      className={active ? 'ws-tab active' : 'ws-tab'}
      data-tab={tab.id}
      onClick={() => onChoose(tab.id)}
    >
      {tab.label}
    </button>
  );
}

/** Everything the user does with the open controller: the tab bar, Reboot, and the chosen tab's panel. */
export function DeviceWorkspace({
  activeDeviceWorkspaceTab,
  setActiveDeviceWorkspaceTab,
  canControlTimelineDevice,
  workspaceLoading,
  reload = null,
  onRetryLoading,
  handleReboot,
  showEditorProps,
  stallMs = WORKSPACE_LIMITS.stallMs,
}: DeviceWorkspaceProps) {
  const { timelineDeviceId } = useShowEditor();
  const shown = shownTab(activeDeviceWorkspaceTab, timelineDeviceId);
  // Only the Show Editor shows the files as they were while they are read
  // again; the other tabs show the device as read, so they wait as on a first
  // load — but never for a reload that cannot go on: they are where an output
  // is switched off or a show stopped.
  const loadingScreen = workspaceLoading || (reload !== null && !reload.failed && shown !== 'show-editor');
  const editorReload = useMemo<ShowEditorReload | null>(
    () => (reload ? { step: reload.progress, failed: reload.failed, cause: reload.cause ?? null, retry: onRetryLoading } : null),
    [reload, onRetryLoading],
  );
  const editorProps = useMemo(() => ({ ...showEditorProps, reload: editorReload }), [showEditorProps, editorReload]);
  // Before the panels' own effects run, so what they report is filed under this screen.
  useLayoutEffect(() => {
    const before = useStatusPlace.getState().place;
    const now = { screen: loadingScreen ? 'loading' : shown, deviceId: timelineDeviceId };
    if (before.screen === 'loading' && now.screen !== 'loading' && before.deviceId === now.deviceId) handOverStatus(before, now);
    useStatusPlace.getState().setPlace(now);
  }, [loadingScreen, shown, timelineDeviceId]);
  if (loadingScreen) {
    return (
      <>
        <LoadingScreen progress={showEditorProps.bootstrapProgress} onRetry={onRetryLoading} stallMs={stallMs} />
        {/* No screen of the device shows while it loads: what reads ON is said here, each with its off. */}
        {timelineDeviceId ? <LeftOnNotice deviceId={timelineDeviceId} uncontrolled /> : null}
      </>
    );
  }
  const { left, right } = barTabs(timelineDeviceId);
  return (
    <>
      <div className="ws-tabbar">
        <div className="ws-tabs" role="tablist" aria-label="Workspace">
          {left.map((tab) => (
            <TabButton key={tab.id} tab={tab} shown={shown} onChoose={setActiveDeviceWorkspaceTab} />
          ))}
          <span className="ws-tabs-gap" aria-hidden="true" />
          {right.map((tab) => (
            <TabButton key={tab.id} tab={tab} shown={shown} onChoose={setActiveDeviceWorkspaceTab} />
          ))}
        </div>
        <button
          type="button"
          className="ws-reboot"
          title="Send REBOOT command to device"
          disabled={!canControlTimelineDevice}
          onClick={handleReboot}
        >
          Reboot
        </button>
      </div>
      <div key={`${timelineDeviceId ?? ''}:${shown}`} className="ws-panel" id="ws-panel" role="tabpanel" aria-labelledby={`ws-tab-${shown}`} data-tab={shown}>
        {TAB_PANELS[shown](editorProps)}
      </div>
    </>
  );
}

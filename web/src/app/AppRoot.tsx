import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { DevicesView } from '../features/devices/DevicesView';
import { DocumentationView } from '../features/documentation/DocumentationView';
import { ShowEditorDialogsHost, TimelineEditorHost } from '../features/showEditor';
import type { DeviceWorkspaceProps } from '../features/workspace/DeviceWorkspace';
import { DeviceLoadingProvider } from '../features/workspace/loading/useDeviceLoading';
import { useWorkspaceRoot } from '../features/workspace/useWorkspaceRoot';
import { WorkspaceView } from '../features/workspace/WorkspaceView';
import { AppUpdateDialog } from '../features/updates/AppUpdateDialog';
import { LanStatusListener } from '../faults/LanStatusListener';
import { useRouteScheduler } from '../routes/routeHooks';
import { useDeviceDataStore } from '../stores/deviceDataStore';
import { confirmDiscard } from '../stores/discardGuard';
import { useShowEditor } from '../stores/ShowEditorProvider';
import { useStatusPlace } from '../stores/statusPlace';
import { STORAGE_TIMEZONE, writeText } from '../stores/storage';
import { useHideTooltipOnActivate } from '../components/useHideTooltipOnOpen';
import { CLOSE_REQUESTED_EVENT } from '../bridge/native';
import { useShellEvent } from '../bridge/useShellEvent';
import { BleLifecycle } from './BleLifecycle';
import { onCloseRequested } from './closeGuard';
import { FRAME_LIMITS, type FrameLimits, type View } from './frame';
import { Sidebar } from './Sidebar';

interface ContentProps {
  view: View;
  onOpenDevice(deviceId: string): void;
  workspace: DeviceWorkspaceProps;
}

function Content({ view, onOpenDevice, workspace }: ContentProps) {
  switch (view) {
    case 'timeline':
      return <WorkspaceView {...workspace} />;
    case 'devices':
      return <DevicesView onOpenDevice={onOpenDevice} />;
    case 'documentation':
      return <DocumentationView />;
    default:
      return null;
  }
}

export function AppRoot({ limits = FRAME_LIMITS }: { limits?: FrameLimits }) {
  const [view, setView] = useState<View>('devices');
  useHideTooltipOnActivate();
  // The workspace files its own place, tab by tab.
  useLayoutEffect(() => {
    if (view !== 'timeline') useStatusPlace.getState().setPlace({ screen: view, deviceId: null });
  }, [view]);
  const { setTimelineDeviceId, timelineDeviceId } = useShowEditor();
  const refreshDeviceFilesRef = useRef<((deviceId: string) => void) | null>(null);

  useRouteScheduler();
  useShellEvent<unknown>(CLOSE_REQUESTED_EVENT, onCloseRequested, '[shell]');

  const { loading, workspace, dialogs } = useWorkspaceRoot(view);
  refreshDeviceFilesRef.current = loading.reconnectReloadOf;

  // Written on change only: storing the start value would pin the system zone
  // that was current at the first launch.
  const deviceTimezone = useDeviceDataStore((s) => s.deviceTimezone);
  const startZone = useRef<string | null>(deviceTimezone);
  useEffect(() => {
    if (deviceTimezone === startZone.current) return;
    startZone.current = null;
    writeText(STORAGE_TIMEZONE, deviceTimezone);
  }, [deviceTimezone]);

  // Another controller replaces the working copy; unsaved edits go only once the user agrees.
  const openDevice = (deviceId: string) => {
    const open = () => {
      setTimelineDeviceId(deviceId);
      setView('timeline');
    };
    if (deviceId === timelineDeviceId) open();
    else confirmDiscard(open);
  };

  return (
    <DeviceLoadingProvider value={loading}>
      <div className="app-shell">
        <Sidebar view={view} onSelectView={setView} />
        <main className="app-content">
          <Content view={view} onOpenDevice={openDevice} workspace={workspace} />
        </main>
        <BleLifecycle view={view} refreshDeviceFilesRef={refreshDeviceFilesRef} limits={limits} />
        <TimelineEditorHost />
        <ShowEditorDialogsHost {...dialogs} />
        <LanStatusListener />
        <AppUpdateDialog />
      </div>
    </DeviceLoadingProvider>
  );
}

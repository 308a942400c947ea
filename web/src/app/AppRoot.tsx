import { useCallback, useEffect, useRef, useState } from 'react';
import { DevicesView } from '../features/devices/DevicesView';
import { DocumentationView } from '../features/documentation/DocumentationView';
import type { DeviceWorkspaceProps } from '../features/workspace/DeviceWorkspace';
import { useDeviceLoading } from '../features/workspace/loading/useDeviceLoading';
import { useShowEditorProps } from '../features/workspace/useShowEditorProps';
import { useWorkspaceTabs } from '../features/workspace/useWorkspaceTabs';
import { WorkspaceView } from '../features/workspace/WorkspaceView';
import { useOpenDeviceControl, useRouteScheduler } from '../routes/routeHooks';
import { useDeviceDataStore } from '../stores/deviceDataStore';
import { useShowEditor } from '../stores/ShowEditorProvider';
import { STORAGE_TIMEZONE, writeText } from '../stores/storage';
import { BleLifecycle } from './BleLifecycle';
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
  const { timelineDeviceId, setTimelineDeviceId } = useShowEditor();
  const refreshDeviceFilesRef = useRef<(() => void) | null>(null);

  useRouteScheduler();

  const loading = useDeviceLoading(view);
  refreshDeviceFilesRef.current = loading.handleRefreshDeviceFiles;
  const { activeDeviceWorkspaceTab, setActiveDeviceWorkspaceTab } = useWorkspaceTabs(timelineDeviceId);
  const onOpenAbout = useCallback(() => setActiveDeviceWorkspaceTab('about'), [setActiveDeviceWorkspaceTab]);
  const { showEditorProps, handleReboot } = useShowEditorProps({
    marks: loading.bookkeeping,
    bootstrapProgress: loading.bootstrapProgress,
    handleRefreshDeviceFiles: loading.handleRefreshDeviceFiles,
    onOpenAbout,
  });
  const { canControlTimelineDevice } = useOpenDeviceControl();
  const workspace: DeviceWorkspaceProps = {
    activeDeviceWorkspaceTab,
    setActiveDeviceWorkspaceTab,
    canControlTimelineDevice,
    workspaceLoading: loading.workspaceLoading,
    handleReboot,
    showEditorProps,
  };

  // Written on change only: storing the start value would pin the system zone
  // that was current at the first launch.
  const deviceTimezone = useDeviceDataStore((s) => s.deviceTimezone);
  const startZone = useRef<string | null>(deviceTimezone);
  useEffect(() => {
    if (deviceTimezone === startZone.current) return;
    startZone.current = null;
    writeText(STORAGE_TIMEZONE, deviceTimezone);
  }, [deviceTimezone]);

  const openDevice = (deviceId: string) => {
    setTimelineDeviceId(deviceId);
    setView('timeline');
  };

  return (
    <div className="app-shell">
      <Sidebar view={view} onSelectView={setView} />
      <main className="app-content">
        <Content view={view} onOpenDevice={openDevice} workspace={workspace} />
      </main>
      <BleLifecycle view={view} refreshDeviceFilesRef={refreshDeviceFilesRef} limits={limits} />
    </div>
  );
}

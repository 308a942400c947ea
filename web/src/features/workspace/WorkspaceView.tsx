import { useAppStore } from '../../stores/appStore';
import { useShowEditor } from '../../stores/ShowEditorProvider';

// The device workspace (show editor, manual testing, WiFi, storage, about) is
// not built yet; this names the open device and says so.
export function WorkspaceView() {
  const { timelineDeviceId } = useShowEditor();
  const session = useAppStore((s) => s.scanSnapshot.discoveredDevices.find((d) => d.deviceId === timelineDeviceId));
  const entry = useAppStore((s) => s.cachedManagedDevices.find((d) => d.deviceId === timelineDeviceId));
  if (!timelineDeviceId) return <p className="muted">No device is open.</p>;
  const name = (session ? session.name : entry?.name) || timelineDeviceId;
  return (
    <section className="workspace">
      <h1>{name}</h1>
      <p className="workspace-state">{session?.connectionState ?? 'disconnected'}</p>
      <p className="muted">The device workspace is not available in this build.</p>
    </section>
  );
}

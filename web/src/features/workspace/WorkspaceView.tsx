import { displayConnectionState, effectiveRoute, routeLabel } from '../../routes/connectionRoutes';
import { useAppStore } from '../../stores/appStore';
import { useRouteStore } from '../../stores/routeStore';
import { useShowEditor } from '../../stores/ShowEditorProvider';

// The device workspace (show editor, manual testing, WiFi, storage, about) is
// not built yet; this names the open device, its route and state, and says so.
export function WorkspaceView() {
  const { timelineDeviceId } = useShowEditor();
  const session = useAppStore((s) => s.scanSnapshot.discoveredDevices.find((d) => d.deviceId === timelineDeviceId));
  const entry = useAppStore((s) => s.cachedManagedDevices.find((d) => d.deviceId === timelineDeviceId));
  const route = useRouteStore((s) => (timelineDeviceId ? effectiveRoute(s.routeByDevice, timelineDeviceId) : 'ble'));
  const status = useRouteStore((s) => (timelineDeviceId ? s.statusByDevice[timelineDeviceId] : undefined));
  if (!timelineDeviceId) return <p className="muted">No device is open.</p>;
  const name = (session ? session.name : entry?.name) || timelineDeviceId;
  const state = displayConnectionState(route, session?.connectionState ?? 'disconnected', status);
  return (
    <section className="workspace">
      <h1>{name}</h1>
      <p className="workspace-state">
        {state} · {routeLabel(route)}
      </p>
      <p className="muted">The device workspace is not available in this build.</p>
    </section>
  );
}

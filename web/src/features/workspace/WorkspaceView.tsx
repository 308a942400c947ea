import { displayConnectionState, effectiveRoute, routeLabel } from '../../routes/connectionRoutes';
import { USE_BLUETOOTH, switchToBluetooth, wifiProblem } from '../../routes/wifiReach';
import { useAppStore } from '../../stores/appStore';
import { useRouteStore } from '../../stores/routeStore';
import { useShowEditor } from '../../stores/ShowEditorProvider';
import { DeviceWorkspace, type DeviceWorkspaceProps } from './DeviceWorkspace';

/** The `timeline` view: the open device's name and state above its workspace. */
export function WorkspaceView(props: DeviceWorkspaceProps) {
  const { timelineDeviceId } = useShowEditor();
  const session = useAppStore((s) => s.scanSnapshot.discoveredDevices.find((d) => d.deviceId === timelineDeviceId));
  const entry = useAppStore((s) => s.cachedManagedDevices.find((d) => d.deviceId === timelineDeviceId));
  const route = useRouteStore((s) => (timelineDeviceId ? effectiveRoute(s.routeByDevice, timelineDeviceId) : 'ble'));
  const status = useRouteStore((s) => (timelineDeviceId ? s.statusByDevice[timelineDeviceId] : undefined));
  if (!timelineDeviceId) return <p className="muted">No device is open.</p>;
  const name = (session ? session.name : entry?.name) || timelineDeviceId;
  const state = displayConnectionState(route, session?.connectionState ?? 'disconnected', status);
  const problem = wifiProblem(name, route, status, session);
  return (
    <section className="workspace">
      <header className="ws-header">
        <h1>{name}</h1>
        <p className="workspace-state">
          {state} · {routeLabel(route)}
        </p>
        {problem ? (
          <p className="ws-route-problem" role="alert">
            {problem.text}
            {problem.bluetoothReaches ? (
              <button type="button" onClick={() => switchToBluetooth(timelineDeviceId)}>
                {USE_BLUETOOTH}
              </button>
            ) : null}
          </p>
        ) : null}
      </header>
      {/* A controller opened gets fresh screens: nothing made for one controller serves another. */}
      <DeviceWorkspace key={timelineDeviceId} {...props} />
    </section>
  );
}

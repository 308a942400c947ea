import type { BleScanSnapshot, ConnectionState } from '../bridge/types';
import { displayConnectionState, effectiveRoute } from '../routes/connectionRoutes';
import type { ConnectionRouteId, RouteStatus } from '../routes/types';
import { bluetoothReachesNow, standingFailure } from '../routes/wifiReach';
import type { ManagedDeviceEntry } from '../stores/appStore';

export interface SidebarRow {
  deviceId: string;
  name: string | null;
  route: 'ble' | 'wifi';
  connectionState: ConnectionState;
  /** Its WiFi route cannot reach it, but Bluetooth does now: it is online, the way back one click away. */
  wifiUnreachable: boolean;
}

export function sidebarRows(
  managed: readonly ManagedDeviceEntry[],
  snapshot: BleScanSnapshot,
  routeByDevice: Readonly<Record<string, ConnectionRouteId>>,
  statusByDevice: Readonly<Record<string, RouteStatus>>,
): SidebarRow[] {
  return managed.map((entry) => {
    const session = snapshot.discoveredDevices.find((s) => s.deviceId === entry.deviceId);
    const route = effectiveRoute(routeByDevice, entry.deviceId);
    const status = statusByDevice[entry.deviceId];
    return {
      deviceId: entry.deviceId,
      name: (session ? session.name : entry.name) ?? null,
      route,
      connectionState: displayConnectionState(route, session?.connectionState ?? 'disconnected', status),
      wifiUnreachable: route === 'wifi' && standingFailure(status) !== undefined && bluetoothReachesNow(session),
    };
  });
}

import type { BleDeviceSession, ConnectionState } from '../bridge/types';
import { DEMO_DEVICE_ID } from '../stores/constants';
import type { ConnectionRouteId, RouteStatus } from './types';

interface ConnectionRoute {
  id: ConnectionRouteId;
  label: string;
  shortLabel: string;
  available: boolean;
  selectable: boolean;
}

export const CONNECTION_ROUTES: readonly ConnectionRoute[] = [
  { id: 'ble', label: 'Bluetooth', shortLabel: 'BLE', available: true, selectable: true },
  { id: 'wifi', label: 'WiFi', shortLabel: 'WiFi', available: true, selectable: true },
  { id: 'direct-wifi', label: 'Direct WiFi', shortLabel: 'Direct', available: true, selectable: false },
  { id: 'cloud', label: 'Cloud', shortLabel: 'Cloud', available: true, selectable: false },
  { id: 'usb', label: 'USB', shortLabel: 'USB', available: false, selectable: false },
];

function routeOf(id: ConnectionRouteId): ConnectionRoute {
  return CONNECTION_ROUTES.find((route) => route.id === id) ?? CONNECTION_ROUTES[0]!;
}

export const routeLabel = (id: ConnectionRouteId) => routeOf(id).label;
export const routeShortLabel = (id: ConnectionRouteId) => routeOf(id).shortLabel;

/** The route in user texts: "Bluetooth", "Cloud", else "WiFi". */
export function routeWord(route: string | null): string {
  if (route === 'ble') return 'Bluetooth';
  if (route === 'cloud') return 'Cloud';
  return 'WiFi';
}
export const isLanRoute = (id: ConnectionRouteId) => id === 'wifi' || id === 'direct-wifi';

/** The route a device is operated over: only ble and wifi are ever used. */
export function effectiveRoute(
  routeByDevice: Readonly<Record<string, ConnectionRouteId>>,
  deviceId: string,
): 'ble' | 'wifi' {
  if (deviceId === DEMO_DEVICE_ID) return 'wifi';
  return routeByDevice[deviceId] === 'wifi' ? 'wifi' : 'ble';
}

/** The serial a device's system.json reports (serial, else serial_number); undefined when it has none. */
export function deviceSerial(
  systemByDevice: Readonly<Record<string, Record<string, unknown> | undefined>>,
  deviceId: string,
): string | undefined {
  const system = systemByDevice[deviceId];
  if (!system) return undefined;
  for (const value of [system.serial, system.serial_number]) {
    if (value === null || value === undefined) continue;
    const text = String(value);
    if (text !== '') return text;
  }
  return undefined;
}

/** Connected, with a command characteristic and notifications: Bluetooth commands can be sent and answered. */
export function isBleReady(session: BleDeviceSession | undefined): boolean {
  return (
    session !== undefined &&
    session.connectionState === 'connected' &&
    (session.commandCharacteristicReady || session.v1CommandCharacteristicReady) &&
    session.notificationsSubscribed
  );
}

export function displayConnectionState(
  route: ConnectionRouteId,
  bleState: ConnectionState,
  status: RouteStatus | undefined,
): ConnectionState {
  if (route === 'ble') return bleState;
  if (status?.health === 'connected') return 'connected';
  // A failed route checked again stays as it failed until the check finds otherwise.
  if (status?.health === 'validating') return status.lastFailure ? 'disconnected' : 'connecting';
  return 'disconnected';
}

export function bleRouteStatus(session: BleDeviceSession | undefined, rssi: number | undefined): RouteStatus {
  if (!session) return { health: 'error', detail: 'Not visible', signal: null };
  if (session.connectionState === 'connected') {
    return rssi === undefined
      ? { health: 'connected', detail: null, signal: null }
      : { health: 'connected', detail: `${rssi} dBm`, signal: rssi };
  }
  if (session.connectionState === 'connecting') return { health: 'validating', detail: 'Connecting…', signal: null };
  return { health: 'error', detail: 'Not connected', signal: null };
}

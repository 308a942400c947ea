// What a screen says when a device's WiFi route finds nothing answering: words
// for the person, never the transport's own text, and Bluetooth offered in one
// click when it reaches the device.

import type { BleDeviceSession } from '../bridge/types';
import { useRouteStore } from '../stores/routeStore';
import type { ConnectionRouteId, RouteStatus } from './types';

export const WIFI_UNREACHED_CHIP = 'Not reachable over WiFi';
export const USE_BLUETOOTH = 'Use Bluetooth';

export function cantReachOverWifi(name: string): string {
  return `Can't reach ${name} over WiFi — it may have left the network.`;
}

export interface WifiProblem {
  text: string;
  /** Bluetooth reaches the device: switching back is offered. */
  bluetoothReaches: boolean;
}

/** The WiFi route's problem worth saying in words, when it has one. */
export function wifiProblem(
  name: string,
  route: ConnectionRouteId,
  status: RouteStatus | undefined,
  session: BleDeviceSession | undefined,
): WifiProblem | null {
  if (route !== 'wifi' || status?.health !== 'error' || status.unreachable !== true) return null;
  return { text: cantReachOverWifi(name), bluetoothReaches: session !== undefined };
}

/** Puts the device on Bluetooth, as choosing it in the Device Manager does. */
export function switchToBluetooth(deviceId: string): void {
  useRouteStore.getState().setRoute(deviceId, 'ble', { pinned: true });
}

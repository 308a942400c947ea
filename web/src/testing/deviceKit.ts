// The open device of the show-file and audio tests: a connected Bluetooth
// controller whose snapshots a test scripts one poll at a time, or a WiFi one
// with a stored endpoint and key.

import { vi } from 'vitest';
import type { BleDeviceSession, BleScanSnapshot } from '../bridge/types';
import { useAppStore } from '../stores/appStore';
import { useLanStore } from '../stores/lanStore';
import { useRouteStore } from '../stores/routeStore';
import type { FakeBridge } from './fakeBridge';
import { session, snapshot } from './fixtures';
import { holdKey, KEY_A, setSerial } from './routeKit';

export const DEV = 'dev';

export function readySession(overrides: Partial<BleDeviceSession> = {}, deviceId = DEV): BleDeviceSession {
  return session(deviceId, {
    name: 'Porch',
    connectionState: 'connected',
    commandCharacteristicReady: true,
    notificationsSubscribed: true,
    ...overrides,
  });
}

/** The device connected over Bluetooth, as the last snapshot shows it. */
export function openOverBluetooth(overrides: Partial<BleDeviceSession> = {}): void {
  useRouteStore.getState().setRoute(DEV, 'ble');
  useAppStore.getState().setScanSnapshot(snapshot([readySession(overrides)]));
}

/** The device on WiFi with an endpoint and key at hand, answering its probes. */
export function openOverWifi(): void {
  useRouteStore.getState().setRoute(DEV, 'wifi');
  useRouteStore.getState().setStatus(DEV, { health: 'connected', detail: 'LAN 10.0.0.5', signal: -50 });
  setSerial(DEV, 'ZV-1');
  useLanStore.getState().setEndpoint(DEV, { ip: '10.0.0.5', tcpPort: 5886, udpPort: 5885, serial: 'ZV-1', discoveredAt: 0 });
  holdKey(DEV, KEY_A);
}

/**
 * The snapshots the device service answers, one per call: each entry is the
 * device's session for that poll (null: the device has left), the last one
 * repeating. `send_ble_command` answers the first.
 */
export function scriptSessions(bridge: FakeBridge, sessions: Array<Partial<BleDeviceSession> | null>): { polls(): number } {
  let next = 0;
  const answer = (): BleScanSnapshot => {
    const entry = sessions[Math.min(next, sessions.length - 1)];
    next += 1;
    return snapshot(entry === null || entry === undefined ? [] : [readySession(entry)]);
  };
  bridge.on('get_ble_scan_snapshot', answer);
  return { polls: () => bridge.callsOf('get_ble_scan_snapshot').length };
}

/** A reply the device's session holds. */
export const reply = (command: string, payload: unknown): Partial<BleDeviceSession> => ({
  lastResponseCommand: command,
  lastResponsePayload: typeof payload === 'string' ? payload : JSON.stringify(payload),
});

export const PENDING = (command: string): Partial<BleDeviceSession> => ({ pendingCommand: command });

/** Runs every timer the operation sets (its polls and sleeps) and gives its result. */
export async function settle<T>(pending: Promise<T>): Promise<T> {
  await vi.runAllTimersAsync();
  return pending;
}

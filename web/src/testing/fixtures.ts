import type { BleDeviceSession, BleScanSnapshot } from '../bridge/types';
import { INITIAL_SNAPSHOT } from '../stores/constants';

export function session(deviceId: string, overrides: Partial<BleDeviceSession> = {}): BleDeviceSession {
  return {
    deviceId,
    name: deviceId,
    status: 'managed',
    connectionState: 'disconnected',
    commandCharacteristicReady: false,
    v1CommandCharacteristicReady: false,
    notificationsSubscribed: false,
    isAdoptionProtocol: false,
    ...overrides,
  };
}

export function snapshot(sessions: BleDeviceSession[] = [], overrides: Partial<BleScanSnapshot> = {}): BleScanSnapshot {
  return { ...INITIAL_SNAPSHOT, transportReady: true, lastEvent: 'ok', discoveredDevices: sessions, ...overrides };
}

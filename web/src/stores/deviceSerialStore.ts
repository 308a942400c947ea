import { DEMO_DEVICE_ID } from './constants';
import { createFieldStore } from './fieldStore';
import { isPlainObject, readJson, STORAGE_DEVICE_SERIALS, writeJson } from './storage';

// The serial each controller's own system.json reported, kept across starts:
// without it every controller not yet opened since the start is of unknown
// serial, and nothing could tell it from another one on the network.

export interface DeviceSerialFields {
  serialByDevice: Record<string, string>;
}

export function loadDeviceSerials(): Record<string, string> {
  const stored = readJson(STORAGE_DEVICE_SERIALS);
  const serials: Record<string, string> = {};
  if (!isPlainObject(stored)) return serials;
  for (const [deviceId, serial] of Object.entries(stored)) {
    if (typeof serial === 'string' && serial !== '' && deviceId !== DEMO_DEVICE_ID) serials[deviceId] = serial;
  }
  return serials;
}

export function createDeviceSerialStore() {
  return createFieldStore<DeviceSerialFields, { keepSerial(deviceId: string, serial: string): void }>(
    { serialByDevice: loadDeviceSerials() },
    (set, get) => ({
      keepSerial(deviceId, serial) {
        if (get().serialByDevice[deviceId] === serial) return;
        set((state) => ({ serialByDevice: { ...state.serialByDevice, [deviceId]: serial } }));
        writeJson(STORAGE_DEVICE_SERIALS, get().serialByDevice);
      },
    }),
  );
}

export const useDeviceSerialStore = createDeviceSerialStore();

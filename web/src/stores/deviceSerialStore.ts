import { DEMO_DEVICE_ID } from './constants';
import { createFieldStore } from './fieldStore';
import { isPlainObject, readJson, STORAGE_DEVICE_SERIALS, STORAGE_DEVICE_SERIALS_TOLD, writeJson } from './storage';

// The serial each controller's own system.json reported, kept across starts:
// without it every controller not yet opened since the start is of unknown
// serial, and nothing could tell it from another one on the network.
//
// Beside it, which of those serials the device told itself: over Bluetooth, or
// at an address opened with a key vouched for it. Any other (a read at an
// address, a cached system.json, a serial kept by an older build) may be a
// neighbour's. The told ones are a record of their own, so the serials' shape
// stays what an older build reads.

export interface DeviceSerialFields {
  serialByDevice: Record<string, string>;
  /** The serial, for each device that told it itself. */
  toldByDevice: Record<string, string>;
}

function readSerials(key: string): Record<string, string> {
  const stored = readJson(key);
  const serials: Record<string, string> = {};
  if (!isPlainObject(stored)) return serials;
  for (const [deviceId, serial] of Object.entries(stored)) {
    if (typeof serial === 'string' && serial !== '' && deviceId !== DEMO_DEVICE_ID) serials[deviceId] = serial;
  }
  return serials;
}

const upper = (serial: string) => serial.toUpperCase();

/**
 * The stored serials. One that two devices hold and neither was told by the
 * device itself was learnt where it may have been a neighbour's: neither keeps it.
 */
export function loadDeviceSerials(): Record<string, string> {
  const serials = readSerials(STORAGE_DEVICE_SERIALS);
  const told = loadToldSerials(serials);
  const holders = new Map<string, string[]>();
  for (const [deviceId, serial] of Object.entries(serials)) holders.set(upper(serial), [...(holders.get(upper(serial)) ?? []), deviceId]);
  for (const ids of holders.values()) {
    if (ids.length < 2) continue;
    for (const id of ids) if (told[id] === undefined) delete serials[id];
  }
  return serials;
}

/** The told serials that still match the stored serials (another build may have changed one since). */
function loadToldSerials(serials: Record<string, string>): Record<string, string> {
  const told = readSerials(STORAGE_DEVICE_SERIALS_TOLD);
  return Object.fromEntries(Object.entries(told).filter(([deviceId, serial]) => serials[deviceId] === serial));
}

const without = (record: Record<string, string>, deviceId: string) => {
  const { [deviceId]: _removed, ...rest } = record;
  return rest;
};

export function createDeviceSerialStore() {
  const serials = loadDeviceSerials();
  return createFieldStore<
    DeviceSerialFields,
    {
      keepSerial(deviceId: string, serial: string, told?: boolean): void;
      forgetSerial(deviceId: string): void;
    }
  >({ serialByDevice: serials, toldByDevice: loadToldSerials(serials) }, (set, get) => {
    const persist = () => {
      writeJson(STORAGE_DEVICE_SERIALS, get().serialByDevice);
      writeJson(STORAGE_DEVICE_SERIALS_TOLD, get().toldByDevice);
    };
    return {
      keepSerial(deviceId, serial, told = false) {
        const state = get();
        const wasTold = state.toldByDevice[deviceId] === serial;
        if (state.serialByDevice[deviceId] === serial && (wasTold || !told)) return;
        set((old) => ({
          serialByDevice: { ...old.serialByDevice, [deviceId]: serial },
          toldByDevice: told ? { ...old.toldByDevice, [deviceId]: serial } : without(old.toldByDevice, deviceId),
        }));
        persist();
      },
      forgetSerial(deviceId) {
        if (!(deviceId in get().serialByDevice)) return;
        set((old) => ({ serialByDevice: without(old.serialByDevice, deviceId), toldByDevice: without(old.toldByDevice, deviceId) }));
        persist();
      },
    };
  });
}

export const useDeviceSerialStore = createDeviceSerialStore();

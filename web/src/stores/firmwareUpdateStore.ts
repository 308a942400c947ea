import { createFieldStore, withoutKey } from './fieldStore';

// The firmware updates running, by device, on either route: a LAN follow runs
// to its end wherever the user goes, a Bluetooth update until the controller
// reports its end, and a second start while one runs (a double click) would
// ask the controller for a second update of the same device.
export interface FirmwareUpdateFields {
  /** The token of the update running on each device. */
  updateByDevice: Record<string, number>;
}

export const initialFirmwareUpdateFields = (): FirmwareUpdateFields => ({ updateByDevice: {} });

export const useFirmwareUpdateStore = createFieldStore(initialFirmwareUpdateFields());

let nextToken = 1;

/** Marks an update as running on the device; null while one already runs there. */
export function claimUpdate(deviceId: string): number | null {
  const { updateByDevice, setUpdateByDevice } = useFirmwareUpdateStore.getState();
  if (deviceId in updateByDevice) return null;
  const token = nextToken++;
  setUpdateByDevice((old) => ({ ...old, [deviceId]: token }));
  return token;
}

/** Ends the device's mark if it is still this update's. */
export function releaseUpdate(deviceId: string, token: number): void {
  useFirmwareUpdateStore.getState().setUpdateByDevice((old) => (old[deviceId] === token ? withoutKey(old, deviceId) : old));
}

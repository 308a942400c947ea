import { createFieldStore, withoutKey } from './fieldStore';

// The LAN firmware updates being followed, by device: a follow runs to its end
// wherever the user goes, and a second start while one runs would follow (and
// ask the controller for) a second update of the same device.
export interface FirmwareUpdateFields {
  /** The token of the update running on each device. */
  lanUpdateByDevice: Record<string, number>;
}

export const initialFirmwareUpdateFields = (): FirmwareUpdateFields => ({ lanUpdateByDevice: {} });

export const useFirmwareUpdateStore = createFieldStore(initialFirmwareUpdateFields());

let nextToken = 1;

/** Marks an update as running on the device; null while one already runs there. */
export function claimLanUpdate(deviceId: string): number | null {
  const { lanUpdateByDevice, setLanUpdateByDevice } = useFirmwareUpdateStore.getState();
  if (deviceId in lanUpdateByDevice) return null;
  const token = nextToken++;
  setLanUpdateByDevice((old) => ({ ...old, [deviceId]: token }));
  return token;
}

/** Ends the device's mark if it is still this update's. */
export function releaseLanUpdate(deviceId: string, token: number): void {
  useFirmwareUpdateStore.getState().setLanUpdateByDevice((old) => (old[deviceId] === token ? withoutKey(old, deviceId) : old));
}

// Which controller is which: the serial each one's own system.json reported
// (over Bluetooth or at an address proven with its own key), kept across starts.
// An mDNS entry, an account record or an address never names a device's serial.

import { parseJsonObject } from '../model/json';
import { useAppStore } from '../stores/appStore';
import { DEMO_DEVICE_ID } from '../stores/constants';
import { useDeviceDataStore } from '../stores/deviceDataStore';
import { useDeviceSerialStore } from '../stores/deviceSerialStore';
import { useLanStore } from '../stores/lanStore';
import { deviceSerial, isBleReady } from './connectionRoutes';
import { channelOf } from './channel';
import { type ReplyWaitLimits } from './replyWait';

export const sameSerial = (a: string | null | undefined, b: string | null | undefined) =>
  typeof a === 'string' && typeof b === 'string' && a.toUpperCase() === b.toUpperCase();

/** The device's own serial, when it has told us one. */
export function knownSerial(deviceId: string): string | undefined {
  return useDeviceSerialStore.getState().serialByDevice[deviceId] ?? deviceSerial(useDeviceDataStore.getState().systemByDevice, deviceId);
}

/** The serial read from a system.json document, given as text or as an object. */
export function serialOfSystem(document: unknown): string | undefined {
  const system = typeof document === 'string' ? parseJsonObject(document) : document;
  if (system === null || typeof system !== 'object' || Array.isArray(system)) return undefined;
  return deviceSerial({ d: system as Record<string, unknown> }, 'd');
}

/**
 * A stored endpoint proven for another serial than the device's is not the
 * device's (the serial was learned there while unknown, and the device has
 * since said otherwise): it goes.
 */
export function dropForeignEndpoint(deviceId: string): void {
  const known = useDeviceSerialStore.getState().serialByDevice[deviceId];
  const endpoint = useLanStore.getState().endpointByDevice[deviceId];
  if (!known || !endpoint?.serial || sameSerial(endpoint.serial, known)) return;
  console.warn(`[lan-resolve] ${deviceId} stored endpoint ${endpoint.ip} answered as ${endpoint.serial}, but the device is ${known} — dropped`);
  useLanStore.getState().dropEndpoint(deviceId);
}

/** Keeps the serial the device itself reported. */
export function keepSerial(deviceId: string, serial: string): void {
  if (deviceId === DEMO_DEVICE_ID || serial === '') return;
  const serials = useDeviceSerialStore.getState();
  const before = serials.serialByDevice[deviceId];
  if (before === serial) return;
  if (before !== undefined) console.warn(`[lan-resolve] ${deviceId} now reports serial ${serial} (was ${before})`);
  serials.keepSerial(deviceId, serial);
  dropForeignEndpoint(deviceId);
}

const otherManagedIds = (deviceId: string) =>
  useAppStore
    .getState()
    .cachedManagedDevices.map((entry) => entry.deviceId)
    .filter((id) => id !== deviceId && id !== DEMO_DEVICE_ID);

/** Another managed device whose known serial this is. */
export function serialOwner(serial: string, deviceId: string): string | undefined {
  return otherManagedIds(deviceId).find((id) => sameSerial(knownSerial(id), serial));
}

/** Another managed device that holds this key too. */
export function keyHolder(key: string, deviceId: string): string | undefined {
  const keys = useLanStore.getState().keyByDevice;
  return otherManagedIds(deviceId).find((id) => keys[id] === key);
}

export const SERIAL_READ_LIMITS: ReplyWaitLimits = { sendMs: 10_000, replyMs: 10_000 };

export type BleSerialRead = { linked: false } | { linked: true; serial: string | undefined };

/**
 * For a device linked over Bluetooth, its serial read there (GET_SYSTEM) and
 * kept. A device that is not linked answers { linked: false }; a failed read fails.
 */
export async function readSerialOverBle(deviceId: string, limits: ReplyWaitLimits = SERIAL_READ_LIMITS): Promise<BleSerialRead> {
  const session = useAppStore.getState().scanSnapshot.discoveredDevices.find((s) => s.deviceId === deviceId);
  if (!isBleReady(session)) return { linked: false };
  // Asked while finding an endpoint, which the job at the head of the channel may be waiting for.
  const reply = await channelOf(deviceId).ask('GET_SYSTEM', limits, { ahead: true });
  const serial = serialOfSystem(reply.payload);
  if (serial) keepSerial(deviceId, serial);
  console.info(`[lan-resolve] ${deviceId} serial over BLE: ${serial ?? 'none reported'}`);
  return { linked: true, serial };
}

// Whatever fills a device's system.json (a Bluetooth reply, the file cache of
// this computer, a read at a proven address) also tells its serial.
useDeviceDataStore.subscribe((state, previous) => {
  if (state.systemByDevice === previous.systemByDevice) return;
  for (const [deviceId, system] of Object.entries(state.systemByDevice)) {
    if (system === previous.systemByDevice[deviceId]) continue;
    const serial = deviceSerial(state.systemByDevice, deviceId);
    if (serial) keepSerial(deviceId, serial);
  }
});

// Endpoints stored while a device's serial was unknown may since be known to be another's.
for (const deviceId of Object.keys(useDeviceSerialStore.getState().serialByDevice)) dropForeignEndpoint(deviceId);

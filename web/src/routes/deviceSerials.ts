// Which controller is which — what is kept once a device has told who it is.
// A serial the device told itself (over Bluetooth, or at an address opened with
// a key made here and delivered over its link) always wins, and is taken from
// any device that only read it somewhere. A serial read anywhere else (an
// address, a cached system.json) is kept only while no other managed device
// holds it. An mDNS entry, an account record or an address never names a
// device's serial. A linked device that has not told its serial is asked it
// once on every link, whatever is kept: a kept serial may be a neighbour's.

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

/** The device's own serial, when it has told us one (kept across starts). */
export function knownSerial(deviceId: string): string | undefined {
  return useDeviceSerialStore.getState().serialByDevice[deviceId];
}

/** The device's serial when the device told it itself; a serial only read somewhere is not. */
export function toldSerial(deviceId: string): string | undefined {
  const { serialByDevice, toldByDevice } = useDeviceSerialStore.getState();
  const told = toldByDevice[deviceId];
  return told !== undefined && told === serialByDevice[deviceId] ? told : undefined;
}

const isSystemDocument = (document: unknown) => {
  const system = typeof document === 'string' ? parseJsonObject(document) : document;
  return system !== null && typeof system === 'object' && !Array.isArray(system);
};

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
  const known = knownSerial(deviceId);
  const endpoint = useLanStore.getState().endpointByDevice[deviceId];
  if (!known || !endpoint?.serial || sameSerial(endpoint.serial, known)) return;
  console.warn(`[lan-resolve] ${deviceId} stored endpoint ${endpoint.ip} answered as ${endpoint.serial}, but the device is ${known} — dropped`);
  useLanStore.getState().dropEndpoint(deviceId);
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

/** How a serial came: told by the device itself, or read where it may have been another's. */
export type SerialWitness = 'told' | 'read';

/**
 * Keeps a serial of the device; answers whether it is the device's known one now.
 * A told serial replaces any other and is taken from devices that only read
 * it (with their endpoints, proven at that device's address); a read one is
 * refused when the device told another, or another managed device holds it.
 */
export function keepSerial(deviceId: string, serial: string, witness: SerialWitness): boolean {
  if (deviceId === DEMO_DEVICE_ID || serial === '') return false;
  const serials = useDeviceSerialStore.getState();
  const before = serials.serialByDevice[deviceId];
  if (witness === 'read') {
    if (before === serial) return true;
    const told = toldSerial(deviceId);
    if (told !== undefined) {
      console.warn(`[lan-resolve] ${deviceId} serial ${serial} read, but the device told ${told} itself — refused`);
      return false;
    }
    const owner = serialOwner(serial, deviceId);
    if (owner) {
      console.warn(`[lan-resolve] ${deviceId} serial ${serial} read, but it is ${owner}'s — refused`);
      return false;
    }
  } else {
    for (const [other, held] of Object.entries(serials.serialByDevice)) {
      if (other === deviceId || !sameSerial(held, serial) || toldSerial(other) !== undefined) continue;
      console.warn(`[lan-resolve] ${other} held serial ${held}, which ${deviceId} told itself — taken from it with its endpoint`);
      serials.forgetSerial(other);
      useLanStore.getState().dropEndpoint(other);
      // Its keys were vouched for the serial of a device it is not: candidates again.
      useLanStore.getState().dropVouches(other);
    }
    // Keys vouched for another serial were vouched for a device this is not.
    if (before !== undefined && !sameSerial(before, serial)) useLanStore.getState().dropVouches(deviceId);
  }
  if (before !== undefined && before !== serial) console.warn(`[lan-resolve] ${deviceId} now reports serial ${serial} (was ${before})`);
  serials.keepSerial(deviceId, serial, witness === 'told');
  dropForeignEndpoint(deviceId);
  return true;
}

// The devices whose serial was asked over their current Bluetooth link.
const askedThisLink = new Set<string>();

const linkedSession = (deviceId: string) =>
  useAppStore.getState().scanSnapshot.discoveredDevices.find((s) => s.deviceId === deviceId);

/** Whether the device is linked over Bluetooth and its serial was asked there on this link. */
export const serialAskedThisLink = (deviceId: string) => askedThisLink.has(deviceId) && isBleReady(linkedSession(deviceId));

useAppStore.subscribe((state, previous) => {
  if (state.scanSnapshot === previous.scanSnapshot) return;
  for (const deviceId of [...askedThisLink]) {
    if (!isBleReady(state.scanSnapshot.discoveredDevices.find((s) => s.deviceId === deviceId))) askedThisLink.delete(deviceId);
  }
});

/**
 * The device told over Bluetooth that it has no serial: one kept for it was
 * read somewhere else, another controller's. It goes, with the vouches and
 * the endpoint that rest on it.
 */
function toldNoSerial(deviceId: string): void {
  const kept = knownSerial(deviceId);
  if (kept === undefined) return;
  console.warn(`[lan-resolve] ${deviceId} tells no serial over BLE, but ${kept} was kept for it — dropped`);
  useDeviceSerialStore.getState().forgetSerial(deviceId);
  useLanStore.getState().dropVouches(deviceId);
  if (useLanStore.getState().endpointByDevice[deviceId]?.serial) useLanStore.getState().dropEndpoint(deviceId);
}

/** A system.json the device sent over Bluetooth: its serial is told. */
export function keepSerialFromBluetooth(deviceId: string, system: unknown): void {
  if (isBleReady(linkedSession(deviceId))) askedThisLink.add(deviceId);
  const serial = serialOfSystem(system);
  if (serial) keepSerial(deviceId, serial, 'told');
  else if (isSystemDocument(system)) toldNoSerial(deviceId);
}

export const SERIAL_READ_LIMITS: ReplyWaitLimits = { sendMs: 10_000, replyMs: 10_000 };

export type BleSerialRead = { linked: false } | { linked: true; serial: string | undefined };

/**
 * For a device linked over Bluetooth, its serial read there (GET_SYSTEM) and
 * kept. A device that is not linked answers { linked: false }; a failed read fails.
 */
export async function readSerialOverBle(deviceId: string, limits: ReplyWaitLimits = SERIAL_READ_LIMITS): Promise<BleSerialRead> {
  if (!isBleReady(linkedSession(deviceId))) return { linked: false };
  // Asked while finding an endpoint, which the job at the head of the channel may be waiting for.
  const reply = await channelOf(deviceId).ask('GET_SYSTEM', limits, { ahead: true });
  askedThisLink.add(deviceId);
  const serial = serialOfSystem(reply.payload);
  if (serial) keepSerial(deviceId, serial, 'told');
  else if (isSystemDocument(reply.payload)) toldNoSerial(deviceId);
  console.info(`[lan-resolve] ${deviceId} serial over BLE: ${serial ?? 'none reported'}`);
  return { linked: true, serial };
}

// Whatever fills a device's system.json (a Bluetooth reply, the file cache of
// this computer, a read at an address) also tells its serial, as read: a
// Bluetooth reply tells it through keepSerialFromBluetooth as well.
useDeviceDataStore.subscribe((state, previous) => {
  if (state.systemByDevice === previous.systemByDevice) return;
  for (const [deviceId, system] of Object.entries(state.systemByDevice)) {
    if (system === previous.systemByDevice[deviceId]) continue;
    const serial = deviceSerial(state.systemByDevice, deviceId);
    if (serial) keepSerial(deviceId, serial, 'read');
  }
});

// Endpoints stored while a device's serial was unknown may since be known to be another's.
for (const deviceId of Object.keys(useDeviceSerialStore.getState().serialByDevice)) dropForeignEndpoint(deviceId);

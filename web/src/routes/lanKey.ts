// The 32-byte LAN key that seals a WiFi device's traffic: held in LanStore, else
// fetched from the cloud account, else pushed to the device over Bluetooth.

import { bleProvisionLanKey, cloudGetDeviceLanKey, cloudListDevices } from '../bridge/commands';
import { errorText, withTimeLimit } from '../bridge/errors';
import type { RegisteredDevice } from '../bridge/types';
import { currentCloudSession } from '../cloud/currentSession';
import { LanKeysUnreadable, useLanStore } from '../stores/lanStore';
import { channelOf } from './channel';
import { readSerialOverBle, sameSerial } from './deviceSerials';
import { CLOUD_KEY_LIMIT_MS, CloudKeyTimeout, LanEndpointError } from './types';

export const NO_KEY_YET = 'No WiFi key for this device yet — select WiFi once to set it up.';
export const SIGN_IN_REQUIRED = 'Sign in required';
export const NOT_REGISTERED = 'Device not registered to your account';
export const CONNECT_OVER_BLE_ONCE = 'Connect this device over Bluetooth once to set up the WiFi route.';
export const NO_BLUETOOTH_NO_CLOUD =
  'This computer has no Bluetooth available, and the WiFi key could not be fetched from your account either. ' +
  'Sign in to Zelvo Cloud, or set this device up once on a computer with Bluetooth.';

/**
 * The account's record of the device with this serial. Only the serial the
 * device itself reported names its record: the account's only device never
 * stands in for an unknown serial, since it may be another controller.
 */
export function matchCloudDevice(
  devices: readonly RegisteredDevice[],
  serial: string | undefined,
): RegisteredDevice | undefined {
  if (serial === undefined || serial === '') return undefined;
  return devices.find((device) => sameSerial(device.serial_number, serial));
}

export function keysUnreadable(reason: unknown): string {
  return `Couldn't read the stored WiFi keys — ${errorText(reason)}. Unlock the system keyring, then try again.`;
}

function cloudFailure(error: unknown): unknown {
  const text = errorText(error);
  if (text.includes('HTTP 401')) return new LanEndpointError('not-signed-in', SIGN_IN_REQUIRED);
  if (text.includes('HTTP 404') || text.includes('HTTP 403')) return new LanEndpointError('not-registered', NOT_REGISTERED);
  return error;
}

/** The account's LAN key of the device with this serial. */
export async function cloudLanKey(serial: string | undefined): Promise<string> {
  const session = currentCloudSession();
  if (!session) throw new LanEndpointError('not-signed-in', SIGN_IN_REQUIRED);
  try {
    const device = matchCloudDevice(await cloudListDevices(session.accessToken), serial);
    if (!device) throw new LanEndpointError('not-registered', NOT_REGISTERED);
    return await cloudGetDeviceLanKey(device.device_id, session.accessToken);
  } catch (error) {
    if (error instanceof LanEndpointError) throw error;
    throw cloudFailure(error);
  }
}

function bleLegFailure(bleError: unknown, cloudError: unknown): unknown {
  const text = errorText(bleError);
  const lower = text.toLowerCase();
  if (['not connected', 'no session', 'not found', 'unknown device'].some((word) => lower.includes(word))) {
    return new LanEndpointError('no-key', CONNECT_OVER_BLE_ONCE);
  }
  if (lower.includes('adapter')) return new LanEndpointError('no-key', NO_BLUETOOTH_NO_CLOUD);
  if (cloudError instanceof LanEndpointError && cloudError.kind === 'not-registered') return cloudError;
  return new LanEndpointError('no-key', `Could not set the WiFi key: ${text}`);
}

/** A key and whether it is the device's own; a candidate is kept only once an exchange with it succeeded. */
export interface DeviceKey {
  keyB64: string;
  own: boolean;
}

/** The key pushed over Bluetooth in the device's turn, ahead of the jobs that wait for the endpoint it opens. */
const provisionOverBle = (deviceId: string, keyB64: string | null) =>
  channelOf(deviceId).run({ label: 'ble_provision_lan_key', route: 'ble', ahead: true }, () => bleProvisionLanKey(deviceId, keyB64));

const couldNotSet = (error: unknown) => new LanEndpointError('no-key', `Could not set the WiFi key: ${errorText(error)}`);

/** The device's serial for the key work: the known one, else the one it tells over Bluetooth when linked. */
async function serialForKeyWork(deviceId: string, serial: string | undefined, bleFailure: unknown): Promise<string | undefined> {
  if (serial) return serial;
  // Without its serial the account's record of it cannot be told from another's,
  // and a key minted now could re-key a controller the account holds a key of.
  if (bleFailure !== undefined) throw couldNotSet(bleFailure);
  try {
    const read = await readSerialOverBle(deviceId);
    return read.linked ? read.serial : undefined;
  } catch (error) {
    throw couldNotSet(error);
  }
}

async function fetchKey(
  deviceId: string,
  knownSerial: string | undefined,
  refreshKey: boolean,
  bleFailure: unknown,
): Promise<DeviceKey> {
  const lan = () => useLanStore.getState();
  const serial = await serialForKeyWork(deviceId, knownSerial, bleFailure);
  let cloudError: unknown;
  try {
    const key = await withTimeLimit(cloudLanKey(serial), CLOUD_KEY_LIMIT_MS, () => new CloudKeyTimeout());
    console.info(`[lan-key] ${deviceId} key from CLOUD`);
    if (!refreshKey) {
      lan().setKey(deviceId, key);
      return { keyB64: key, own: true };
    }
    // A refreshed key replaces the held one only once the device is known to use it:
    // pushed to it here, or answered with at its address.
    try {
      await provisionOverBle(deviceId, key);
      console.info(`[lan-key] ${deviceId} key synced to the device over BLE`);
      lan().setKey(deviceId, key);
      return { keyB64: key, own: true };
    } catch (error) {
      console.warn(`[lan-key] ${deviceId} could not sync the key over BLE (${errorText(error)}) — the device keeps its own`);
      return { keyB64: key, own: false };
    }
  } catch (error) {
    cloudError = error;
  }

  const held = lan().keyByDevice[deviceId] ?? null;
  try {
    const key = await provisionOverBle(deviceId, held);
    lan().setKey(deviceId, key);
    console.info(`[lan-key] ${deviceId} key pushed over BLE (${held !== null ? 're-pushed the held key' : 'newly minted'})`);
    return { keyB64: key, own: true };
  } catch (bleError) {
    console.error(`[lan-key] ${deviceId} could not establish a key.`);
    console.error(`[lan-key]   cloud leg: ${errorText(cloudError)}`);
    console.error(`[lan-key]   BLE leg:   ${errorText(bleError)}`);
    throw bleLegFailure(bleError, cloudError);
  }
}

// Callers asking for one device's key at the same time share one fetch.
const fetchesInFlight = new Map<string, Promise<DeviceKey>>();

export interface KeyOptions {
  refreshKey?: boolean;
  establishKey?: boolean;
  /** Why the device's serial could not be read over Bluetooth, when that was tried already. */
  bleSerialFailure?: unknown;
}

/** The device's key for one exchange: held, else established; a refreshed key from the account is a candidate. */
export async function deviceKey(
  deviceId: string,
  serial: string | undefined,
  { refreshKey = false, establishKey = false, bleSerialFailure }: KeyOptions = {},
): Promise<DeviceKey> {
  // Until the stored keys have been read nothing may decide a key is missing:
  // a key made now would be pushed to the device and written over its stored one.
  try {
    await useLanStore.getState().ensureKeys();
  } catch (error) {
    const reason = error instanceof LanKeysUnreadable ? error.reason : error;
    console.error(`[lan-key] ${deviceId} the stored keys could not be read (${errorText(reason)}) — no key is made or pushed`);
    throw new LanEndpointError('no-key', keysUnreadable(reason));
  }
  if (!refreshKey) {
    const held = useLanStore.getState().keyByDevice[deviceId];
    if (held !== undefined) {
      console.info(`[lan-key] ${deviceId} key from CACHE`);
      return { keyB64: held, own: true };
    }
  }
  if (!establishKey) throw new LanEndpointError('no-key', NO_KEY_YET);

  const running = fetchesInFlight.get(deviceId);
  if (running) return running;
  const fetch = fetchKey(deviceId, serial, refreshKey, bleSerialFailure).finally(() => fetchesInFlight.delete(deviceId));
  fetchesInFlight.set(deviceId, fetch);
  return fetch;
}

/** The device's LAN key, or a LanEndpointError. */
export async function lanKeyForDevice(deviceId: string, serial: string | undefined, options: KeyOptions = {}): Promise<string> {
  return (await deviceKey(deviceId, serial, options)).keyB64;
}

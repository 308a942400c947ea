// The 32-byte LAN key that seals a WiFi device's traffic: held in LanStore, else
// fetched from the cloud account, else pushed to the device over Bluetooth.

import { bleProvisionLanKey, cloudGetDeviceLanKey, cloudListDevices } from '../bridge/commands';
import { errorText, withTimeLimit } from '../bridge/errors';
import type { RegisteredDevice } from '../bridge/types';
import { currentCloudSession } from '../cloud/currentSession';
import { useLanStore } from '../stores/lanStore';
import { CLOUD_KEY_LIMIT_MS, CloudKeyTimeout, LanEndpointError } from './types';

export const NO_KEY_YET = 'No WiFi key for this device yet — select WiFi once to set it up.';
export const SIGN_IN_REQUIRED = 'Sign in required';
export const NOT_REGISTERED = 'Device not registered to your account';
export const CONNECT_OVER_BLE_ONCE = 'Connect this device over Bluetooth once to set up the WiFi route.';
export const NO_BLUETOOTH_NO_CLOUD =
  'This computer has no Bluetooth available, and the WiFi key could not be fetched from your account either. ' +
  'Sign in to Zelvo Cloud, or set this device up once on a computer with Bluetooth.';

const sameSerial = (a: string | null | undefined, b: string) =>
  typeof a === 'string' && a.toUpperCase() === b.toUpperCase();

/**
 * The account's record of this device. The account's only device stands in for
 * an unknown serial, and for a known one only when it has no serial on record:
 * a record of another controller never hands this one its key.
 */
export function matchCloudDevice(
  devices: readonly RegisteredDevice[],
  serial: string | undefined,
): RegisteredDevice | undefined {
  const known = serial !== undefined && serial !== '';
  if (known) {
    const bySerial = devices.find((device) => sameSerial(device.serial_number, serial));
    if (bySerial) return bySerial;
  }
  if (devices.length !== 1) return undefined;
  const only = devices[0]!;
  return !known || !only.serial_number ? only : undefined;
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

async function fetchKey(deviceId: string, serial: string | undefined, refreshKey: boolean): Promise<string> {
  const lan = () => useLanStore.getState();
  let cloudError: unknown;
  try {
    const key = await withTimeLimit(cloudLanKey(serial), CLOUD_KEY_LIMIT_MS, () => new CloudKeyTimeout());
    lan().setKey(deviceId, key);
    console.info(`[lan-key] ${deviceId} key from CLOUD`);
    if (refreshKey) {
      try {
        await bleProvisionLanKey(deviceId, key);
        console.info(`[lan-key] ${deviceId} key synced to the device over BLE`);
      } catch (error) {
        console.warn(`[lan-key] ${deviceId} could not sync the key over BLE (${errorText(error)}) — the device keeps its own`);
      }
    }
    return key;
  } catch (error) {
    cloudError = error;
  }

  const held = lan().keyByDevice[deviceId] ?? null;
  try {
    const key = await bleProvisionLanKey(deviceId, held);
    lan().setKey(deviceId, key);
    console.info(`[lan-key] ${deviceId} key pushed over BLE (${held !== null ? 're-pushed the held key' : 'newly minted'})`);
    return key;
  } catch (bleError) {
    console.error(`[lan-key] ${deviceId} could not establish a key.`);
    console.error(`[lan-key]   cloud leg: ${errorText(cloudError)}`);
    console.error(`[lan-key]   BLE leg:   ${errorText(bleError)}`);
    throw bleLegFailure(bleError, cloudError);
  }
}

// Callers asking for one device's key at the same time share one fetch.
const fetchesInFlight = new Map<string, Promise<string>>();

export interface KeyOptions {
  refreshKey?: boolean;
  establishKey?: boolean;
}

/** The device's LAN key, or a LanEndpointError. */
export async function lanKeyForDevice(
  deviceId: string,
  serial: string | undefined,
  { refreshKey = false, establishKey = false }: KeyOptions = {},
): Promise<string> {
  // The stored keys are read once at start; nothing may decide a key is missing before that.
  await useLanStore.getState().loadKeys();
  if (!refreshKey) {
    const held = useLanStore.getState().keyByDevice[deviceId];
    if (held !== undefined) {
      console.info(`[lan-key] ${deviceId} key from CACHE`);
      return held;
    }
  }
  if (!establishKey) throw new LanEndpointError('no-key', NO_KEY_YET);

  const running = fetchesInFlight.get(deviceId);
  if (running) return running;
  const fetch = fetchKey(deviceId, serial, refreshKey).finally(() => fetchesInFlight.delete(deviceId));
  fetchesInFlight.set(deviceId, fetch);
  return fetch;
}

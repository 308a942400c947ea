// The account's copy of a controller's LAN key, looked up by the serial the
// controller itself reported. Whether the account was asked and said "none"
// (a key may then be made) or could not be asked (nothing may be made: the
// account may hold a key the device uses) are different answers.

import { cloudGetDeviceLanKey, cloudListDevices } from '../bridge/commands';
import { errorText, withTimeLimit } from '../bridge/errors';
import type { RegisteredDevice } from '../bridge/types';
import { currentCloudSession, sessionRefused } from '../cloud/currentSession';
import type { CloudSession } from '../cloud/sessionStorage';
import { sameSerial } from './deviceSerials';
import { CLOUD_KEY_LIMIT_MS, CloudKeyTimeout, LanEndpointError } from './types';

export const SIGN_IN_REQUIRED = 'Sign in required';
export const NOT_REGISTERED = 'Device not registered to your account';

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

const mentions = (error: unknown, ...codes: string[]) => codes.some((code) => errorText(error).includes(`HTTP ${code}`));

/** What the account says of a device's key: its key, or that it has none (and why). */
export type AccountKey = { key: string } | { none: LanEndpointError };

/**
 * Asks the account for the key of the device with this serial. It has none
 * when nobody is signed in, when it lists no device of that serial, or when
 * the key read answers that the device is not registered (403, 404). A
 * refused session (401) is refreshed once and asked again, else it ends and
 * nobody is signed in. Any other failure (the listing failed, a refresh that
 * could not be made, a server error, no answer within the limit) rejects: what
 * the account holds is then unknown.
 */
export function accountKey(serial: string | undefined, limitMs = CLOUD_KEY_LIMIT_MS): Promise<AccountKey> {
  // The call itself is not stopped when the limit passes.
  return withTimeLimit(askAccount(serial), limitMs, () => new CloudKeyTimeout());
}

async function askAccount(serial: string | undefined, session = currentCloudSession(), renewed = false): Promise<AccountKey> {
  if (!session) return { none: new LanEndpointError('not-signed-in', SIGN_IN_REQUIRED) };
  try {
    return await askWith(session.accessToken, serial);
  } catch (error) {
    if (!mentions(error, '401')) throw error;
    // Refused: refreshed once and asked again, else the session ends and this is asked as not signed in.
    let next: CloudSession | null;
    try {
      next = await sessionRefused(session.accessToken, { refresh: !renewed });
    } catch {
      throw error;
    }
    return askAccount(serial, next, true);
  }
}

async function askWith(accessToken: string, serial: string | undefined): Promise<AccountKey> {
  const device = matchCloudDevice(await cloudListDevices(accessToken), serial);
  if (!device) return { none: new LanEndpointError('not-registered', NOT_REGISTERED) };
  try {
    return { key: await cloudGetDeviceLanKey(device.device_id, accessToken) };
  } catch (error) {
    if (mentions(error, '403', '404')) return { none: new LanEndpointError('not-registered', NOT_REGISTERED) };
    throw error;
  }
}

function cloudFailure(error: unknown): unknown {
  if (mentions(error, '401')) return new LanEndpointError('not-signed-in', SIGN_IN_REQUIRED);
  if (mentions(error, '403', '404')) return new LanEndpointError('not-registered', NOT_REGISTERED);
  return error;
}

/** The account's LAN key of the device with this serial. */
export async function cloudLanKey(serial: string | undefined): Promise<string> {
  let answer: AccountKey;
  try {
    answer = await askAccount(serial);
  } catch (error) {
    throw cloudFailure(error);
  }
  if ('none' in answer) throw answer.none;
  return answer.key;
}

/** The key step's text when the account could not be asked. */
export function accountUnreadable(error: unknown): string {
  return `Couldn't get the WiFi key from your account — ${errorText(error)}. It is tried again shortly.`;
}

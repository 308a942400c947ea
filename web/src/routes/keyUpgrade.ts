// What earlier releases stored, taken up once, at the first start that knows
// whose a key is. They kept a serial read at an address as told whenever the
// key it was read with was vouched: no serial they kept counts as told (the
// device's next Bluetooth link tells it again). A vouch of theirs stands while
// nothing here says the key or its serial is another device's. A key they kept
// with no vouch beside an endpoint they had proven (serialProven on disk), or
// the account's key for the serial kept, is taken as the device's own for that
// serial while it is still kept for it, no other managed device holds the key
// or told that serial, and the device is not linked over Bluetooth (a linked
// device tells its serial there, which decides instead). A Bluetooth-told
// serial that differs later drops key, vouch and endpoint to candidates
// (deviceSerials). Until either controller is heard over Bluetooth, a device
// an earlier release bound to another stays bound: nothing here tells them apart.

import { errorText } from '../bridge/errors';
import { currentCloudSession } from '../cloud/currentSession';
import { useAppStore } from '../stores/appStore';
import { DEMO_DEVICE_ID } from '../stores/constants';
import { useDeviceSerialStore } from '../stores/deviceSerialStore';
import { useLanStore, vouchedSerial } from '../stores/lanStore';
import { readJson, writeJson } from '../stores/storage';
import { accountKey } from './accountKey';
import { isBleReady } from './connectionRoutes';
import { keyHolder, knownSerial, sameSerial, serialOwner, toldSerial } from './deviceSerials';

/** Set once the stored keys were taken up: later starts leave them as they are. */
export const STORAGE_KEYS_UPGRADED = 'zelvo_lan_keys_upgraded';

/** Marks the take-up done (a start with nothing from an earlier release, as the tests start). */
export function markStoredKeysUpgraded(): void {
  writeJson(STORAGE_KEYS_UPGRADED, true);
}

let running: Promise<void> | null = null;

/** Runs the take-up unless done; callers at the same time share it. Never fails. */
export function upgradeStoredKeys(): Promise<void> {
  if (readJson(STORAGE_KEYS_UPGRADED) === true) return Promise.resolve();
  running ??= takeUp().finally(() => {
    running = null;
  });
  return running;
}

const isLinked = (deviceId: string) =>
  isBleReady(useAppStore.getState().scanSnapshot.discoveredDevices.find((s) => s.deviceId === deviceId));

async function takeUp(): Promise<void> {
  // Which keys earlier releases held is unknown until the keyring was read: taken up at a later call.
  try {
    await useLanStore.getState().ensureKeys();
  } catch {
    return;
  }
  const managed = useAppStore
    .getState()
    .cachedManagedDevices.map((entry) => entry.deviceId)
    .filter((id) => id !== DEMO_DEVICE_ID);
  for (const deviceId of managed) {
    const lan = useLanStore.getState();
    const key = lan.keyByDevice[deviceId];
    if (key === undefined) continue;
    const serial = knownSerial(deviceId);
    const vouched = vouchedSerial(lan, deviceId, key);
    const toldByAnother = (candidate: string) => {
      const owner = serialOwner(candidate, deviceId);
      return owner !== undefined && toldSerial(owner) !== undefined;
    };
    const alone = keyHolder(key, deviceId) === undefined;
    if (vouched !== undefined) {
      // A vouch of theirs stands while nothing here says the key or its serial is another's.
      if (alone && !toldByAnother(vouched) && (serial === undefined || sameSerial(serial, vouched))) continue;
      console.info(`[lan-key] ${deviceId} the vouch an earlier release kept for ${vouched} is another device's — dropped`);
      useLanStore.getState().dropVouches(deviceId);
      continue;
    }
    const own =
      serial !== undefined &&
      !isLinked(deviceId) &&
      alone &&
      !toldByAnother(serial) &&
      (sameSerial(lan.endpointByDevice[deviceId]?.serial, serial) || (await isAccountKey(deviceId, serial, key)));
    if (own) {
      console.info(`[lan-key] ${deviceId} the key kept by an earlier release is taken as its own for ${serial}`);
      useLanStore.getState().vouch(deviceId, key, serial);
    }
  }
  // Demoted only now: a serial another device was said to tell keeps a key from being taken as this one's.
  const serials = useDeviceSerialStore.getState();
  for (const [deviceId, serial] of Object.entries(serials.toldByDevice)) {
    serials.forgetSerial(deviceId);
    serials.keepSerial(deviceId, serial, false);
  }
  markStoredKeysUpgraded();
}

async function isAccountKey(deviceId: string, serial: string, key: string): Promise<boolean> {
  if (!currentCloudSession()) return false;
  try {
    const account = await accountKey(serial);
    return 'key' in account && account.key === key;
  } catch (error) {
    console.warn(`[lan-key] ${deviceId} the account could not be asked for the key kept by an earlier release (${errorText(error)})`);
    return false;
  }
}

// The key for a candidate: the 32-byte LAN key that seals a WiFi device's
// traffic, as offers to prove at an address. A held key is the device's own
// when it was vouched for it: the account's key for the serial the device told
// over Bluetooth, a key made here and delivered over its own link (vouched
// for no serial when the device has none), or a candidate a proof confirmed by
// reading the told serial there. A key held without that (kept by an older
// build, or moved here from another device) is only a candidate: tried, never
// pushed. A key that must be pushed is the account's for the told serial, else
// one this page makes, stores and only then pushes over Bluetooth.

import { bleProvisionLanKey } from '../bridge/commands';
import { errorText } from '../bridge/errors';
import { currentCloudSession } from '../cloud/currentSession';
import { useAppStore } from '../stores/appStore';
import { INITIAL_SNAPSHOT } from '../stores/constants';
import { LanKeysUnreadable, useLanStore, vouchedSerial } from '../stores/lanStore';
import { accountKey, accountUnreadable, type AccountKey } from './accountKey';
import { channelOf } from './channel';
import { isBleReady } from './connectionRoutes';
import { keyHolder, readSerialOverBle, serialAskedThisLink, toldSerial } from './deviceSerials';
import { upgradeStoredKeys } from './keyUpgrade';
import { LanEndpointError } from './types';

export { cloudLanKey, matchCloudDevice, NOT_REGISTERED, SIGN_IN_REQUIRED } from './accountKey';

export const NO_KEY_YET = 'No WiFi key for this device yet — select WiFi once to set it up.';
export const CONNECT_OVER_BLE_ONCE = 'Connect this device over Bluetooth once to set up the WiFi route.';
export const SHARED_KEY =
  'This WiFi key is also held for another device — connect this one over Bluetooth once to give it a key of its own.';
export const NO_BLUETOOTH_NO_CLOUD =
  'This computer has no Bluetooth available, and the WiFi key could not be fetched from your account either. ' +
  'Sign in to Zelvo Cloud, or set this device up once on a computer with Bluetooth.';
/** The same to a user who is signed in: the account was asked already. */
export const NO_BLUETOOTH_SIGNED_IN =
  'This computer has no Bluetooth available, and your account holds no WiFi key for this device. ' +
  'Set this device up once on a computer with Bluetooth.';

const noBluetoothText = () => (currentCloudSession() ? NO_BLUETOOTH_SIGNED_IN : NO_BLUETOOTH_NO_CLOUD);

export function keysUnreadable(reason: unknown): string {
  return `Couldn't read the stored WiFi keys — ${errorText(reason)}. Unlock the system keyring, then try again.`;
}

export function keyNotSaved(reason: unknown): string {
  return `Couldn't save the WiFi key — ${errorText(reason)}. Unlock the system keyring, then try again.`;
}

/**
 * What a key made here and delivered over the device's own link is vouched
 * for while the device has no serial: its own, though no serial names it.
 */
export const MADE_HERE = '#made-here';

/** A key to prove at an address, and what it is known to be. */
export interface KeyOffer {
  keyB64: string;
  /** The serial it was vouched for; none for a candidate, or for a key made here for a device without serial. */
  vouchedFor: string | undefined;
  /** Made here and delivered over the device's own link, to a device without serial. */
  madeHere?: boolean;
  /** held: in the keyring; pending: stored before a push; account: fresh from the account, not stored yet. */
  origin: 'held' | 'pending' | 'account';
  /**
   * Made here and delivered over this device's own Bluetooth link just now:
   * no other controller has it, so whatever answers to it is this device.
   */
  fresh?: boolean;
}

const lan = () => useLanStore.getState();

/** The keys held for the device, the one pushed last (its outcome unknown) first. */
function heldOffers(deviceId: string): KeyOffer[] {
  const state = lan();
  const offer = (keyB64: string | undefined, origin: KeyOffer['origin']): KeyOffer[] => {
    if (keyB64 === undefined) return [];
    const vouch = vouchedSerial(state, deviceId, keyB64);
    return [vouch === MADE_HERE ? { keyB64, vouchedFor: undefined, madeHere: true, origin } : { keyB64, vouchedFor: vouch, origin }];
  };
  const held = state.keyByDevice[deviceId];
  const pending = state.pendingKeyByDevice[deviceId];
  return [...offer(pending === held ? undefined : pending, 'pending'), ...offer(held, 'held')];
}

function bleLegFailure(bleError: unknown, accountNone: LanEndpointError | undefined): unknown {
  const text = errorText(bleError);
  const lower = text.toLowerCase();
  if (['not connected', 'no session', 'not found', 'unknown device'].some((word) => lower.includes(word))) {
    return new LanEndpointError('no-key', CONNECT_OVER_BLE_ONCE);
  }
  if (lower.includes('adapter')) return new LanEndpointError('no-key', noBluetoothText());
  if (accountNone?.kind === 'not-registered') return accountNone;
  return new LanEndpointError('no-key', `Could not set the WiFi key: ${text}`);
}

/** The key pushed over Bluetooth in the device's turn, ahead of the jobs that wait for the endpoint it opens. */
const provisionOverBle = (deviceId: string, keyB64: string) =>
  channelOf(deviceId).run({ label: 'ble_provision_lan_key', route: 'ble', ahead: true }, () => bleProvisionLanKey(deviceId, keyB64));

const couldNotSet = (error: unknown) => new LanEndpointError('no-key', `Could not set the WiFi key: ${errorText(error)}`);

// A push that timed out may have reached the device all the same.
const mayHaveArrived = (error: unknown) => errorText(error).toLowerCase().includes('timed out');

/** The device service has said this computer has no Bluetooth adapter. */
export const noBluetooth = () => {
  const snapshot = useAppStore.getState().scanSnapshot;
  return snapshot !== INITIAL_SNAPSHOT && !snapshot.transportReady;
};

const isLinked = (deviceId: string) =>
  isBleReady(useAppStore.getState().scanSnapshot.discoveredDevices.find((s) => s.deviceId === deviceId));

/** 32 random bytes as padded standard base64. */
export function mintLanKey(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(32));
  return btoa(String.fromCharCode(...bytes));
}

/**
 * The device's serial for the key work: the one it told itself, or tells over
 * Bluetooth now when linked. A serial only kept (read at an address, where it
 * may have been another controller's) names no account record and no key.
 */
async function serialForKeyWork(deviceId: string, kept: string | undefined, bleFailure: unknown): Promise<string | undefined> {
  const told = toldSerial(deviceId);
  if (told) return told;
  // Without any serial a key minted now could re-key a controller the account holds a key of.
  if (bleFailure !== undefined) {
    if (kept) return undefined;
    throw couldNotSet(bleFailure);
  }
  try {
    await readSerialOverBle(deviceId);
    return toldSerial(deviceId);
  } catch (error) {
    if (kept) return undefined;
    throw couldNotSet(error);
  }
}

/**
 * Stores the key as pending, pushes it, and holds it once the device has it.
 * A refused write pushes nothing; a push that may have arrived keeps both
 * keys for the proof to tell apart; one that surely did not drops the new one.
 */
async function storeThenPush(deviceId: string, key: string, serial: string | undefined, how: { fresh: boolean; replacesShared: boolean }): Promise<KeyOffer[]> {
  // A key made here is the device's whatever it reads: no other controller was ever given it.
  const vouch = serial ?? (how.fresh ? MADE_HERE : undefined);
  try {
    await lan().setPendingKey(deviceId, key, vouch);
  } catch (error) {
    console.error(`[lan-key] ${deviceId} the new key could not be stored (${errorText(error)}) — nothing pushed`);
    throw new LanEndpointError('no-key', keyNotSaved(error));
  }
  try {
    const delivered = await provisionOverBle(deviceId, key);
    if (delivered !== key) console.warn(`[lan-key] ${deviceId} the device took the key in another form`);
  } catch (error) {
    if (mayHaveArrived(error)) {
      console.warn(`[lan-key] ${deviceId} the key push timed out (${errorText(error)}) — the new and the held key stay candidates`);
      const offers = heldOffers(deviceId);
      return how.replacesShared ? offers.filter((offer) => offer.origin === 'pending') : offers;
    }
    await lan().dropPendingKey(deviceId).catch(() => undefined);
    throw error;
  }
  // Already stored as pending: a refused write now leaves both to the proof at the next start.
  await lan().promotePendingKey(deviceId).catch(() => undefined);
  return [{ keyB64: key, vouchedFor: serial, origin: 'held', fresh: how.fresh, madeHere: how.fresh && serial === undefined }];
}

interface Establish {
  refreshKey: boolean;
  /** The held key is another device's too: it is not this device's to keep or re-push. */
  replacesShared: boolean;
  bleFailure: unknown;
}

async function establishKey(deviceId: string, knownSerial: string | undefined, how: Establish): Promise<KeyOffer[]> {
  const serial = await serialForKeyWork(deviceId, knownSerial, how.bleFailure);
  // Without a serial, a key of its own is given only to a device that told none over its link just now.
  if (how.replacesShared && !serial && !serialAskedThisLink(deviceId)) throw new LanEndpointError('no-key', SHARED_KEY);
  let account: AccountKey;
  try {
    account = await accountKey(serial);
  } catch (error) {
    console.error(`[lan-key] ${deviceId} the account could not be asked for its key (${errorText(error)}) — nothing made or pushed`);
    throw new LanEndpointError('no-key', accountUnreadable(error));
  }
  const held = how.replacesShared ? [] : heldOffers(deviceId);

  if ('key' in account) {
    console.info(`[lan-key] ${deviceId} key from CLOUD`);
    if (!how.refreshKey) {
      // The account's copy is the device's key: kept as it is, vouched for the serial it was asked by.
      lan().setKey(deviceId, account.key, serial).catch(() => undefined);
      return [{ keyB64: account.key, vouchedFor: serial, origin: 'held' }];
    }
    // A refreshed key replaces the held one only once the device is known to use it.
    try {
      const offers = await storeThenPush(deviceId, account.key, serial, { fresh: false, replacesShared: how.replacesShared });
      console.info(`[lan-key] ${deviceId} key synced to the device over BLE`);
      return offers;
    } catch (error) {
      if (error instanceof LanEndpointError) throw error;
      console.warn(`[lan-key] ${deviceId} could not sync the key over BLE (${errorText(error)}) — the device keeps its own`);
      return [{ keyB64: account.key, vouchedFor: serial, origin: 'account' }, ...held];
    }
  }

  // A key that must be pushed is never one held from before, whatever it is
  // vouched for: one an earlier release kept may be another controller's, which
  // would then open this one's frames. The device gets a new one, made here.
  // Signed in, a device whose serial is unknown may be one the account holds a
  // key of; one that told none over its link just now has none the account could name.
  if (!serial && currentCloudSession() && !serialAskedThisLink(deviceId)) throw new LanEndpointError('no-key', noBluetooth() ? noBluetoothText() : CONNECT_OVER_BLE_ONCE);
  try {
    const offers = await storeThenPush(deviceId, mintLanKey(), serial, { fresh: true, replacesShared: how.replacesShared });
    console.info(`[lan-key] ${deviceId} key pushed over BLE (newly minted)`);
    return offers;
  } catch (bleError) {
    if (bleError instanceof LanEndpointError) throw bleError;
    console.error(`[lan-key] ${deviceId} could not establish a key.`);
    console.error(`[lan-key]   cloud leg: ${errorText(account.none)}`);
    console.error(`[lan-key]   BLE leg:   ${errorText(bleError)}`);
    throw bleLegFailure(bleError, account.none);
  }
}

/**
 * A key held without a vouch is the device's own after all when, signed in,
 * the account's key for the serial the device told over Bluetooth is that key.
 * A serial only kept names nothing: it may have been read at another
 * controller's address. Any failure leaves it a candidate.
 */
async function vouchedByAccount(deviceId: string, offers: KeyOffer[]): Promise<KeyOffer[]> {
  const serial = toldSerial(deviceId);
  if (!serial || !currentCloudSession() || offers.every((offer) => offer.vouchedFor !== undefined || offer.madeHere)) return offers;
  try {
    const account = await accountKey(serial);
    if (!('key' in account)) return offers;
    return offers.map((offer) => {
      if (offer.vouchedFor !== undefined || offer.madeHere || offer.keyB64 !== account.key) return offer;
      console.info(`[lan-key] ${deviceId} the held key is the account's for ${serial}`);
      lan().vouch(deviceId, offer.keyB64, serial);
      return { ...offer, vouchedFor: serial };
    });
  } catch (error) {
    console.warn(`[lan-key] ${deviceId} the account could not confirm the held key (${errorText(error)})`);
    return offers;
  }
}

/**
 * A key made here, stored, then pushed over the device's link, whatever it
 * holds: the account's copy may be the very key whose counters must start
 * afresh. Fails when the device cannot take it now.
 */
export async function giveNewKey(deviceId: string): Promise<void> {
  try {
    await lan().ensureKeys();
  } catch (error) {
    throw new LanEndpointError('no-key', keysUnreadable(error instanceof LanKeysUnreadable ? error.reason : error));
  }
  const serial = toldSerial(deviceId);
  const offers = await storeThenPush(deviceId, mintLanKey(), serial, { fresh: true, replacesShared: false });
  if (!offers.some((offer) => offer.fresh)) throw new Error('the key push did not end');
  console.info(`[lan-key] ${deviceId} key pushed over BLE (newly minted)`);
}

// Callers asking for one device's key at the same time share one fetch.
const fetchesInFlight = new Map<string, Promise<KeyOffer[]>>();

export interface KeyOptions {
  refreshKey?: boolean;
  establishKey?: boolean;
  /** Why the device's serial could not be read over Bluetooth, when that was tried already. */
  bleSerialFailure?: unknown;
}

/** The keys to prove the device with, best first: held, else established; on a refresh a fresh one, else the held ones. */
export async function keysFor(
  deviceId: string,
  serial: string | undefined,
  { refreshKey = false, establishKey: establish = false, bleSerialFailure }: KeyOptions = {},
): Promise<KeyOffer[]> {
  // Until the stored keys have been read nothing may decide a key is missing:
  // a key made now would be pushed to the device and written over its stored one.
  try {
    await lan().ensureKeys();
  } catch (error) {
    const reason = error instanceof LanKeysUnreadable ? error.reason : error;
    console.error(`[lan-key] ${deviceId} the stored keys could not be read (${errorText(reason)}) — no key is made or pushed`);
    throw new LanEndpointError('no-key', keysUnreadable(reason));
  }
  await upgradeStoredKeys();
  const held = heldOffers(deviceId);
  const sharedWith = held.length > 0 ? keyHolder(held[held.length - 1]!.keyB64, deviceId) : undefined;
  if (sharedWith !== undefined) {
    // Refused either way until the device has a key of its own, which only its Bluetooth link can give it.
    console.warn(`[lan-key] ${deviceId} its key is also held for ${sharedWith}`);
    if (!establish || !isLinked(deviceId)) throw new LanEndpointError('no-key', SHARED_KEY);
  } else if (!refreshKey && held.length > 0) {
    console.info(`[lan-key] ${deviceId} key from CACHE`);
    return vouchedByAccount(deviceId, held);
  }
  if (!establish) {
    if (held.length > 0 && sharedWith === undefined) return held;
    throw new LanEndpointError('no-key', NO_KEY_YET);
  }

  let running = fetchesInFlight.get(deviceId);
  if (!running) {
    running = establishKey(deviceId, serial, { refreshKey, replacesShared: sharedWith !== undefined, bleFailure: bleSerialFailure }).finally(() =>
      fetchesInFlight.delete(deviceId),
    );
    fetchesInFlight.set(deviceId, running);
  }
  try {
    return await running;
  } catch (error) {
    // No fresh key to be had: the held one is still worth proving as it stands.
    if (refreshKey && held.length > 0 && sharedWith === undefined) {
      console.warn(`[lan-key] ${deviceId} no fresh key (${errorText(error)}) — trying the held one`);
      return held;
    }
    throw error;
  }
}

/** The device's LAN key, or a LanEndpointError. */
export async function lanKeyForDevice(deviceId: string, serial: string | undefined, options: KeyOptions = {}): Promise<string> {
  return (await keysFor(deviceId, serial, options))[0]!.keyB64;
}

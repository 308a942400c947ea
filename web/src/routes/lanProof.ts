// The proof, and what it keeps. A candidate address is the device's only once
// an exchange sealed with one of its keys succeeds there and the serial read
// there is the one the key was vouched for — or, for a key only held, the
// serial the device told over Bluetooth; a key made here for a device without
// serial takes any answer but a serial another managed device told. Nothing is
// stored before that; once it holds, the endpoint, the key (and its vouch) and
// the serial are kept — as told only when the key was made here, else as read.

import { lanSendCommand } from '../bridge/commands';
import { errorText } from '../bridge/errors';
import { useLanStore } from '../stores/lanStore';
import { keepSerial, sameSerial, serialOfSystem, serialOwner, toldSerial } from './deviceSerials';
import { MADE_HERE, noBluetooth, type KeyOffer } from './lanKey';
import { LanEndpointError, type LanEndpoint } from './types';

/** Proving a candidate: the one exchange that shows the key opens the device there, and which device it is. */
export const PROOF_COMMAND = 'read_file';
export const PROOF_ARGS = { file: 'system.json' } as const;

/**
 * What a key held from before meets until the device's serial is known from
 * the device itself: only its Bluetooth link tells it (an account names a key
 * by a serial, which is what is not known yet).
 */
export const KEY_UNCONFIRMED = "This device's WiFi key isn't confirmed yet — connect it over Bluetooth once to confirm it.";

/** The same where this computer has no Bluetooth: what the user can do, since nothing here can confirm it. */
export const KEY_UNCONFIRMED_NO_BLUETOOTH =
  "This device's WiFi key isn't confirmed yet, and this computer has no Bluetooth to confirm it — connect a Bluetooth adapter, then connect the device over Bluetooth once.";

const unconfirmed = () => (noBluetooth() ? KEY_UNCONFIRMED_NO_BLUETOOTH : KEY_UNCONFIRMED);

export function anotherDeviceThere(ip: string, read: string | undefined): string {
  return `The controller at ${ip} is another one (${read ?? 'no serial'}). If this device moved, reboot it so it announces its new address.`;
}

export interface Proven {
  offer: KeyOffer;
  /** The serial read at the address. */
  read: string | undefined;
}

/** The one exchange, sealed with the offered key: the serial read there. */
async function exchange(candidate: LanEndpoint, offer: KeyOffer): Promise<string | undefined> {
  const reply = await lanSendCommand(candidate.ip, candidate.tcpPort, offer.keyB64, PROOF_COMMAND, { ...PROOF_ARGS });
  if (reply.status !== 'ok') throw new Error(`${PROOF_COMMAND} rejected: ${reply.detail || reply.status || 'unknown error'}`);
  return serialOfSystem(reply.data);
}

/** Whether the serial read with this key names this device; refuses (storing nothing) when it does not. */
function judge(deviceId: string, candidate: LanEndpoint, offer: KeyOffer, read: string | undefined): void {
  const refuse = (why: string, text: string, kind: 'no-key' | 'not-found' = 'not-found'): never => {
    console.warn(`[lan-resolve] ${deviceId} ${candidate.ip}: ${why} — nothing stored`);
    throw new LanEndpointError(kind, text);
  };
  const said = read ?? 'a controller without serial';
  const expected = offer.vouchedFor ?? toldSerial(deviceId);
  if (expected !== undefined) {
    if (!sameSerial(read, expected)) {
      // The key opens another controller: whatever it was vouched for, it is not this device's alone.
      if (offer.vouchedFor !== undefined) useLanStore.getState().dropVouches(deviceId);
      refuse(`answers as ${said}, not ${expected}`, anotherDeviceThere(candidate.ip, read));
    }
  } else if (!offer.fresh && !offer.madeHere) {
    refuse(`answers as ${said} to a key not confirmed as this device's`, unconfirmed(), 'no-key');
  }
  const owner = read === undefined ? undefined : serialOwner(read, deviceId);
  if (owner && toldSerial(owner) !== undefined) refuse(`answers as ${read}, which ${owner} told itself`, anotherDeviceThere(candidate.ip, read));
}

/**
 * Proves the candidate with each offered key in turn: a key the device does
 * not answer to gives way to the next. A refusal (the device there is another
 * one) ends the proof at once.
 */
export async function proveAt(deviceId: string, candidate: LanEndpoint, allOffers: readonly KeyOffer[]): Promise<Proven> {
  // A key no serial can confirm is not sent at all: whatever answered to it could not be kept.
  const offers = allOffers.filter((offer) => offer.vouchedFor !== undefined || offer.fresh || offer.madeHere || toldSerial(deviceId) !== undefined);
  if (offers.length === 0) {
    console.warn(`[lan-resolve] ${deviceId} ${candidate.ip}: its key is not confirmed as its own, and its serial was never told over Bluetooth — nothing sent`);
    throw new LanEndpointError('no-key', unconfirmed());
  }
  let failure: unknown;
  for (const [index, offer] of offers.entries()) {
    let read: string | undefined;
    try {
      read = await exchange(candidate, offer);
    } catch (error) {
      failure = error;
      if (index + 1 < offers.length) {
        console.warn(`[lan-resolve] ${deviceId} ${candidate.ip} does not answer to the ${offer.origin} key (${errorText(error)}) — trying the next`);
      }
      continue;
    }
    judge(deviceId, candidate, offer, read);
    console.info(`[lan-resolve] ${deviceId} ${candidate.ip} proven: answers as ${read ?? 'a controller without serial'}`);
    return { offer, read };
  }
  throw failure;
}

/**
 * What a proof keeps: the key the device answered to (vouched for the serial
 * read), the serial, the endpoint. The serial is as told only when the key was
 * made here: any other key's vouch may go back to a serial read somewhere.
 */
export function keepProven(deviceId: string, candidate: LanEndpoint, { offer, read }: Proven): void {
  const lan = useLanStore.getState();
  const madeHere = offer.fresh === true || offer.madeHere === true;
  const vouch = read ?? (madeHere ? MADE_HERE : undefined);
  if (offer.origin === 'held') {
    if (vouch !== undefined) lan.vouch(deviceId, offer.keyB64, vouch);
    // A key pushed since never reached the device.
    lan.dropPendingKey(deviceId).catch(() => undefined);
  } else lan.setKey(deviceId, offer.keyB64, vouch).catch(() => undefined);
  if (read !== undefined) keepSerial(deviceId, read, madeHere ? 'told' : 'read');
  lan.setEndpoint(deviceId, { ...candidate, serial: read ?? null, discoveredAt: Date.now() });
}

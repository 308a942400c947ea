// What a screen says when a device's WiFi route cannot reach it: words for the
// person, never the transport's own text, and Bluetooth offered in one click
// whenever Bluetooth reaches the device now.

import type { BleDeviceSession } from '../bridge/types';
import { useRouteStore } from '../stores/routeStore';
import { CONNECT_OVER_BLE_ONCE, NO_BLUETOOTH_NO_CLOUD, NO_BLUETOOTH_SIGNED_IN, NO_KEY_YET, SHARED_KEY } from './lanKey';
import { KEY_UNCONFIRMED, KEY_UNCONFIRMED_NO_BLUETOOTH } from './lanProof';
import type { ConnectionRouteId, RouteStatus } from './types';

export const WIFI_UNREACHED_CHIP = 'Not reachable over WiFi';
export const USE_BLUETOOTH = 'Use Bluetooth';
/** The most a route chip holds. */
export const CHIP_LIMIT = 60;

export function cantReachOverWifi(name: string): string {
  return `Can't reach ${name} over WiFi — it may have left the network.`;
}

// The short forms of this page's own sentences, for the chip; the sentence
// itself goes in the tooltip and the header.
const CHIP_FORMS: ReadonlyArray<readonly [string, string]> = [
  [KEY_UNCONFIRMED, 'WiFi key not confirmed — connect over Bluetooth once'],
  [KEY_UNCONFIRMED_NO_BLUETOOTH, 'WiFi key not confirmed — no Bluetooth here to confirm it'],
  [SHARED_KEY, 'WiFi key shared with another device'],
  [CONNECT_OVER_BLE_ONCE, 'Connect over Bluetooth once to set up WiFi'],
  [NO_BLUETOOTH_NO_CLOUD, 'No Bluetooth here, and no WiFi key from the account'],
  [NO_BLUETOOTH_SIGNED_IN, 'No Bluetooth here, and no WiFi key in your account'],
  [NO_KEY_YET, 'No WiFi key yet — select WiFi once to set it up'],
];
const CHIP_PREFIXES: ReadonlyArray<readonly [string, string]> = [
  ["Couldn't read the stored WiFi keys", "Couldn't read the stored WiFi keys — unlock the keyring"],
  ["Couldn't save the WiFi key", "Couldn't save the WiFi key — unlock the keyring"],
  ["Couldn't get the WiFi key from your account", "Couldn't get the WiFi key from your account"],
  ['Could not set the WiFi key', 'Could not set the WiFi key'],
];

/** A sentence in at most `CHIP_LIMIT` characters: its own short form, else cut at a word with an ellipsis. */
export function chipForm(sentence: string): string {
  const own = CHIP_FORMS.find(([whole]) => whole === sentence) ?? CHIP_PREFIXES.find(([start]) => sentence.startsWith(start));
  if (own) return own[1];
  if (sentence.length <= CHIP_LIMIT) return sentence;
  const cut = sentence.slice(0, CHIP_LIMIT - 1);
  // Cut between words: a word the limit splits goes whole.
  const space = /\s/.test(sentence[CHIP_LIMIT - 1]!) ? cut.length : cut.lastIndexOf(' ');
  return `${(space > CHIP_LIMIT / 2 ? cut.slice(0, space) : cut).replace(/[\s,;:—-]+$/, '')}…`;
}

/** Bluetooth reaches the device now: linked, or seen advertising. A listed session alone may be long gone. */
export function bluetoothReachesNow(session: BleDeviceSession | undefined): boolean {
  return session !== undefined && (session.connectionState === 'connected' || typeof session.lastSeenRssi === 'number');
}

export interface WifiProblem {
  text: string;
  /** Bluetooth reaches the device now: switching back is offered. */
  bluetoothReaches: boolean;
}

/** The WiFi route's problem in words, whenever the route cannot reach the device. */
export function wifiProblem(
  name: string,
  route: ConnectionRouteId,
  status: RouteStatus | undefined,
  session: BleDeviceSession | undefined,
): WifiProblem | null {
  const failure = route === 'wifi' ? standingFailure(status) : undefined;
  if (!failure) return null;
  const bluetoothReaches = bluetoothReachesNow(session);
  // While the route is checked again the failure is said only beside its way back.
  if (failure !== status && !bluetoothReaches) return null;
  const text = failure.unreachable ? cantReachOverWifi(name) : (failure.full ?? failure.detail ?? cantReachOverWifi(name));
  return { text, bluetoothReaches };
}

/** The route's failure that stands: the status itself, or the one a check under way is checking again. */
export function standingFailure(status: RouteStatus | undefined): RouteStatus | undefined {
  if (status?.health === 'error') return status;
  return status?.health === 'validating' ? status.lastFailure : undefined;
}

/** Puts the device on Bluetooth, as choosing it in the Device Manager does. */
export function switchToBluetooth(deviceId: string): void {
  useRouteStore.getState().setRoute(deviceId, 'ble', { pinned: true });
}

// Where a WiFi device is on the network, read in one direction: who the device
// is (deviceSerials), the candidate addresses (here: the stored endpoint, what
// mDNS discovery finds for its serial, the address it last reported over
// Bluetooth), the keys for a candidate (lanKey), the proof at the candidate and
// what it keeps (lanProof). An endpoint proven before with a key vouched for
// the device is trusted as it stands. A stale-key failure at the address a
// linked device reported over Bluetooth is that device's, and gives it a key of its own.

import { lanDiscover } from '../bridge/commands';
import { errorText } from '../bridge/errors';
import { DEMO_LAN_ADDRESS, isDemoAddress } from '../bridge/demoHook';
import type { LanDevice } from '../bridge/types';
import { useAppStore } from '../stores/appStore';
import { DEMO_DEVICE_ID } from '../stores/constants';
import { useDeviceDataStore } from '../stores/deviceDataStore';
import { useLanStore } from '../stores/lanStore';
import {
  dropForeignEndpoint,
  keepSerial,
  knownSerial,
  readSerialOverBle,
  sameSerial,
  serialAskedThisLink,
  serialOwner,
  toldSerial,
} from './deviceSerials';
import { isBleReady } from './connectionRoutes';
import { upgradeStoredKeys } from './keyUpgrade';
import { keysFor, type KeyOffer } from './lanKey';
import { keepProven, proveAt, type Proven } from './lanProof';
import {
  DEFAULT_TCP_PORT,
  DEFAULT_UDP_PORT,
  LanEndpointError,
  type ConnectionRouteId,
  type LanEndpoint,
  type ResolvedLanEndpoint,
} from './types';

/** The demo controller's simulator ignores the key; this stands in for one. */
export const DEMO_PLACEHOLDER_KEY = 'demo';

export const NO_DEVICE_ON_NETWORK =
  'No Zelvo device answered on this network. Check the device is on WiFi (its Network tab over Bluetooth shows what it thinks it is connected to).';

export function noMatchingDevice(count: number, serial: string | undefined): string {
  return (
    `Found ${count} Zelvo device(s) but none matching ${serial ?? 'this one'}. ` +
    'If the device recently rejoined WiFi it may still be advertising its old address — reboot it.'
  );
}

/** mDNS discovery; the list always ends with the demo controller's entry. */
export function discoverLanDevices(timeoutMs?: number, expectSerial?: string): Promise<LanDevice[]> {
  return lanDiscover(timeoutMs ?? null, expectSerial ?? null);
}

const hasSerial = (entry: LanDevice) => typeof entry.serial === 'string' && entry.serial !== '';

/**
 * The entry that may be this device: a candidate, to be proven at its address.
 * A lone entry stands in for an unknown serial unless it announces another
 * managed device's, and for a known one only when it announces no serial itself.
 */
export function matchLanDevice(
  entries: readonly LanDevice[],
  serial: string | undefined,
  deviceId?: string,
): LanDevice | undefined {
  if (serial !== undefined) {
    const bySerial = entries.find((entry) => sameSerial(entry.serial, serial));
    if (bySerial) return bySerial;
  }
  if (entries.length !== 1) return undefined;
  const only = entries[0]!;
  if (serial !== undefined) return hasSerial(only) ? undefined : only;
  if (deviceId !== undefined && hasSerial(only) && serialOwner(only.serial!, deviceId)) return undefined;
  return only;
}

const describeEntry = (entry: LanDevice) => `${entry.serial || entry.name}@${entry.ip}`;

export interface ResolveOptions {
  rediscover?: boolean;
  refreshKey?: boolean;
  establishKey?: boolean;
}

const nonEmpty = (text: string | null | undefined) => (text ? text : undefined);

/** The addresses worth proving when the stored one is not: the announced entry for the serial, else the one the device reported over Bluetooth. */
async function discoveredCandidate(deviceId: string, expected: string | undefined): Promise<LanEndpoint> {
  const entries = (await discoverLanDevices(undefined, expected)).filter((entry) => !isDemoAddress(entry.ip));
  const match = matchLanDevice(entries, expected, deviceId);
  const found = entries.length === 0 ? 'none' : entries.map(describeEntry).join(', ');
  console.info(`[lan-resolve] ${deviceId} want=${expected ?? '<any>'} found=${found} → ${match ? describeEntry(match) : 'NO MATCH'}`);
  if (match) return { ip: match.ip, tcpPort: match.tcpPort, udpPort: match.udpPort, serial: null, discoveredAt: Date.now() };
  const reported = reportedAddress(deviceId);
  if (reported !== undefined) {
    console.info(`[lan-resolve] ${deviceId} falling back to BLE-reported ip=${reported}`);
    return { ip: reported, tcpPort: DEFAULT_TCP_PORT, udpPort: DEFAULT_UDP_PORT, serial: null, discoveredAt: Date.now() };
  }
  throw new LanEndpointError('not-found', entries.length === 0 ? NO_DEVICE_ON_NETWORK : noMatchingDevice(entries.length, expected));
}

/** The address and key for one operation on the device, or a LanEndpointError. */
export async function resolveLanEndpoint(
  deviceId: string,
  serial: string | undefined,
  _route: ConnectionRouteId,
  options: ResolveOptions = {},
): Promise<ResolvedLanEndpoint> {
  if (deviceId === DEMO_DEVICE_ID) return { ip: DEMO_LAN_ADDRESS, tcpPort: DEFAULT_TCP_PORT, keyB64: DEMO_PLACEHOLDER_KEY };
  const keyOptions = { refreshKey: options.refreshKey ?? false, establishKey: options.establishKey !== false };
  await upgradeStoredKeys();

  // A device linked over Bluetooth tells its serial there, before any key is
  // used, once on every link unless it told it already (a serial only kept may
  // be a neighbour's): with it, discovery looks for this device rather than
  // for whatever answers, and a key held from before can be confirmed. Not
  // worth asking when no key could be used anyway (an automatic sweep over a
  // device without a key).
  let bleSerialFailure: unknown;
  const lan = useLanStore.getState();
  const keyPossible = keyOptions.establishKey || lan.keyByDevice[deviceId] !== undefined || lan.pendingKeyByDevice[deviceId] !== undefined;
  if (keyPossible && !toldSerial(deviceId) && !serialAskedThisLink(deviceId)) {
    try {
      await readSerialOverBle(deviceId);
    } catch (error) {
      bleSerialFailure = error;
      console.warn(`[lan-resolve] ${deviceId} could not read its serial over BLE (${errorText(error)})`);
    }
  }

  // Who the device is.
  let known = toldSerial(deviceId) ?? nonEmpty(serial) ?? knownSerial(deviceId);
  if (known) dropForeignEndpoint(deviceId);
  const stored = useLanStore.getState().endpointByDevice[deviceId];
  if (!known && stored?.serial && keepSerial(deviceId, stored.serial, 'read')) known = stored.serial;

  // Proven for this device before with a key vouched for it: trusted as it
  // stands, unless the device, linked now, reports another address over
  // Bluetooth (the router moved it; the stored one may be another controller's
  // now): that one is proven instead.
  // A report that is no news (the one there was when the stored address was
  // proven, read before the move discovery has since followed) proves nothing.
  const reported = reportedOverLink(deviceId);
  const news = reported !== undefined && reported !== reportAtProof.get(deviceId);
  const movedFrom = stored !== undefined && news && reported !== stored.ip ? stored : undefined;
  const provenBefore =
    stored !== undefined &&
    !options.rediscover &&
    movedFrom === undefined &&
    known !== undefined &&
    sameSerial(stored.serial, known) &&
    !reportedByAnother(deviceId, stored.ip);
  let offers: KeyOffer[] | undefined;
  if (provenBefore && !keyOptions.refreshKey) {
    offers = await keysFor(deviceId, known, { ...keyOptions, bleSerialFailure });
    const [best] = offers;
    if (best && sameSerial(best.vouchedFor, known)) return { ip: stored.ip, keyB64: best.keyB64, tcpPort: stored.tcpPort };
  }

  // The candidate: the address the linked device reports when it is not the
  // stored one, else the stored address unless it was proven for another
  // serial, else what discovery finds.
  const storedFits = stored !== undefined && !(stored.serial && known && !sameSerial(stored.serial, known));
  const unproven: LanEndpoint | undefined = options.rediscover
    ? undefined
    : movedFrom !== undefined
      ? { ip: reported!, tcpPort: DEFAULT_TCP_PORT, udpPort: DEFAULT_UDP_PORT, serial: null, discoveredAt: Date.now() }
      : storedFits
        ? stored
        : undefined;
  let candidate = unproven ?? (await discoveredCandidate(deviceId, known ?? nonEmpty(stored?.serial)));

  // The keys for it, the proof, and only then what is kept.
  offers ??= await keysFor(deviceId, known, { ...keyOptions, bleSerialFailure });
  const prove = async (at: LanEndpoint, with_: KeyOffer[]): Promise<Proven> => {
    try {
      return await proveAt(deviceId, at, with_);
    } catch (error) {
      // A linked device that told no serial can confirm no key held from before:
      // it is given one of its own over its link instead.
      const unconfirmable = error instanceof LanEndpointError && error.kind === 'no-key' && !toldSerial(deviceId) && serialAskedThisLink(deviceId);
      if (!unconfirmable || !keyOptions.establishKey || keyOptions.refreshKey) throw error;
      console.warn(`[lan-resolve] ${deviceId} told no serial over Bluetooth: its held key cannot be confirmed — giving it one of its own`);
      return proveAt(deviceId, at, await keysFor(deviceId, known, { ...keyOptions, refreshKey: true, bleSerialFailure }));
    }
  };
  let proven: Proven;
  try {
    proven = await prove(candidate, offers);
  } catch (error) {
    // The stored (or reported) address is another controller's now: the device is looked for where it is.
    if (candidate !== unproven || !(error instanceof LanEndpointError && error.kind === 'not-found')) throw error;
    const found = await discoveredCandidate(deviceId, known);
    if (found.ip === candidate.ip) throw error;
    console.warn(`[lan-resolve] ${deviceId} the address ${candidate.ip} is another controller's — trying ${found.ip}`);
    candidate = found;
    proven = await prove(candidate, offers);
  }
  keepProven(deviceId, candidate, proven);
  reportAtProof.set(deviceId, reportedAddress(deviceId));
  return { ip: candidate.ip, keyB64: proven.offer.keyB64, tcpPort: candidate.tcpPort };
}

/** Per device, the address it had reported over Bluetooth when an address was last proven for it. */
const reportAtProof = new Map<string, string | undefined>();

/** Forgets the reports seen at earlier proofs (a fresh start of the page's identity state). */
export function resetReportsAtProof(): void {
  reportAtProof.clear();
}

/** The address the device last reported as its own over Bluetooth. */
function reportedAddress(deviceId: string): string | undefined {
  const reported = useDeviceDataStore.getState().wifiStatusByDevice[deviceId]?.ip;
  return typeof reported === 'string' && reported !== '' ? reported : undefined;
}

/** The same, from a device linked now. */
function reportedOverLink(deviceId: string): string | undefined {
  const session = useAppStore.getState().scanSnapshot.discoveredDevices.find((s) => s.deviceId === deviceId);
  return isBleReady(session) ? reportedAddress(deviceId) : undefined;
}

/** Another managed device, linked now, reported this address as its own over Bluetooth: a stored endpoint there is proven again. */
function reportedByAnother(deviceId: string, ip: string): boolean {
  const reports = useDeviceDataStore.getState().wifiStatusByDevice;
  const sessions = useAppStore.getState().scanSnapshot.discoveredDevices;
  return sessions.some((session) => session.deviceId !== deviceId && isBleReady(session) && reports[session.deviceId]?.ip === ip);
}

/**
 * Whether an exchange that failed at this address failed on a device that
 * reported the address itself over its Bluetooth link, linked now: the
 * controller there is this one, and its key is stale (a reset, say), so a
 * key of its own is worth giving it rather than giving up.
 */
export function staleKeyAtReportedAddress(deviceId: string, ip: string): boolean {
  return reportedOverLink(deviceId) === ip;
}

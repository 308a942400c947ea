// Where a WiFi device is on the network: the endpoint stored once it was proven
// there, else a candidate (the stored address, what mDNS discovery finds for its
// serial, the address it last reported over Bluetooth) that is proven with the
// device's own key before anything about it is stored. The key comes from deviceKey.

import { lanDiscover, lanSendCommand } from '../bridge/commands';
import { errorText } from '../bridge/errors';
import { DEMO_LAN_ADDRESS, isDemoAddress } from '../bridge/demoHook';
import type { LanDevice } from '../bridge/types';
import { DEMO_DEVICE_ID } from '../stores/constants';
import { useDeviceDataStore } from '../stores/deviceDataStore';
import { useLanStore } from '../stores/lanStore';
import { dropForeignEndpoint, keepSerial, keyHolder, knownSerial, readSerialOverBle, sameSerial, serialOfSystem, serialOwner } from './deviceSerials';
import { CONNECT_OVER_BLE_ONCE, deviceKey, type DeviceKey } from './lanKey';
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

/** Proving a candidate: the one exchange that shows the key opens the device there, and which device it is. */
export const PROOF_COMMAND = 'read_file';
export const PROOF_ARGS = { file: 'system.json' } as const;

/**
 * Proves that the device at the candidate address is this one: an exchange with
 * the device's key succeeds there, and the serial read there is the device's
 * known one (or, while unknown, no other managed device's). Answers the serial
 * read; fails, storing nothing, otherwise.
 */
async function prove(deviceId: string, candidate: LanEndpoint, key: DeviceKey, known: string | undefined): Promise<string | undefined> {
  const refuse = (why: string): never => {
    console.warn(`[lan-resolve] ${deviceId} ${candidate.ip}: ${why} — nothing stored`);
    throw new LanEndpointError('no-key', CONNECT_OVER_BLE_ONCE);
  };
  const sharing = keyHolder(key.keyB64, deviceId);
  if (sharing) refuse(`its key is also held for ${sharing}`);

  const reply = await lanSendCommand(candidate.ip, candidate.tcpPort, key.keyB64, PROOF_COMMAND, { ...PROOF_ARGS });
  if (reply.status !== 'ok') {
    throw new Error(`${PROOF_COMMAND} rejected: ${reply.detail || reply.status || 'unknown error'}`);
  }
  const read = serialOfSystem(reply.data);
  if (known !== undefined) {
    if (!sameSerial(read, known)) refuse(`answers as ${read ?? 'a controller without serial'}, not ${known}`);
  } else if (read !== undefined) {
    const owner = serialOwner(read, deviceId);
    if (owner) refuse(`answers as ${read}, which is ${owner}`);
  }
  console.info(`[lan-resolve] ${deviceId} ${candidate.ip} proven: answers as ${read ?? 'a controller without serial'}`);
  return read;
}

/**
 * Proves the candidate with the key at hand. A candidate key from the account
 * that the device does not answer to gives way to the key held for it, which
 * is still the device's own.
 */
async function proveWithKey(
  deviceId: string,
  candidate: LanEndpoint,
  key: DeviceKey,
  known: string | undefined,
): Promise<{ key: DeviceKey; read: string | undefined }> {
  try {
    return { key, read: await prove(deviceId, candidate, key, known) };
  } catch (error) {
    const held = useLanStore.getState().keyByDevice[deviceId];
    if (key.own || error instanceof LanEndpointError || held === undefined || held === key.keyB64) throw error;
    console.warn(`[lan-resolve] ${deviceId} ${candidate.ip} does not answer to the account's key (${errorText(error)}) — trying the held one`);
    const own = { keyB64: held, own: true };
    return { key: own, read: await prove(deviceId, candidate, own, known) };
  }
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

  let known = nonEmpty(serial) ?? knownSerial(deviceId);
  if (known) dropForeignEndpoint(deviceId);
  const stored = useLanStore.getState().endpointByDevice[deviceId];
  if (!known && stored?.serial) {
    // The serial a stored endpoint holds was read there with the device's own key.
    known = stored.serial;
    keepSerial(deviceId, known);
  }

  // Proven for this device before: its address and key are trusted as they stand.
  if (stored && !options.rediscover && known && sameSerial(stored.serial, known)) {
    const offered = await deviceKey(deviceId, known, keyOptions);
    if (offered.own) return { ip: stored.ip, keyB64: offered.keyB64, tcpPort: stored.tcpPort };
    const { key } = await proveWithKey(deviceId, stored, offered, known);
    if (key === offered) useLanStore.getState().setKey(deviceId, key.keyB64);
    return { ip: stored.ip, keyB64: key.keyB64, tcpPort: stored.tcpPort };
  }

  // A device linked over Bluetooth tells its serial there first: with it,
  // discovery looks for this device rather than for whatever answers. Not worth
  // asking when no key could be used anyway (an automatic sweep over a device
  // without a key).
  let bleSerialFailure: unknown;
  const keyPossible = keyOptions.establishKey || useLanStore.getState().keyByDevice[deviceId] !== undefined;
  if (!known && keyPossible) {
    try {
      const read = await readSerialOverBle(deviceId);
      if (read.linked) known = read.serial;
    } catch (error) {
      bleSerialFailure = error;
      console.warn(`[lan-resolve] ${deviceId} could not read its serial over BLE (${errorText(error)})`);
    }
  }

  // A stored address proven for another serial is no candidate for this device.
  const storedFits = stored !== undefined && !(stored.serial && known && !sameSerial(stored.serial, known));
  let candidate: LanEndpoint | undefined = options.rediscover || !storedFits ? undefined : stored;
  if (!candidate) {
    const expected = known ?? nonEmpty(stored?.serial);
    const entries = (await discoverLanDevices(undefined, expected)).filter((entry) => !isDemoAddress(entry.ip));
    const match = matchLanDevice(entries, expected, deviceId);
    const found = entries.length === 0 ? 'none' : entries.map(describeEntry).join(', ');
    console.info(
      `[lan-resolve] ${deviceId} want=${expected ?? '<any>'} found=${found} → ${match ? describeEntry(match) : 'NO MATCH'}`,
    );
    if (match) {
      candidate = { ip: match.ip, tcpPort: match.tcpPort, udpPort: match.udpPort, serial: null, discoveredAt: Date.now() };
    } else {
      const reported = useDeviceDataStore.getState().wifiStatusByDevice[deviceId]?.ip;
      if (typeof reported === 'string' && reported !== '') {
        console.info(`[lan-resolve] ${deviceId} falling back to BLE-reported ip=${reported}`);
        candidate = { ip: reported, tcpPort: DEFAULT_TCP_PORT, udpPort: DEFAULT_UDP_PORT, serial: null, discoveredAt: Date.now() };
      }
    }
    if (!candidate) {
      throw new LanEndpointError(
        'not-found',
        entries.length === 0 ? NO_DEVICE_ON_NETWORK : noMatchingDevice(entries.length, expected),
      );
    }
  }

  const offered = await deviceKey(deviceId, known, { ...keyOptions, bleSerialFailure });
  const { key, read } = await proveWithKey(deviceId, candidate, offered, known);
  // Only now, with the device proven there, are its address, key and serial kept.
  if (!key.own) useLanStore.getState().setKey(deviceId, key.keyB64);
  if (read !== undefined && known === undefined) keepSerial(deviceId, read);
  useLanStore.getState().setEndpoint(deviceId, { ...candidate, serial: read ?? null, discoveredAt: Date.now() });
  return { ip: candidate.ip, keyB64: key.keyB64, tcpPort: candidate.tcpPort };
}

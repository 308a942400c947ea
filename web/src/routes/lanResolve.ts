// Where a WiFi device is on the network: the stored endpoint, else what mDNS
// discovery finds for its serial, else the address it last reported over
// Bluetooth. The key comes from lanKeyForDevice.

import { lanDiscover } from '../bridge/commands';
import { DEMO_LAN_ADDRESS, isDemoAddress } from '../bridge/demoHook';
import type { LanDevice } from '../bridge/types';
import { DEMO_DEVICE_ID } from '../stores/constants';
import { useDeviceDataStore } from '../stores/deviceDataStore';
import { useLanStore } from '../stores/lanStore';
import { lanKeyForDevice } from './lanKey';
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

const sameSerial = (a: string | null | undefined, b: string) =>
  typeof a === 'string' && a.toUpperCase() === b.toUpperCase();
const hasSerial = (entry: LanDevice) => typeof entry.serial === 'string' && entry.serial !== '';

/**
 * The entry that is this device. A lone entry stands in for an unknown serial,
 * and for a known one only when it reports no serial itself: an entry that says
 * it is another controller never gets this one's address or key.
 */
export function matchLanDevice(entries: readonly LanDevice[], serial: string | undefined): LanDevice | undefined {
  if (serial !== undefined) {
    const bySerial = entries.find((entry) => sameSerial(entry.serial, serial));
    if (bySerial) return bySerial;
  }
  if (entries.length !== 1) return undefined;
  const only = entries[0]!;
  return serial === undefined || !hasSerial(only) ? only : undefined;
}

const describeEntry = (entry: LanDevice) => `${entry.serial || entry.name}@${entry.ip}`;

export interface ResolveOptions {
  rediscover?: boolean;
  refreshKey?: boolean;
  establishKey?: boolean;
}

const nonEmpty = (text: string | null | undefined) => (text ? text : undefined);

/** The address and key for one operation on the device, or a LanEndpointError. */
export async function resolveLanEndpoint(
  deviceId: string,
  serial: string | undefined,
  _route: ConnectionRouteId,
  options: ResolveOptions = {},
): Promise<ResolvedLanEndpoint> {
  if (deviceId === DEMO_DEVICE_ID) return { ip: DEMO_LAN_ADDRESS, tcpPort: DEFAULT_TCP_PORT, keyB64: DEMO_PLACEHOLDER_KEY };

  const stored = useLanStore.getState().endpointByDevice[deviceId];
  let endpoint: LanEndpoint | undefined = options.rediscover ? undefined : stored;
  if (!endpoint) {
    const expected = nonEmpty(serial) ?? nonEmpty(stored?.serial);
    const entries = (await discoverLanDevices(undefined, expected)).filter((entry) => !isDemoAddress(entry.ip));
    const match = matchLanDevice(entries, expected);
    const found = entries.length === 0 ? 'none' : entries.map(describeEntry).join(', ');
    console.info(
      `[lan-resolve] ${deviceId} want=${expected ?? '<any>'} found=${found} → ${match ? describeEntry(match) : 'NO MATCH'}`,
    );
    const now = Date.now();
    if (match) {
      // The entry's serial is never taken for this device's: a lone entry standing
      // in for an unknown serial may be another controller, whose key must not follow.
      endpoint = {
        ip: match.ip,
        tcpPort: match.tcpPort,
        udpPort: match.udpPort,
        serial: nonEmpty(serial) ?? nonEmpty(stored?.serial) ?? null,
        discoveredAt: now,
      };
    } else {
      const reported = useDeviceDataStore.getState().wifiStatusByDevice[deviceId]?.ip;
      if (typeof reported === 'string' && reported !== '') {
        console.info(`[lan-resolve] ${deviceId} falling back to BLE-reported ip=${reported}`);
        endpoint = {
          ip: reported,
          tcpPort: DEFAULT_TCP_PORT,
          udpPort: DEFAULT_UDP_PORT,
          serial: nonEmpty(serial) ?? nonEmpty(stored?.serial) ?? null,
          discoveredAt: now,
        };
      }
    }
    if (!endpoint) {
      throw new LanEndpointError(
        'not-found',
        entries.length === 0 ? NO_DEVICE_ON_NETWORK : noMatchingDevice(entries.length, expected),
      );
    }
  }

  const keyB64 = await lanKeyForDevice(deviceId, nonEmpty(serial) ?? nonEmpty(endpoint.serial), {
    refreshKey: options.refreshKey ?? false,
    establishKey: options.establishKey !== false,
  });
  // Only a resolution that ends with a key is kept; a failed one changes nothing.
  if (endpoint !== stored) useLanStore.getState().setEndpoint(deviceId, endpoint);
  return { ip: endpoint.ip, keyB64, tcpPort: endpoint.tcpPort };
}

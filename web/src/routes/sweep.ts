// The network sweep: managed devices found on the local network move from
// Bluetooth to WiFi, and pinned WiFi devices are checked again.

import { errorText } from '../bridge/errors';
import { useLanStore } from '../stores/lanStore';
import { useRouteStore } from '../stores/routeStore';
import { effectiveRoute } from './connectionRoutes';
import { probeBackoff, probeForCaller, revalidatePinned, serialOf } from './probe';
import { discoverLanDevices } from './lanResolve';
import type { RouteStatus, SweepResult } from './types';
import type { LanDevice } from '../bridge/types';
import { DEMO_DEVICE_NAME, isDemoAddress } from '../bridge/demoHook';
import { useAppStore } from '../stores/appStore';
import { sameSerial } from './deviceSerials';
import { WIFI_UNREACHED_CHIP } from './wifiReach';

/** Who an entry of the network is, in the words the screens use for it. */
function entryName(entry: LanDevice): string {
  if (isDemoAddress(entry.ip)) return DEMO_DEVICE_NAME;
  const managed = entry.serial
    ? useAppStore.getState().cachedManagedDevices.find((device) => sameSerial(serialOf(device.deviceId), entry.serial!))
    : undefined;
  return managed ? managed.name || managed.deviceId : entry.name || entry.serial || entry.ip;
}

const isPinned = (deviceId: string) => useRouteStore.getState().pinnedByDevice[deviceId] !== undefined;

export interface Promotion {
  promoted: boolean;
  status: RouteStatus | null;
}

/** Moves an unpinned device to WiFi when its WiFi route answers; a pinned device is left as the user chose. */
export async function promoteToWifi(deviceId: string, { establishKey = false }: { establishKey?: boolean } = {}): Promise<Promotion> {
  if (isPinned(deviceId)) return { promoted: false, status: null };
  const { status, counts } = await probeForCaller(deviceId, 'wifi', { establishKey });
  // A later probe or route change of the device found what holds now.
  if (!counts) return { promoted: false, status: null };
  if (status.health !== 'connected') return { promoted: false, status };
  // The user may have chosen a route while the probe ran.
  if (isPinned(deviceId)) return { promoted: false, status };
  const routes = useRouteStore.getState();
  routes.setRoute(deviceId, 'wifi');
  routes.setStatus(deviceId, status);
  return { promoted: true, status };
}

// Devices a sweep has dealt with; only a forced sweep looks at them again.
const settled = new Set<string>();
let running = false;

const emptyResult = (): SweepResult => ({ onNetwork: 0, found: [], promoted: [], failed: [], busy: false, browseError: null });

/** Forgets what earlier sweeps settled (tests). */
export function resetSweepState(): void {
  settled.clear();
  running = false;
}

/** One sweep; a second call while one runs answers busy at once. */
export async function networkSweep(deviceIds: readonly string[], { force = false }: { force?: boolean } = {}): Promise<SweepResult> {
  if (running) return { ...emptyResult(), busy: true };
  const toLook = force ? [...deviceIds] : deviceIds.filter((id) => !settled.has(id));
  if (toLook.length === 0 && !deviceIds.some((id) => probeBackoff.has(id))) return emptyResult();
  if (force) for (const id of deviceIds) probeBackoff.clear(id);

  running = true;
  try {
    const result = emptyResult();
    const entries = await discoverLanDevices();
    result.onNetwork = entries.length;
    result.found = entries.map(entryName);
    // A device seen on the network again is worth probing now, whatever its back-off.
    const seen = new Set(entries.flatMap((entry) => (entry.serial ? [entry.serial.toUpperCase()] : [])));
    for (const id of probeBackoff.deviceIds()) {
      const serial = serialOf(id) ?? useLanStore.getState().endpointByDevice[id]?.serial ?? undefined;
      if (serial && seen.has(serial.toUpperCase())) probeBackoff.clear(id);
    }

    for (const deviceId of toLook) {
      try {
        if (isPinned(deviceId)) {
          if (force || !useRouteStore.getState().statusByDevice[deviceId]) await revalidatePinned(deviceId);
          settled.add(deviceId);
          continue;
        }
        // A device already on WiFi (the demo controller always is) stays where it was: no switch to report.
        const wasOnWifi = effectiveRoute(useRouteStore.getState().routeByDevice, deviceId) === 'wifi';
        const { promoted, status } = await promoteToWifi(deviceId, { establishKey: force });
        if (promoted) {
          settled.add(deviceId);
          if (!wasOnWifi) result.promoted.push(deviceId);
        } else if (status) {
          // Nothing answered: the transport's own text says nothing to a person.
          result.failed.push({ deviceId, detail: status.unreachable ? WIFI_UNREACHED_CHIP : (status.detail ?? status.health) });
        }
      } catch (error) {
        result.failed.push({ deviceId, detail: errorText(error) });
      }
    }
    return result;
  } finally {
    running = false;
  }
}

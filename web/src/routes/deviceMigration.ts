// A managed controller that reappears under a new Bluetooth id. The native side
// moves it by its name alone, so two controllers of one name could be taken
// for each other: what the user was doing (the open files, the working copy
// and its edits, the route chosen) follows the new id at once, while what acts
// on a controller — the offs owed to it, its WiFi key, serial and endpoint —
// is held as a candidate until the device under the new id tells, over its own
// link, the serial the old id had. A different serial is another controller:
// nothing of the old id's goes to it.

import { create } from 'zustand';
import { useDeviceSerialStore } from '../stores/deviceSerialStore';
import { shownDeviceDataNow, shownFilesOf, useFrozenFiles } from '../stores/frozenFiles';
import { useLanStore } from '../stores/lanStore';
import { useRouteStore } from '../stores/routeStore';
import { effectiveRoute } from './connectionRoutes';
import { sameSerial } from './deviceSerials';
import { useOffLedger } from './offLedger';

export const migrationNotice = (name: string) => `${name} reappeared under a new Bluetooth id; your unsaved edits were kept.`;

export interface MigrationCandidate {
  from: string;
  /** The serial the old id had told or read; none: nothing can confirm the move. */
  serial: string | undefined;
}

interface MigrationState {
  /** By new id: the old id whose device-bound state waits for the serial. */
  candidates: Record<string, MigrationCandidate>;
  /** Old id → new id, for the working copy's follow. */
  followed: Record<string, string>;
}

export const useDeviceMigrations = create<MigrationState>(() => ({ candidates: {}, followed: {} }));

/** The id a device was followed to from `from`, if it was. */
export const followedTo = (from: string | null): string | undefined => (from ? useDeviceMigrations.getState().followed[from] : undefined);

/**
 * Follows the open device to its new id: its files stay shown (as a reload's
 * copy while the new id's are read), the route it was on stays chosen, and
 * the rest waits for the serial. Returns whether anything was followed.
 */
export function followDeviceMigration(from: string, to: string): void {
  const shown = shownFilesOf(shownDeviceDataNow(), from);
  if (shown) useFrozenFiles.getState().freeze(to, shown);
  const routes = useRouteStore.getState();
  const pinned = routes.pinnedByDevice[from];
  if (pinned && !routes.pinnedByDevice[to]) routes.setRoute(to, pinned, { pinned: true });
  else if (!routes.routeByDevice[to]) routes.setRoute(to, effectiveRoute(routes.routeByDevice, from));
  const serial = useDeviceSerialStore.getState().serialByDevice[from];
  useDeviceMigrations.setState((s) => ({
    candidates: { ...s.candidates, [to]: { from, serial } },
    followed: { ...s.followed, [from]: to },
  }));
  // The new id may have told its serial already.
  const told = useDeviceSerialStore.getState().toldByDevice[to];
  if (told !== undefined) settleCandidate(to, told);
}

/** The device under `deviceId` told `serial` over its own link: its candidate is confirmed or let go. */
export function settleCandidate(deviceId: string, serial: string): void {
  const candidate = useDeviceMigrations.getState().candidates[deviceId];
  if (!candidate) return;
  useDeviceMigrations.setState((s) => {
    const { [deviceId]: _settled, ...rest } = s.candidates;
    return { candidates: rest };
  });
  if (!sameSerial(candidate.serial, serial)) {
    console.warn(`[ble] ${deviceId} told serial ${serial}, not ${candidate.serial ?? 'the unknown one'} of ${candidate.from}: another controller, nothing of ${candidate.from}'s moves to it`);
    return;
  }
  moveDeviceBound(candidate.from, deviceId);
}

/** The offs owed, the key, the endpoint: from the old id to the new one, the same controller. */
function moveDeviceBound(from: string, to: string): void {
  useOffLedger.setState((state) => {
    const owed = state.byDevice[from];
    if (!owed) return state;
    const { [from]: _moved, ...rest } = state.byDevice;
    return { byDevice: { ...rest, [to]: { ...owed, ...(state.byDevice[to] ?? {}) } } };
  });
  const lan = useLanStore.getState();
  const key = lan.keyByDevice[from];
  if (key && !lan.keyByDevice[to]) {
    const vouched = lan.vouchByDevice[from];
    const serial = vouched ? Object.values(vouched)[0] : undefined;
    lan.setKey(to, key, serial).catch((error: unknown) => console.warn('[ble] the key could not follow the device:', error));
  }
  const endpoint = lan.endpointByDevice[from];
  if (endpoint && !lan.endpointByDevice[to]) lan.setEndpoint(to, endpoint);
  console.info(`[ble] ${from} → ${to}: the same serial told over the new link; its offs, key and endpoint follow`);
}

// A serial told by a device that waits as a candidate settles it.
useDeviceSerialStore.subscribe((state, previous) => {
  if (state.toldByDevice === previous.toldByDevice) return;
  for (const deviceId of Object.keys(useDeviceMigrations.getState().candidates)) {
    const told = state.toldByDevice[deviceId];
    if (told !== undefined && told !== previous.toldByDevice[deviceId]) settleCandidate(deviceId, told);
  }
});

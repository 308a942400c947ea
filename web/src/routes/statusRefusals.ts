// Controllers whose status reports the listener refuses as replays. A report
// replayed is refused as it must be; a controller whose counter went back
// below the kept mark (its clock reset) is refused the same way for as long as
// it keeps its key, so its status and fault reports never arrive. It is said
// on its card, and at its next Bluetooth link it is given a key of its own,
// made here: a new key starts its counters afresh.

import { create } from 'zustand';
import { errorText } from '../bridge/errors';
import { useAppStore } from '../stores/appStore';
import { isBleReady } from './connectionRoutes';
import { giveNewKey } from './lanKey';

export const REPORTS_REFUSED =
  'Status reports from this controller are refused: its counter went back (a reset clock?). It gets a new WiFi key the next time it connects over Bluetooth.';

interface Refusals {
  refused: Record<string, true>;
}

export const useStatusRefusals = create<Refusals>(() => ({ refused: {} }));

/** The listener refused the device's reports (said once per run of refusals). */
export function reportsRefused(deviceId: string): void {
  if (useStatusRefusals.getState().refused[deviceId]) return;
  console.warn(`[lan-status] ${deviceId} its status reports are refused as replays — a new key at its next Bluetooth link`);
  useStatusRefusals.setState((state) => ({ refused: { ...state.refused, [deviceId]: true } }));
  if (isLinked(deviceId)) rekey(deviceId);
}

const isLinked = (deviceId: string) =>
  isBleReady(useAppStore.getState().scanSnapshot.discoveredDevices.find((s) => s.deviceId === deviceId));

const rekeying = new Set<string>();

function rekey(deviceId: string): void {
  if (rekeying.has(deviceId)) return;
  rekeying.add(deviceId);
  giveNewKey(deviceId).then(
    () => {
      useStatusRefusals.setState((state) => {
        const { [deviceId]: _cleared, ...rest } = state.refused;
        return { refused: rest };
      });
    },
    (error: unknown) => console.warn(`[lan-status] ${deviceId} could not be given a new key (${errorText(error)}) — tried at its next link`),
  ).finally(() => rekeying.delete(deviceId));
}

useAppStore.subscribe((state, previous) => {
  if (state.scanSnapshot === previous.scanSnapshot) return;
  for (const deviceId of Object.keys(useStatusRefusals.getState().refused)) {
    const was = isBleReady(previous.scanSnapshot.discoveredDevices.find((s) => s.deviceId === deviceId));
    if (!was && isLinked(deviceId)) rekey(deviceId);
  }
});

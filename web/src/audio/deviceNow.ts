// What the device operations of the audio browser and the show files read of a
// device at the moment they run, and the snapshot polls by which they wait for
// a Bluetooth reply.

import { getBleScanSnapshot } from '../bridge/commands';
import type { BleDeviceSession, BleScanSnapshot } from '../bridge/types';
import { effectiveRoute, isBleReady } from '../routes/connectionRoutes';
import { useAppStore } from '../stores/appStore';
import { useRouteStore } from '../stores/routeStore';

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function sessionNow(deviceId: string, snapshot?: BleScanSnapshot): BleDeviceSession | undefined {
  return (snapshot ?? useAppStore.getState().scanSnapshot).discoveredDevices.find((s) => s.deviceId === deviceId);
}

export const routeNow = (deviceId: string): 'ble' | 'wifi' => effectiveRoute(useRouteStore.getState().routeByDevice, deviceId);

/** The device's name as the status line shows it: its Bluetooth name, else its managed name, else its id. */
export function deviceLabel(deviceId: string): string {
  const app = useAppStore.getState();
  const name = sessionNow(deviceId)?.name || app.cachedManagedDevices.find((d) => d.deviceId === deviceId)?.name;
  return name || deviceId;
}

/** The same readiness the workspace shows, read from the stores now. */
export function controlNow(deviceId: string): { canControl: boolean; activeCommand: string | null } {
  const session = sessionNow(deviceId);
  const canControl =
    routeNow(deviceId) === 'ble' ? isBleReady(session) : useRouteStore.getState().statusByDevice[deviceId]?.health === 'connected';
  return { canControl, activeCommand: session?.pendingCommand || session?.bufferedResponseKind || null };
}

export const storeSnapshot = (snapshot: BleScanSnapshot) => useAppStore.getState().setScanSnapshot(snapshot);

export interface PollLimits {
  polls: number;
  intervalMs: number;
  /** A failed snapshot read ends the poll with that failure instead of being skipped. */
  failOnSnapshotError?: boolean;
}

/** What one poll made of the device's session: keep polling, give up, or the result. */
export type PollStep<T> = { wait: true } | { stop: true } | { value: T };
export const WAIT = { wait: true } as const;
export const STOP = { stop: true } as const;

export type PollOutcome<T> = { value: T } | { ended: 'stopped' | 'gone' | 'exhausted' };

/**
 * Polls the snapshot up to `polls` times, `intervalMs` apart, storing each one,
 * and hands the device's session to `judge`. A failed poll counts as a poll.
 */
export async function pollSession<T>(
  deviceId: string,
  { polls, intervalMs, failOnSnapshotError = false }: PollLimits,
  judge: (session: BleDeviceSession, snapshot: BleScanSnapshot) => PollStep<T>,
): Promise<PollOutcome<T>> {
  for (let poll = 0; poll < polls; poll += 1) {
    await sleep(intervalMs);
    let snapshot: BleScanSnapshot;
    try {
      snapshot = await getBleScanSnapshot();
    } catch (error) {
      if (failOnSnapshotError) throw error;
      console.warn('[ble] snapshot poll failed:', error);
      continue;
    }
    storeSnapshot(snapshot);
    const session = sessionNow(deviceId, snapshot);
    if (!session) return { ended: 'gone' };
    const step = judge(session, snapshot);
    if ('value' in step) return { value: step.value };
    if ('stop' in step) return { ended: 'stopped' };
  }
  return { ended: 'exhausted' };
}

/** The reply the session holds for a command name, or null. */
export function replyOf(session: BleDeviceSession, command: string): string | null {
  return session.lastResponseCommand === command ? (session.lastResponsePayload ?? null) : null;
}

// Reading a device's faults on demand, and the two things a user can do about
// them: acknowledge (the device keeps its counts) and reset the counts.

import { errorText } from '../bridge/errors';
import { effectiveRoute, isLanRoute } from '../routes/connectionRoutes';
import { ackFaults, getOutputAmperage, resetFaultCounts, type RouteContext } from '../routes/deviceClient';
import { channelOf, routeContextFor } from '../routes/channel';
import { useRouteStore } from '../stores/routeStore';
import { receivedCount, useFaultStore } from './faultStore';
import { readStatusReport } from './report';

export const DISMISS_NEEDS_ROUTE = 'Fault dismiss needs Bluetooth or WiFi.';
export const RESET_NEEDS_ROUTE = 'Resetting fault counters needs Bluetooth or WiFi.';

const AMPERAGE_TEXT = 'GET_OUTPUT_AMPERAGE';

// Devices whose last read failed: a device that stays unreachable is warned about once.
const silenced = new Set<string>();

/** The route context of a device on Bluetooth or the LAN; null on any other route. */
export async function faultRouteContext(deviceId: string): Promise<RouteContext | null> {
  const route = effectiveRoute(useRouteStore.getState().routeByDevice, deviceId);
  if (route !== 'ble' && !isLanRoute(route)) return null;
  return routeContextFor(deviceId);
}

/** A Bluetooth read waits for its own reply: the snapshot a send returns holds none yet on a legacy controller. */
export const FAULT_READ_LIMITS = { sendMs: 15000, replyMs: 10000 };

async function readOn(ctx: RouteContext): Promise<unknown> {
  if (isLanRoute(ctx.route)) return (await getOutputAmperage(ctx)).data;
  return (await channelOf(ctx.bleDeviceId).ask(AMPERAGE_TEXT, FAULT_READ_LIMITS)).payload;
}

/**
 * Reads the output currents (which carry the fault report) into the store;
 * false when no report could be read: a reply that is no report confirms nothing.
 */
export async function readDeviceFaults(deviceId: string): Promise<boolean> {
  try {
    const sentAfter = receivedCount(deviceId);
    const ctx = await faultRouteContext(deviceId);
    if (!ctx) return false;
    const payload = await readOn(ctx);
    if (!readStatusReport(payload)) return false;
    useFaultStore.getState().ingest(deviceId, payload, sentAfter);
    silenced.delete(deviceId);
    return true;
  } catch (error) {
    if (!silenced.has(deviceId)) {
      silenced.add(deviceId);
      console.warn(`[faults] ${deviceId} read failed: ${errorText(error)} (silencing until it recovers)`);
    }
    return false;
  }
}

async function contextOrFail(deviceId: string, missing: string): Promise<RouteContext> {
  const ctx = await faultRouteContext(deviceId);
  if (!ctx) throw new Error(missing);
  return ctx;
}

export async function dismissFaults(deviceId: string): Promise<void> {
  await ackFaults(await contextOrFail(deviceId, DISMISS_NEEDS_ROUTE));
  const confirmed = await readDeviceFaults(deviceId);
  useFaultStore.getState().acknowledge(deviceId);
  if (!confirmed) console.warn(`[faults] ${deviceId} dismissed, but the confirming read failed — badge may lag one heartbeat`);
}

export async function resetFaultCounters(deviceId: string): Promise<void> {
  await resetFaultCounts(await contextOrFail(deviceId, RESET_NEEDS_ROUTE));
  useFaultStore.getState().unacknowledge(deviceId);
  if (!(await readDeviceFaults(deviceId))) useFaultStore.getState().clear(deviceId);
}

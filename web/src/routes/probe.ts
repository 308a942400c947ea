// Whether a WiFi route really answers, and how long to wait before asking a
// device that did not.

import { lanSendCommand } from '../bridge/commands';
import { errorText } from '../bridge/errors';
import type { LanCommandReply } from '../bridge/types';
import { useAppStore } from '../stores/appStore';
import { useRouteStore } from '../stores/routeStore';
import { effectiveRoute, isBleReady, isLanRoute } from './connectionRoutes';
import { knownSerial } from './deviceSerials';
import { NO_DEVICE_ON_NETWORK, resolveLanEndpoint, staleKeyAtReportedAddress } from './lanResolve';
import { CHIP_LIMIT, chipForm } from './wifiReach';
import { useDeviceDataStore } from '../stores/deviceDataStore';
import { useLanStore } from '../stores/lanStore';
import { NOT_REGISTERED, SIGN_IN_REQUIRED } from './lanKey';
import {
  DEFAULT_TCP_PORT,
  LANE_BUSY_BACKOFF_MS,
  LanEndpointError,
  PROBE_BACKOFF_MAX_MS,
  PROBE_INTERVAL_MS,
  type ConnectionRouteId,
  type ResolvedLanEndpoint,
  type RouteStatus,
} from './types';

const short = (text: string) => text.slice(0, CHIP_LIMIT);

// The device's lane was busy or closed under us: worth one more try on the same endpoint.
const LANE_BUSY = ['early eof', 'connection reset', 'connection aborted', 'forcibly closed'];
// Also what a stale key looks like to the device: it drops a frame it cannot
// open, or closes the connection on it (the LAN client's "End of file").
const STALE_KEY = ['timed out', 'end of file', ...LANE_BUSY];
const mentions = (text: string, words: readonly string[]) => {
  const lower = text.toLowerCase();
  return words.some((word) => lower.includes(word));
};

/** The device was reached over WiFi before, or told an address there over Bluetooth. */
function hadAddress(deviceId: string): boolean {
  const reported = useDeviceDataStore.getState().wifiStatusByDevice[deviceId]?.ip;
  return useLanStore.getState().endpointByDevice[deviceId] !== undefined || (typeof reported === 'string' && reported !== '');
}

// What discovery says when nothing there is the device (another controller found at its address says more).
const notDiscovered = (message: string) => message === NO_DEVICE_ON_NETWORK || message.startsWith('Found ');

/** `triedAt`: the address this check found for the device before it failed, if any. */
function failureStatus(deviceId: string, error: unknown, triedAt?: string): RouteStatus {
  if (error instanceof LanEndpointError) {
    const status: RouteStatus = { health: 'error', detail: null, signal: null };
    switch (error.kind) {
      case 'not-found':
        // Gone from where it was: it cannot be reached there any more.
        if (notDiscovered(error.message) && (triedAt !== undefined || hadAddress(deviceId))) return { ...status, detail: 'Not found on network', unreachable: true };
        return { ...status, detail: 'Not found on network', full: error.message };
      case 'not-signed-in':
        return { ...status, detail: SIGN_IN_REQUIRED };
      case 'not-registered':
        return { ...status, detail: NOT_REGISTERED };
      case 'no-key': {
        const chip = chipForm(error.message);
        return chip === error.message ? { ...status, detail: chip } : { ...status, detail: chip, full: error.message };
      }
    }
  }
  return unreached(errorText(error));
}

/** A failure of the exchange itself: the device answered nothing (a refusal it sent is not one). */
function unreached(text: string): RouteStatus {
  const status: RouteStatus = { health: 'error', detail: short(text), signal: null };
  return text.includes(' rejected: ') ? status : { ...status, unreachable: true };
}

const probe = (endpoint: ResolvedLanEndpoint) =>
  lanSendCommand(endpoint.ip, endpoint.tcpPort, endpoint.keyB64, 'request_telemetry', {});

async function wifiSignal(endpoint: ResolvedLanEndpoint): Promise<number | null> {
  try {
    const reply = await lanSendCommand(endpoint.ip, endpoint.tcpPort, endpoint.keyB64, 'get_diagnostics', {});
    const rssi = (reply.data as { wifi_rssi?: unknown } | null | undefined)?.wifi_rssi;
    return typeof rssi === 'number' && rssi < 0 ? rssi : null;
  } catch {
    return null;
  }
}

async function answerStatus(reply: LanCommandReply, endpoint: ResolvedLanEndpoint): Promise<RouteStatus> {
  if (reply.status !== 'ok') return { health: 'error', detail: `Rejected: ${reply.detail || reply.status}`, signal: null };
  return { health: 'connected', detail: `LAN ${endpoint.ip}`, signal: await wifiSignal(endpoint) };
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const target = (endpoint: ResolvedLanEndpoint) => `${endpoint.ip}:${endpoint.tcpPort || DEFAULT_TCP_PORT}`;

export interface ProbeOptions {
  establishKey?: boolean;
  quickFail?: boolean;
}

/** The health of the device's WiFi route; never fails. */
export async function probeLanRoute(
  deviceId: string,
  serial: string | undefined,
  route: ConnectionRouteId,
  { establishKey = true, quickFail = false }: ProbeOptions = {},
): Promise<RouteStatus> {
  // The first attempt's resolution may itself talk to the device (proving a
  // stored address not proven yet): its exchange failing counts as the probe's.
  let firstIp: string | undefined;
  const attemptOne = async () => {
    const first = await resolveLanEndpoint(deviceId, serial, route, { establishKey });
    firstIp = first.ip;
    console.info(`[lan-probe] ${deviceId} attempt 1 → ${target(first)}`);
    return answerStatus(await probe(first), first);
  };
  const exchangeFailure = (error: unknown): string => {
    if (error instanceof LanEndpointError) throw error;
    return errorText(error);
  };
  try {
    let firstFailure: string;
    try {
      return await attemptOne();
    } catch (error) {
      firstFailure = exchangeFailure(error);
    }

    if (mentions(firstFailure, LANE_BUSY)) {
      console.warn(`[lan-probe] ${deviceId} lane busy (${firstFailure}) — backing off ${LANE_BUSY_BACKOFF_MS} ms`);
      await sleep(LANE_BUSY_BACKOFF_MS);
      try {
        return await attemptOne();
      } catch (error) {
        const again = exchangeFailure(error);
        console.warn(`[lan-probe] ${deviceId} still failing after backoff (${again})`);
        if (quickFail) return unreached(again);
      }
    } else if (quickFail && !(mentions(firstFailure, STALE_KEY) && firstIp !== undefined && staleKeyAtReportedAddress(deviceId, firstIp))) {
      console.warn(`[lan-probe] ${deviceId} health check FAILED fast (${firstFailure})`);
      return unreached(firstFailure);
    }

    const refreshKey = route === 'wifi' && mentions(firstFailure, STALE_KEY);
    console.warn(
      `[lan-probe] ${deviceId} attempt 1 FAILED (${firstFailure}) — retrying with rediscover${refreshKey ? ' + new key' : ''}`,
    );
    const second = await resolveLanEndpoint(deviceId, serial, route, { establishKey, rediscover: true, refreshKey });
    console.info(`[lan-probe] ${deviceId} attempt 2 → ${target(second)}`);
    return await answerStatus(await probe(second), second);
  } catch (error) {
    return failureStatus(deviceId, error, firstIp);
  }
}

interface ProbeRun {
  route: ConnectionRouteId;
  settled: boolean;
  quickFail: boolean;
  /** False for a probe whose caller stores its result itself (a sweep's promotion): nobody joins it. */
  storesStatus: boolean;
  done: Promise<void>;
}
const probeRuns = new Map<string, ProbeRun>();

// Back-off per device, in memory only.
const backoff = new Map<string, { failures: number; nextProbeAt: number }>();

export const probeBackoff = {
  /** One more failure: the next probe waits 30 s, then twice as long each time, at most 5 min. */
  recordFailure(deviceId: string, now = Date.now()): void {
    const failures = (backoff.get(deviceId)?.failures ?? 0) + 1;
    const delay = failures === 1 ? PROBE_INTERVAL_MS : Math.min(PROBE_INTERVAL_MS * 2 ** (failures - 1), PROBE_BACKOFF_MAX_MS);
    backoff.set(deviceId, { failures, nextProbeAt: now + delay });
    if (delay > PROBE_INTERVAL_MS) {
      console.info(`[lan-probe] ${deviceId} absent ×${failures} — next probe in ${Math.round(delay / 1000)} s`);
    }
  },
  clear(deviceId: string): void {
    backoff.delete(deviceId);
  },
  has(deviceId: string): boolean {
    return backoff.has(deviceId);
  },
  entry(deviceId: string): { failures: number; nextProbeAt: number } | undefined {
    return backoff.get(deviceId);
  },
  isDue(deviceId: string, now = Date.now()): boolean {
    const entry = backoff.get(deviceId);
    return entry === undefined || now >= entry.nextProbeAt;
  },
  deviceIds(): string[] {
    return [...backoff.keys()];
  },
  /** Forgets every device and every probe under way (tests). */
  reset(): void {
    backoff.clear();
    probeRuns.clear();
  },
};

function settleBackoff(deviceId: string, status: RouteStatus): void {
  if (status.health === 'connected') probeBackoff.clear(deviceId);
  else if (status.health === 'error') probeBackoff.recordFailure(deviceId);
}

/** The device's own serial, when known (kept across starts). */
export const serialOf = (deviceId: string) => knownSerial(deviceId);

// The probe of each device whose result counts: the latest started, for the
// route it was started on. A later probe or a route change supersedes it, and
// what a superseded probe finds is dropped.

useRouteStore.subscribe((state, previous) => {
  if (state.routeByDevice === previous.routeByDevice) return;
  for (const deviceId of [...probeRuns.keys()]) {
    if (effectiveRoute(state.routeByDevice, deviceId) !== effectiveRoute(previous.routeByDevice, deviceId)) probeRuns.delete(deviceId);
  }
});

/** Whether a probe of the device that still counts has not answered yet. */
export const probeInFlight = (deviceId: string) => probeRuns.get(deviceId)?.settled === false;

type RouteCheckListener = (deviceId: string, status: RouteStatus) => void;
const checkListeners = new Set<RouteCheckListener>();

/**
 * Hears every check of a device's route that counts, also one that found the
 * route as it was (which the route store does not store again).
 */
export function onRouteChecked(listener: RouteCheckListener): () => void {
  checkListeners.add(listener);
  return () => checkListeners.delete(listener);
}

function runProbe(deviceId: string, route: ConnectionRouteId, options: ProbeOptions): Promise<void> {
  // Asked again while a probe of the same route is on its way (a pin and the
  // route watcher both ask, say): the device is asked once, and both get that
  // answer, unless the one on its way gives up sooner than this one would.
  const running = probeRuns.get(deviceId);
  const quickFail = options.quickFail ?? false;
  if (running && running.storesStatus && !running.settled && running.route === route && (quickFail || !running.quickFail)) return running.done;
  const run: ProbeRun = { route, settled: false, quickFail, storesStatus: true, done: Promise.resolve() };
  probeRuns.set(deviceId, run);
  run.done = (async () => {
    const status = await probeLanRoute(deviceId, serialOf(deviceId), route, options);
    run.settled = true;
    const counts = probeRuns.get(deviceId) === run && effectiveRoute(useRouteStore.getState().routeByDevice, deviceId) === route;
    if (!counts) return;
    useRouteStore.getState().setStatus(deviceId, status);
    settleBackoff(deviceId, status);
    for (const listener of [...checkListeners]) listener(deviceId, status);
  })();
  return run.done;
}

/**
 * A probe of the device's WiFi route for a caller that stores what it finds
 * itself (a sweep's promotion): its result counts only while no later probe
 * and no route change of the device superseded it, as a validation's does.
 */
export async function probeForCaller(
  deviceId: string,
  route: ConnectionRouteId,
  options: ProbeOptions,
): Promise<{ status: RouteStatus; counts: boolean }> {
  const run: ProbeRun = { route, settled: false, quickFail: options.quickFail ?? false, storesStatus: false, done: Promise.resolve() };
  probeRuns.set(deviceId, run);
  const status = await probeLanRoute(deviceId, serialOf(deviceId), route, options);
  run.settled = true;
  const counts = probeRuns.get(deviceId) === run;
  if (counts) probeRuns.delete(deviceId);
  return { status, counts };
}

export const DISCOVERING: RouteStatus = { health: 'validating', detail: 'Discovering…', signal: null };

/** Validates the device's route and stores what was found; Bluetooth status comes from the snapshot instead. */
export async function validateRoute(deviceId: string, { quickFail = false }: { quickFail?: boolean } = {}): Promise<void> {
  const routes = useRouteStore.getState();
  const route = effectiveRoute(routes.routeByDevice, deviceId);
  if (route === 'ble') return;
  if (!quickFail) routes.setStatus(deviceId, DISCOVERING);
  await runProbe(deviceId, route, { quickFail });
}

// What only a device's Bluetooth link can give its WiFi route (the serial told
// there, a key of its own in place of one another device holds too) is there
// the moment the link is: a device whose WiFi route failed is probed then,
// whatever its back-off.
useAppStore.subscribe((state, previous) => {
  if (state.scanSnapshot === previous.scanSnapshot) return;
  const { routeByDevice, statusByDevice } = useRouteStore.getState();
  for (const session of state.scanSnapshot.discoveredDevices) {
    const deviceId = session.deviceId;
    if (!isBleReady(session) || effectiveRoute(routeByDevice, deviceId) !== 'wifi') continue;
    if (statusByDevice[deviceId]?.health !== 'error' || probeInFlight(deviceId)) continue;
    if (isBleReady(previous.scanSnapshot.discoveredDevices.find((s) => s.deviceId === deviceId))) continue;
    probeBackoff.clear(deviceId);
    validateRoute(deviceId).catch((error: unknown) => console.warn('[lan-probe] validation failed:', error));
  }
});

/** A pinned WiFi device, probed in full with key establishment. */
export async function revalidatePinned(deviceId: string): Promise<void> {
  const route = effectiveRoute(useRouteStore.getState().routeByDevice, deviceId);
  if (!isLanRoute(route)) return;
  useRouteStore.getState().setStatus(deviceId, DISCOVERING);
  await runProbe(deviceId, route, { establishKey: true });
}

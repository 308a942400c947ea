// The rules the frame runs for the whole life of the page, kept apart from the
// React wiring in BleLifecycle.tsx so they can be exercised directly.

import { currentPlace } from '../stores/statusPlace';
import {
  connectBleDevice,
  getAppCapabilities,
  getBleProtocolInfo,
  getBleScanSnapshot,
  initializeBle,
  readDeviceRssi,
  startBleScan,
  stopBleScan,
} from '../bridge/commands';
import { withBleTimeout } from '../bridge/errors';
import { shellAppVersion } from '../bridge/native';
import type { BleDeviceSession, BleScanSnapshot } from '../bridge/types';
import { effectiveRoute } from '../routes/connectionRoutes';
import { useAppStore, type ManagedDeviceEntry } from '../stores/appStore';
import { useRouteStore } from '../stores/routeStore';
import { AutoFetchGuard } from './autoFetchGuard';
import type { FrameLimits, View } from './frame';

export function sessionOf(snapshot: BleScanSnapshot, deviceId: string): BleDeviceSession | undefined {
  return snapshot.discoveredDevices.find((session) => session.deviceId === deviceId);
}

function isConnected(snapshot: BleScanSnapshot, deviceId: string): boolean {
  return sessionOf(snapshot, deviceId)?.connectionState === 'connected';
}

function isPinLocked(snapshot: BleScanSnapshot, deviceId: string): boolean {
  return (snapshot.pinRequiredDeviceIds ?? []).includes(deviceId);
}

const store = () => useAppStore.getState();
const storeSnapshot = (snapshot: BleScanSnapshot) => store().setScanSnapshot(snapshot);

function delay(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** Capabilities, catalogue and snapshot together; only when all three answer, the rest. */
export async function runStartup(): Promise<void> {
  let answers: [Awaited<ReturnType<typeof getAppCapabilities>>, Awaited<ReturnType<typeof getBleProtocolInfo>>, BleScanSnapshot];
  try {
    answers = await Promise.all([getAppCapabilities(), getBleProtocolInfo(), getBleScanSnapshot()]);
  } catch (error) {
    // The placeholders stay, and the device service is not initialised in this page load.
    console.error('[bootstrap] start-up failed:', error);
    return;
  }
  const [capabilities, protocolInfo, snapshot] = answers;
  store().setCapabilities(capabilities);
  store().setProtocolInfo(protocolInfo);
  storeSnapshot(snapshot);
  shellAppVersion().then(
    (version) => store().setCapabilities((current) => ({ ...current, appVersion: version })),
    () => undefined,
  );
  initializeBle().then(storeSnapshot, (error: unknown) => console.error('initializeBle failed:', error));
}

export interface PollInputs {
  snapshot: BleScanSnapshot;
  view: View;
  openDeviceId: string | null;
  managedCount: number;
}

export function shouldPollSnapshot({ snapshot, view, openDeviceId, managedCount }: PollInputs): boolean {
  return (
    snapshot.isScanning ||
    snapshot.pendingSessionCount > 0 ||
    snapshot.discoveredDevices.some((session) => session.connectionState === 'connected') ||
    (view === 'timeline' && openDeviceId !== null) ||
    (view === 'devices' && managedCount > 0)
  );
}

/**
 * The managed list with the native side's managed sessions merged in: renamed
 * entries replaced, new ones appended, nothing removed. The same list object
 * comes back when nothing changed, so callers can skip storing it.
 */
export function mergeManagedDevices(
  list: ManagedDeviceEntry[],
  sessions: readonly BleDeviceSession[],
  migrations?: Readonly<Record<string, string>> | null,
): ManagedDeviceEntry[] {
  let next = list;
  // A device that reappeared under a new id is no longer managed under the old
  // one: its entry takes the new id where it stood, and is listed only once.
  for (const entry of list) {
    const to = followMigration(entry.deviceId, migrations);
    // A cycle names no current id: moving along it would only go round.
    if (to === undefined || migrations?.[to] !== undefined) continue;
    next = next.some((other) => other.deviceId === to)
      ? next.filter((other) => other !== entry)
      : next.map((other) => (other === entry ? { ...entry, deviceId: to } : other));
  }
  for (const session of sessions) {
    if (session.status !== 'managed') continue;
    const index = next.findIndex((entry) => entry.deviceId === session.deviceId);
    const entry: ManagedDeviceEntry = { deviceId: session.deviceId, name: session.name };
    if (index < 0) {
      next = [...next, entry];
    } else if ((next[index]!.name ?? undefined) !== (session.name ?? undefined)) {
      next = next.map((old, i) => (i === index ? entry : old));
    }
  }
  return next;
}

/** Where the open device went after identifier rotations; undefined when it stays. A cycle ends the walk. */
export function followMigration(
  openDeviceId: string,
  migrations: Readonly<Record<string, string>> | null | undefined,
): string | undefined {
  if (!migrations) return undefined;
  const visited = new Set([openDeviceId]);
  let id = openDeviceId;
  for (;;) {
    const next = migrations[id];
    if (next === undefined || visited.has(next)) break;
    visited.add(next);
    id = next;
  }
  return id === openDeviceId ? undefined : id;
}

/**
 * Follows each session's connection across the snapshots the page stores, so a
 * device that comes back is treated as reconnected whoever brought it back: the
 * page's own cycles or the native side's auto-connect, which usually wins the
 * race and leaves the cycles nothing to do. A first connection in this page
 * load is not a reconnect: the loaders read a device when it first connects.
 */
export class LinkWatch {
  private readonly connected = new Set<string>();
  private readonly everConnected = new Set<string>();
  private readonly taken = new Set<string>();

  /** The ids that are connected again in `snapshot` after having been seen not connected. */
  observe(snapshot: BleScanSnapshot): string[] {
    const now = new Set(
      snapshot.discoveredDevices.filter((session) => session.connectionState === 'connected').map((session) => session.deviceId),
    );
    const back: string[] = [];
    for (const id of now) {
      if (this.connected.has(id)) continue;
      if (this.everConnected.has(id)) {
        back.push(id);
        this.taken.add(id);
      }
      this.everConnected.add(id);
    }
    for (const id of this.connected) if (!now.has(id)) this.taken.delete(id);
    this.connected.clear();
    for (const id of now) this.connected.add(id);
    return back;
  }

  /**
   * For a cycle that has just seen its device connected: true when this
   * connection is still untreated, and marks it treated. False when `observe`
   * already reported it, so a reconnect is handled once.
   */
  claim(deviceId: string): boolean {
    if (this.taken.has(deviceId)) return false;
    if (this.connected.has(deviceId)) this.taken.add(deviceId);
    return true;
  }
}

/**
 * What a reconnect means to the page: the device's one-shot reads run again,
 * and the open device's files are read again, in the background, when it is
 * reached over Bluetooth (another route has its own health and loads).
 */
export function treatReconnect(deviceId: string, openDeviceId: string | null, refreshDeviceFiles: (deviceId: string) => void): void {
  AutoFetchGuard.clearDevice(deviceId);
  if (deviceId !== openDeviceId) return;
  if (effectiveRoute(useRouteStore.getState().routeByDevice, deviceId) !== 'ble') return;
  refreshDeviceFiles(deviceId);
}

/** One reconnect cycle's running flag; a torn-down cycle kind gets a fresh one. */
export interface CycleFlag {
  running: boolean;
}

async function startScanUnlessRunning(): Promise<void> {
  if (store().scanSnapshot.isScanning) return;
  try {
    storeSnapshot(await startBleScan());
  } catch {
    // The wait and the connect attempt below still tell whether the device is back.
  }
}

async function stopScanQuietly(): Promise<void> {
  try {
    storeSnapshot(await stopBleScan());
  } catch {
    // A stop that failed leaves the scan to the next cycle.
  }
}

/**
 * One connect of a cycle, within its limit; its snapshot is stored. An answer
 * that does not show the device connected fails the cycle: the native side
 * answers a snapshot when another attempt on the device is still in flight (a
 * connect this page gave up that goes on there) or the radio did not find the
 * device, and neither is this cycle's reconnect.
 */
async function connectWithin(deviceId: string, limits: FrameLimits): Promise<void> {
  const answer = await withBleTimeout(connectBleDevice(deviceId), 'connect_ble_device', limits.connectLimitMs);
  storeSnapshot(answer);
  if (!isConnected(answer, deviceId)) throw new Error(`${deviceId} is not connected: ${answer.lastEvent}`);
}

export async function reconnectOpenDevice(
  deviceId: string,
  flag: CycleFlag,
  limits: FrameLimits,
  watch: LinkWatch,
  refreshDeviceFiles: (deviceId: string) => void,
  /** The device open now (whatever view is shown). */
  openDeviceNow: () => string | null,
): Promise<void> {
  if (flag.running) return;
  if (effectiveRoute(useRouteStore.getState().routeByDevice, deviceId) !== 'ble') return;
  if (store().bleExclusiveDeviceId !== null) return;
  const latest = store().scanSnapshot;
  if (isConnected(latest, deviceId)) return;
  if (isPinLocked(latest, deviceId)) {
    store().setScanMessage('Device is locked — enter its PIN in Devices to reconnect.');
    return;
  }

  flag.running = true;
  // The cycle is about this device: its lines stay with it, and another
  // controller opened meanwhile is never reloaded in its name — also not from
  // the Device Manager, where no device is on screen but another is open.
  const place = currentPlace();
  const say = (text: string) => store().setScanMessage(text, place.deviceId === deviceId ? place : undefined);
  const stillOpen = () => openDeviceNow() === deviceId;
  const reconnected = () => {
    say(`Reconnected to ${deviceId}.`);
    if (!stillOpen()) return;
    if (watch.claim(deviceId)) treatReconnect(deviceId, deviceId, refreshDeviceFiles);
  };
  try {
    store().setScanMessage('Device disconnected — scanning for device…');
    await startScanUnlessRunning();
    await delay(limits.scanWaitMs);
    storeSnapshot(await getBleScanSnapshot());
    if (isConnected(store().scanSnapshot, deviceId)) {
      reconnected();
    } else {
      store().setScanMessage('Device found — connecting…');
      // A connect that loses the race is not cancelled: it may still finish natively.
      await connectWithin(deviceId, limits);
      reconnected();
    }
  } catch {
    store().setScanMessage('Reconnect attempt failed — retrying…');
  } finally {
    await stopScanQuietly();
    flag.running = false;
  }
}

/** The first managed, disconnected device the Device Manager's cycle may take. */
export function pickManagerReconnectTarget(
  snapshot: BleScanSnapshot,
  openDeviceId: string | null,
): BleDeviceSession | undefined {
  return snapshot.discoveredDevices.find(
    (session) =>
      session.status === 'managed' &&
      session.connectionState === 'disconnected' &&
      session.deviceId !== openDeviceId &&
      !isPinLocked(snapshot, session.deviceId),
  );
}

export async function reconnectManagedDevice(
  openDeviceId: string | null,
  flag: CycleFlag,
  limits: FrameLimits,
  watch: LinkWatch,
): Promise<void> {
  if (flag.running || store().scanBusy || store().bleExclusiveDeviceId !== null) return;
  const target = pickManagerReconnectTarget(store().scanSnapshot, openDeviceId);
  if (!target) return;

  flag.running = true;
  const { deviceId } = target;
  const name = target.name || deviceId;
  const reconnected = () => {
    store().setScanMessage(`Reconnected to ${name}.`);
    if (watch.claim(deviceId)) AutoFetchGuard.clearDevice(deviceId);
  };
  try {
    store().setScanMessage(`Scanning for ${name}…`);
    await startScanUnlessRunning();
    await delay(limits.scanWaitMs);
    storeSnapshot(await getBleScanSnapshot());
    if (isConnected(store().scanSnapshot, deviceId)) {
      reconnected();
    } else {
      store().setScanMessage(`Connecting to ${name}…`);
      await connectWithin(deviceId, limits);
      reconnected();
    }
  } catch {
    store().setScanMessage('Reconnect failed — retrying…');
  } finally {
    await stopScanQuietly();
    flag.running = false;
  }
}

/** One round of signal readings, one device after another; failures keep the old reading. */
export async function readSignals(): Promise<void> {
  if (store().bleExclusiveDeviceId !== null) return;
  for (const entry of store().cachedManagedDevices) {
    if (!isConnected(store().scanSnapshot, entry.deviceId)) continue;
    try {
      const rssi = await readDeviceRssi(entry.deviceId);
      // An unchanged reading stores nothing, so the 4 s round wakes no subscriber.
      store().setRssiByDevice((previous) =>
        previous[entry.deviceId] === rssi ? previous : { ...previous, [entry.deviceId]: rssi },
      );
    } catch {
      // The previous reading stays.
    }
  }
}

// What the page switched on, per device and control, until the device has its
// off. The screens read every control's state from here (a control reads ON
// while its entry stands, whatever its link), the off reconciler (offs.ts)
// drives the entries to off, and the kept part is written to local storage so
// that after a crash the page still knows what it left on.
//
// Kept across starts: everything but sound previews (a later stop would stop
// the controller's own sound). Each entry carries the controller's boot (or
// its uptime with the wall-clock time) when it was switched on, so that the
// next start can tell whether the on can still be standing.

import { create } from 'zustand';
import { isPlainObject, readJson, readText, writeText } from '../stores/storage';

export const STORAGE_SWITCHED_ON = 'zelvo_switched_on';

/**
 * on: switched on. switching-off: its off is on its way. owed: its off could
 * not go yet and goes as soon as the device can be reached. refused: the
 * device refused its off. left-on: switched on by an earlier run of the
 * application, not yet dealt with.
 */
export type EntryState = 'on' | 'switching-off' | 'owed' | 'refused' | 'left-on';

export interface LedgerEntry {
  control: string;
  /** What the screens call it: "output 3", "the motor". */
  name: string;
  /** The route the on used. */
  onRoute: 'ble' | 'wifi';
  /** An output switched by live output (its off over WiFi must end the live heartbeat too). */
  live?: boolean;
  /** A motor following its dial: it runs the prop by itself, so window close and restart leave it. */
  dial?: boolean;
  /** A show started with Play that a report has since shown running (its end is then the controller's to report). */
  seenRunning?: boolean;
  /** A motor stopped over WiFi whose disable is still owed over Bluetooth. */
  stoppedOnly?: boolean;
  state: EntryState;
  /** Wall-clock time of the on (ms since the epoch). */
  since: number;
  /** The controller's boot, and its uptime in seconds, when it was switched on, if known. */
  boot?: string;
  up?: number;
  /** The last failure of its off. */
  detail?: string;
}

interface LedgerFields {
  /** Device id → control → entry. */
  byDevice: Record<string, Record<string, LedgerEntry>>;
  /** Device id → the last boot and uptime reported, with when. */
  bootByDevice: Record<string, { boot: string; up: number; at: number }>;
}

/** Controls whose state a crash must not carry over. */
const NOT_KEPT = new Set(['audio']);

const ENTRY_STATES = new Set<EntryState>(['on', 'switching-off', 'owed', 'refused', 'left-on']);

function readKept(): LedgerFields['byDevice'] {
  const raw = readJson(STORAGE_SWITCHED_ON);
  const byDevice: LedgerFields['byDevice'] = {};
  if (!isPlainObject(raw)) return byDevice;
  for (const [deviceId, controls] of Object.entries(raw)) {
    if (!isPlainObject(controls)) continue;
    for (const [control, value] of Object.entries(controls)) {
      if (!isPlainObject(value) || NOT_KEPT.has(control)) continue;
      const { name, onRoute, since, boot, up, live, stoppedOnly, state, dial } = value;
      if (typeof name !== 'string' || (onRoute !== 'ble' && onRoute !== 'wifi') || typeof since !== 'number') continue;
      if (typeof state !== 'string' || !ENTRY_STATES.has(state as EntryState)) continue;
      (byDevice[deviceId] ??= {})[control] = {
        control,
        name,
        onRoute,
        since,
        state: 'left-on',
        ...(typeof boot === 'string' ? { boot } : {}),
        ...(typeof up === 'number' ? { up } : {}),
        ...(live === true ? { live } : {}),
        ...(stoppedOnly === true ? { stoppedOnly } : {}),
        ...(dial === true ? { dial } : {}),
      };
    }
  }
  return byDevice;
}

function writeKept(byDevice: LedgerFields['byDevice']): void {
  const kept: Record<string, Record<string, Omit<LedgerEntry, 'detail'>>> = {};
  for (const [deviceId, controls] of Object.entries(byDevice)) {
    for (const [control, entry] of Object.entries(controls)) {
      if (NOT_KEPT.has(control)) continue;
      const { detail: _detail, ...rest } = entry;
      (kept[deviceId] ??= {})[control] = rest;
    }
  }
  const text = JSON.stringify(kept);
  // Nothing kept and nothing stored is not written: most runs never switch anything on.
  if (text === (readText(STORAGE_SWITCHED_ON) ?? '{}')) return;
  writeText(STORAGE_SWITCHED_ON, text);
}

export const useOffLedger = create<LedgerFields>(() => ({ byDevice: readKept(), bootByDevice: {} }));

useOffLedger.subscribe((state, previous) => {
  if (state.byDevice !== previous.byDevice) writeKept(state.byDevice);
});

export const entryOf = (deviceId: string, control: string): LedgerEntry | undefined =>
  useOffLedger.getState().byDevice[deviceId]?.[control];

export const entriesOf = (deviceId: string): LedgerEntry[] => Object.values(useOffLedger.getState().byDevice[deviceId] ?? {});

/** Sets (or with null removes) one entry. */
export function putEntry(deviceId: string, control: string, entry: LedgerEntry | null): void {
  useOffLedger.setState((state) => {
    const controls = { ...(state.byDevice[deviceId] ?? {}) };
    if (entry) controls[control] = entry;
    else if (control in controls) delete controls[control];
    else return state;
    return { byDevice: { ...state.byDevice, [deviceId]: controls } };
  });
}

export function patchEntry(deviceId: string, control: string, patch: Partial<LedgerEntry>): void {
  const entry = entryOf(deviceId, control);
  if (entry) putEntry(deviceId, control, { ...entry, ...patch });
}

/**
 * A restart, a removal, a factory reset or a firmware update the controller
 * restarted on: nothing the page switched on stands any more. A live output
 * whose heartbeat the page still runs is the exception (`restart`): the
 * heartbeat's next datagram lights it again on the new boot.
 */
export function clearDevice(deviceId: string, how: { restart?: boolean } = {}): void {
  restartAwaited.delete(deviceId);
  useOffLedger.setState((state) => {
    if (!(deviceId in state.byDevice)) return state;
    const { [deviceId]: controls, ...rest } = state.byDevice;
    const beating = how.restart ? Object.values(controls ?? {}).filter((entry) => heartbeatsOf(deviceId, entry.control).length > 0) : [];
    if (beating.length === 0) return { byDevice: rest };
    return { byDevice: { ...rest, [deviceId]: Object.fromEntries(beating.map((entry) => [entry.control, entry])) } };
  });
}

// ---------------------------------------------------------------------------
// The native side's live-output heartbeats the page started: per device and
// control, the addresses (with their keys) a heartbeat runs at. Only the live
// off for that address ends one; nothing of it is kept across starts, as the
// heartbeats end with the application.

export interface Heartbeat {
  ip: string;
  keyB64: string;
  /** The output as the live call names it ("output3"). */
  output: string;
}

const heartbeats = new Map<string, Map<string, Heartbeat>>();
const beatKey = (deviceId: string, control: string) => `${deviceId}\u0000${control}`;

export function heartbeatStarted(deviceId: string, control: string, beat: Heartbeat): void {
  const key = beatKey(deviceId, control);
  const at = heartbeats.get(key) ?? new Map<string, Heartbeat>();
  at.set(beat.ip, beat);
  heartbeats.set(key, at);
}

export function heartbeatStopped(deviceId: string, control: string, ip: string): void {
  const key = beatKey(deviceId, control);
  heartbeats.get(key)?.delete(ip);
  if (heartbeats.get(key)?.size === 0) heartbeats.delete(key);
}

export const heartbeatsOf = (deviceId: string, control: string): Heartbeat[] => [...(heartbeats.get(beatKey(deviceId, control))?.values() ?? [])];

/** Every heartbeat of the device (a removal ends them). */
export function heartbeatsOfDevice(deviceId: string): Array<{ control: string; beat: Heartbeat }> {
  const found: Array<{ control: string; beat: Heartbeat }> = [];
  for (const [key, at] of heartbeats) {
    const [owner, control] = key.split('\u0000') as [string, string];
    if (owner === deviceId) for (const beat of at.values()) found.push({ control, beat });
  }
  return found;
}

// ---------------------------------------------------------------------------
// Telling a restart. One rule for every report of the controller's boot: a
// boot id not seen before from it, or, from a controller that names none, an
// uptime that fell between two reports taken in order that both carry one. A
// report without an uptime, or older than one already taken, says nothing.

const seenBoots = new Map<string, Set<string>>();
const restartAwaited = new Set<string>();
/** Device id → restarts told this run, each once: by its reports, or by the link drop of a restart it was asked for. */
const restartsTold = new Map<string, number>();
/**
 * Devices whose asked-for restart was counted by its link drop: the first
 * report that then tells a restart tells that same one (the new boot), and
 * clears nothing switched on since.
 */
const restartUnreported = new Set<string>();

/**
 * Takes a report's boot and uptime (ms; 0 when it had none); `inOrder`: it
 * came after the report held (a listener's report received later, or a read's
 * reply whose read was sent after the held one arrived). True when it shows
 * the controller restarted since the report held.
 */
export function noteReport(deviceId: string, boot: string, up: number, inOrder: boolean): boolean {
  const held = useOffLedger.getState().bootByDevice[deviceId];
  const seen = seenBoots.get(deviceId) ?? new Set<string>();
  seenBoots.set(deviceId, seen);
  let restarted = false;
  if (boot !== '') restarted = held !== undefined && !seen.has(boot);
  else restarted = held !== undefined && inOrder && held.boot === '' && up > 0 && held.up > 0 && up < held.up;
  if (boot !== '') seen.add(boot);
  // The new boot of a restart its link drop already counted: taken, but neither counted nor cleared again.
  const counted = restarted && restartUnreported.delete(deviceId);
  // Counted before anything is stored: whoever the store's change wakes sees the restart.
  if (restarted && !counted) restartsTold.set(deviceId, (restartsTold.get(deviceId) ?? 0) + 1);
  if (restarted || inOrder || held === undefined) {
    // A report without an uptime keeps the one held for its boot, with when that was taken.
    const keep = up <= 0 && held !== undefined && held.boot === boot;
    const stamp = keep ? held : { boot, up: Math.max(up, 0), at: Date.now() };
    if (stamp !== held) useOffLedger.setState((state) => ({ bootByDevice: { ...state.bootByDevice, [deviceId]: stamp } }));
  }
  if (counted) return false;
  if (restarted) restartAwaited.delete(deviceId);
  return restarted;
}

/**
 * How many restarts the device has told so far, by `noteReport`'s rule or by
 * the link drop of one it was asked for, each once: whoever waits for a
 * restart compares it with the count it started at.
 */
export const restartsReported = (deviceId: string): number => restartsTold.get(deviceId) ?? 0;

/** An accepted Reboot (or an update that restarts the controller): it counts once the link dropped or a new boot is reported. */
export function awaitRestart(deviceId: string): void {
  restartAwaited.add(deviceId);
}

/** The device's link dropped: a restart it was asked for has happened. True when it was awaited. */
export function linkDroppedFor(deviceId: string): boolean {
  if (!restartAwaited.has(deviceId)) return false;
  restartSeen(deviceId);
  return true;
}

/**
 * A restart the device was asked for is seen as its link drop, before any
 * report of its new boot: it counts now, and the report that follows is the
 * same restart.
 */
export function restartSeen(deviceId: string): void {
  restartsTold.set(deviceId, (restartsTold.get(deviceId) ?? 0) + 1);
  restartUnreported.add(deviceId);
  clearDevice(deviceId, { restart: true });
}

export const restartIsAwaited = (deviceId: string) => restartAwaited.has(deviceId);

/** The control reads ON: something the page switched on has not had its off yet. */
export function readsOn(state: LedgerFields, deviceId: string | null | undefined, control: string): boolean {
  return Boolean(deviceId && state.byDevice[deviceId]?.[control]);
}

/**
 * The control's off is on its way: sent, or owed until the device can be
 * reached (a motor stopped over WiFi whose disable is owed over Bluetooth too).
 * A refused off is not: the control stays on until asked again.
 */
export function offOnItsWay(state: LedgerFields, deviceId: string | null | undefined, control: string): boolean {
  const entry = deviceId ? state.byDevice[deviceId]?.[control] : undefined;
  return entry !== undefined && (entry.state === 'switching-off' || entry.state === 'owed' || entry.stoppedOnly === true);
}

/** What the device's controls read, with the entries still on their way off. */
export const ledgerOf = (state: LedgerFields, deviceId: string | null | undefined): Record<string, LedgerEntry> =>
  (deviceId ? state.byDevice[deviceId] : undefined) ?? NONE;

const NONE: Record<string, LedgerEntry> = {};

/** "output 3 (since 14:02)" for the left-on line. */
export function leftOnText(entry: LedgerEntry): string {
  const at = new Date(entry.since);
  const hh = String(at.getHours()).padStart(2, '0');
  const mm = String(at.getMinutes()).padStart(2, '0');
  return `${entry.name} (since ${hh}:${mm})`;
}

/** Tests: the ledger as a fresh start reads it from storage. */
export function reloadLedger(): void {
  forgetRunState();
  useOffLedger.setState({ byDevice: readKept(), bootByDevice: {} });
}

/** What only this run knows (heartbeats, boots seen, restarts awaited) goes, as at a start. */
export function forgetRunState(): void {
  heartbeats.clear();
  seenBoots.clear();
  restartAwaited.clear();
  restartsTold.clear();
  restartUnreported.clear();
}

// How the page knows a Bluetooth command has ended, and what a failure means.
//
// The native session counts every command that ends and names the last one
// with its result; a send resolves once the device ended *its* command (its
// OK, its ERROR, its secure result), not when something else ended. A
// failure is read from the failure itself (its kind, its stable first
// phrase), never from the last snapshot the page happened to store: a drop
// the page has not polled yet is still a drop.

import { sendBleCommand } from '../bridge/ble';
import { commandNameOf } from '../bridge/commandText';
import { getBleScanSnapshot } from '../bridge/commands';
import { BleTimeoutError, errorText, withBleTimeout } from '../bridge/errors';
import type { BleDeviceSession, BleScanSnapshot } from '../bridge/types';
import { useAppStore } from '../stores/appStore';
import { isBleReady } from './connectionRoutes';
import { CommandRefusedError } from './refusal';
import { isSuperseded, SupersededError } from './replyWait';

export interface ChannelLimits {
  /** A Bluetooth send itself. */
  sendMs: number;
  /** From the send's answer until the command's own end. */
  endMs: number;
  /** How often a wait for an end asks for a snapshot. */
  pollMs: number;
  /** Each of those snapshot requests. */
  pollLimitMs: number;
}

export const DEFAULT_CHANNEL_LIMITS: ChannelLimits = { sendMs: 15000, endMs: 15000, pollMs: 250, pollLimitMs: 3000 };
let limits: ChannelLimits = { ...DEFAULT_CHANNEL_LIMITS };

export const channelLimits = (): ChannelLimits => limits;

/** Tests shorten the limits; null puts the defaults back. */
export function setChannelLimits(next: Partial<ChannelLimits> | null): void {
  limits = next ? { ...limits, ...next } : { ...DEFAULT_CHANNEL_LIMITS };
}

/** The command went out but the device never said how it ended within the limit. */
export class UnconfirmedError extends BleTimeoutError {
  constructor(command: string, limitMs: number) {
    super(command, limitMs);
    this.name = 'UnconfirmedError';
    this.message = `${command} was not confirmed by the device within ${limitMs / 1000}s`;
  }
}

/** The link to the device dropped while the job waited: nothing of it was sent, or its end was never seen. */
export class LinkDownError extends Error {
  constructor(label: string) {
    super(`${label}: the link to the device dropped.`);
    this.name = 'LinkDownError';
  }
}

export const isLinkDown = (error: unknown): error is LinkDownError => error instanceof LinkDownError;

/**
 * How a failure ended a command: `refused` — the device answered it with a
 * refusal (it was reached); `superseded` — the page no longer wanted it;
 * `unreached` — anything else: the link, the transport, a silence. An off
 * that was not reached is sent again; one that was refused is not.
 */
export type FailureKind = 'refused' | 'superseded' | 'unreached';

export function failureKind(error: unknown): FailureKind {
  if (isSuperseded(error)) return 'superseded';
  if (error instanceof CommandRefusedError) return 'refused';
  // A LAN refusal is the device's own answer ("<command> rejected: <detail>").
  if (/ rejected: /.test(errorText(error))) return 'refused';
  return 'unreached';
}

const sessionIn = (snapshot: BleScanSnapshot | undefined, deviceId: string) =>
  snapshot?.discoveredDevices.find((s) => s.deviceId === deviceId);
export const storedSession = (deviceId: string) => sessionIn(useAppStore.getState().scanSnapshot, deviceId);
export const storeSnapshot = (snapshot: BleScanSnapshot) => useAppStore.getState().setScanSnapshot(snapshot);

/** Device id → the highest end count seen in any snapshot. */
const seenEnds = new Map<string, number>();

export function noteEnds(session: BleDeviceSession | undefined): void {
  if (!session || typeof session.endCount !== 'number') return;
  if (session.endCount > (seenEnds.get(session.deviceId) ?? -1)) seenEnds.set(session.deviceId, session.endCount);
}

export function resetEnds(): void {
  seenEnds.clear();
  limits = { ...DEFAULT_CHANNEL_LIMITS };
}

const endsBefore = (deviceId: string) => Math.max(seenEnds.get(deviceId) ?? 0, storedSession(deviceId)?.endCount ?? 0);

/** The end of `command` in the session, later than `before`: true for OK, the refusal for ERROR. */
function endIn(session: BleDeviceSession | undefined, command: string, before: number): true | CommandRefusedError | undefined {
  if (!session || typeof session.endCount !== 'number' || session.endCount <= before) return undefined;
  const end = session.lastEnd;
  if (!end || end.command !== command) return undefined;
  return end.ok ? true : new CommandRefusedError(command, end.detail);
}

/**
 * Sends a Bluetooth command and resolves once the device ended it: its reply
 * recorded, its OK, its secure result. A refusal fails with
 * CommandRefusedError, silence with UnconfirmedError, a dropped link with
 * LinkDownError. A native side that tells no ends leaves the send's own answer
 * as all there is.
 */
export async function sendAndEnd(deviceId: string, commandText: string, isCurrent: () => boolean, endMs = limits.endMs): Promise<BleScanSnapshot> {
  const command = commandNameOf(commandText);
  const before = endsBefore(deviceId);
  const sent = await withBleTimeout(sendBleCommand(deviceId, commandText), command, limits.sendMs);
  const own = sessionIn(sent, deviceId);
  if (!own || typeof own.endCount !== 'number') return sent;
  const settle = (session: BleDeviceSession | undefined) => {
    const end = endIn(session, command, before);
    noteEnds(session);
    if (end === true) return true;
    if (end) throw end;
    return false;
  };
  if (settle(own)) return sent;
  const deadline = Date.now() + endMs;
  let latest = sent;
  for (;;) {
    const left = deadline - Date.now();
    if (left <= 0) {
      storeSnapshot(latest);
      throw new UnconfirmedError(command, endMs);
    }
    await new Promise<void>((resolve) => setTimeout(resolve, Math.min(limits.pollMs, left)));
    let polled: BleScanSnapshot;
    try {
      polled = await withBleTimeout(getBleScanSnapshot(), 'get_ble_scan_snapshot', limits.pollLimitMs);
    } catch {
      // A failed poll is one poll less; the deadline still holds.
      continue;
    }
    latest = polled;
    const session = sessionIn(polled, deviceId);
    if (settle(session)) {
      storeSnapshot(polled);
      return polled;
    }
    if (!isBleReady(session)) {
      storeSnapshot(polled);
      throw new LinkDownError(command);
    }
    if (!isCurrent()) {
      // The end still belongs to this send; the caller no longer waits for it.
      throw new SupersededError();
    }
  }
}

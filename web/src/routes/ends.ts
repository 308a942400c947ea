// How the page knows a Bluetooth command has ended, and what a failure means.
//
// The native side numbers every command it sends; a send resolves once the
// device ended the command of *its* number (its OK, its ERROR, its secure
// result), not when something else ended (see ownEnd.ts). A
// failure is read from the failure itself (its kind, its stable first
// phrase), never from the last snapshot the page happened to store: a drop
// the page has not polled yet is still a drop.

import { sendBleCommand } from '../bridge/ble';
import { commandNameOf } from '../bridge/commandText';
import { getBleScanSnapshot } from '../bridge/commands';
import { BleTimeoutError, errorText, withBleTimeout } from '../bridge/errors';
import type { BleDeviceSession, BleScanSnapshot, SentSnapshot } from '../bridge/types';
import { useAppStore } from '../stores/appStore';
import { isBleReady } from './connectionRoutes';
import { endFailure, endScrolledOut, GivenUpError, LinkDownError, ownEnd, rejectionOf, sendRejection } from './ownEnd';
import { CommandRefusedError } from './refusal';
import { isSuperseded, SupersededError } from './replyWait';

export { isLinkDown, LinkDownError } from './ownEnd';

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
  const rejection = rejectionOf(error);
  if (rejection) return rejection.refused ? 'refused' : 'unreached';
  // A LAN refusal is the device's own answer ("<command> rejected: <detail>").
  if (/ rejected: /.test(errorText(error))) return 'refused';
  return 'unreached';
}

const sessionIn = (snapshot: BleScanSnapshot | undefined, deviceId: string) =>
  snapshot?.discoveredDevices.find((s) => s.deviceId === deviceId);
export const storedSession = (deviceId: string) => sessionIn(useAppStore.getState().scanSnapshot, deviceId);
export const storeSnapshot = (snapshot: BleScanSnapshot) => useAppStore.getState().setScanSnapshot(snapshot);

export function resetEnds(): void {
  limits = { ...DEFAULT_CHANNEL_LIMITS };
}

/**
 * Sends a Bluetooth command and resolves once the device ended it: its reply
 * recorded, its OK, its secure result. A refusal fails with
 * CommandRefusedError, silence with UnconfirmedError, a dropped link with
 * LinkDownError. A native side that tells no ends leaves the send's own answer
 * as all there is. The snapshot answered carries the send's number (`sent`),
 * so a caller can tell an end of its own from a send that was never numbered.
 */
export function sendAndEnd(deviceId: string, commandText: string, isCurrent: () => boolean, endMs = limits.endMs): Promise<SentSnapshot> {
  return awaitOwnEnd(deviceId, commandNameOf(commandText), () => sendBleCommand(deviceId, commandText), isCurrent, endMs);
}

/**
 * The same end for a native command that sends `command` for the page (an
 * update start): it resolves only on the device's end of the send it numbered.
 */
export async function awaitOwnEnd(
  deviceId: string,
  command: string,
  send: () => Promise<SentSnapshot>,
  isCurrent: () => boolean,
  endMs = limits.endMs,
): Promise<SentSnapshot> {
  const sent = await withBleTimeout(send(), command, limits.sendMs).catch((error: unknown) => {
    // A secure send that timed out was given up unanswered: the device may never have had it.
    throw sendRejection(error, command, (detail) => new GivenUpError(command, detail));
  });
  const seq = sent.sent?.seq;
  // A native side that numbers nothing leaves the send's own answer as all there is.
  if (seq === undefined) return sent;
  const own = sessionIn(sent, deviceId);
  const settle = (session: BleDeviceSession | undefined) => {
    const end = ownEnd(session, seq);
    if (!end) {
      if (endScrolledOut(session, seq)) throw new GivenUpError(command, 'its end is no longer listed');
      return false;
    }
    const failure = endFailure(end, command);
    if (failure) throw failure;
    return true;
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
      return { ...polled, sent: sent.sent };
    }
    if (!isBleReady(session)) {
      storeSnapshot(polled);
      throw new LinkDownError(command);
    }
    if (!isCurrent()) {
      // The end still belongs to this send; the caller no longer waits for it.
      throw new SupersededError(true);
    }
  }
}

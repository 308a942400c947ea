// Sending a Bluetooth command and waiting for the reply to *that* send.
//
// Controllers answer identical files with identical bytes, so a reply cannot be
// recognised by its text differing from the last one. The native side numbers
// every command it sends and names, with the session's last reply, the number
// that reply answers: the reply to a send is the one naming the send's number,
// and an end of that number other than its reply (an ERROR, a dropped link, a
// command given up) ends the wait (see ownEnd.ts). A native side that numbers
// nothing is read by its reply count: the reply in the send's own snapshot, or
// the first later one whose count is higher.
//
// While a wait is open (and for the reply it took) the reply belongs to the
// waiter: `isClaimedReply` tells the page-wide reply ingest to leave it alone,
// so that one flow's reply is never filed as another's.
//
// One exchange at a time per device: the wait runs inside its device's turn on
// the channel (channel.ts), since a controller holds one command at a time and
// every send clears the session's last reply.

import { sendBleCommand } from '../bridge/ble';
import { commandNameOf } from '../bridge/commandText';
import { getBleScanSnapshot } from '../bridge/commands';
import { BleTimeoutError, withBleTimeout } from '../bridge/errors';
import { endFailure, endScrolledOut, GivenUpError, isLinkDown, ownEnd, sendRejection } from './ownEnd';
import { CommandRefusedError } from './refusal';
import type { BleDeviceSession, BleScanSnapshot } from '../bridge/types';
import { useAppStore } from '../stores/appStore';

export interface ReplyWaitLimits {
  /** The send itself. */
  sendMs: number;
  /** From the send's answer until the reply. */
  replyMs: number;
  /** How often the wait asks for a snapshot of its own. */
  pollMs?: number;
  /** Each of those snapshot requests. */
  pollLimitMs?: number;
}

export const DEFAULT_REPLY_POLL_MS = 250;
const DEFAULT_POLL_LIMIT_MS = 3000;

export interface Reply {
  /** The reply text; null for a bare acknowledgement. */
  payload: string | null;
  count: number;
  snapshot: BleScanSnapshot;
}

/** The send was answered but no reply came within the limit. */
export class ReplyTimeoutError extends BleTimeoutError {
  constructor(label: string, limitMs: number) {
    super(label, limitMs);
    this.name = 'ReplyTimeoutError';
  }
}

/** The work the wait belonged to was superseded (refresh, route switch, other device). */
export class SupersededError extends Error {
  /** `written`: the command had gone to the device; only the wait for its end was given up. */
  constructor(readonly written = false) {
    // Shown as the reason of whatever it ended ("Could not open Spooky: …").
    super('not done: the connection changed');
    this.name = 'SupersededError';
  }
}

export const isSuperseded = (error: unknown): error is SupersededError => error instanceof SupersededError;

export interface ReplyWaitOptions {
  /** The command word the reply must answer; by default the command text's own. */
  answers?: string;
  /** False once the caller's work is superseded: the wait stops and rejects with SupersededError. */
  isCurrent?: () => boolean;
  /** Called once the send has answered (and its snapshot is stored), before the wait for the reply. */
  onSent?: () => void;
  /** A snapshot poll that fails ends the wait with that failure instead of being skipped. */
  failOnPollError?: boolean;
  /** The reply is left to the page-wide ingest to file: the wait only holds the device's turn until it came. */
  leaveToIngest?: boolean;
}

interface OpenWait {
  command: string;
  /** The count in the send's own snapshot; null until the send answered. */
  after: number | null;
  /** The number the send took; null until it answered (or from a native side that numbers nothing). */
  seq: number | null;
}

/** Device id → the numbers of the sends whose replies belong to their waiters, answered, open or given up. */
const claimedSeqs = new Map<string, Set<number>>();
const CLAIMED_KEPT = 64;

const openWaits = new Map<string, Set<OpenWait>>();
/** Device id → command → the count of the last reply a waiter took. */
const takenReplies = new Map<string, Map<string, number>>();
/**
 * Device id → command → the count after which a wait gave up (time-out or
 * superseded): a reply that comes later still answers that send, so it is not
 * filed as anyone else's, until the next send of the command.
 */
const lapsedWaits = new Map<string, Map<string, number>>();

function entryOf(map: Map<string, Map<string, number>>, deviceId: string): Map<string, number> {
  let entry = map.get(deviceId);
  if (!entry) map.set(deviceId, (entry = new Map()));
  return entry;
}

const countOf = (session: BleDeviceSession | undefined): number => session?.replyCount ?? 0;
const sessionIn = (snapshot: BleScanSnapshot, deviceId: string) => snapshot.discoveredDevices.find((s) => s.deviceId === deviceId);

/** True when a reply in this session is (or was) awaited by a sender, so no one else files it. */
export function isClaimedReply(session: BleDeviceSession): boolean {
  const command = session.lastResponseCommand;
  if (!command) return false;
  const seq = session.lastResponseSeq;
  if (typeof seq === 'number') {
    if (claimedSeqs.get(session.deviceId)?.has(seq)) return true;
    // A send not answered yet may be the one this reply answers.
    for (const wait of openWaits.get(session.deviceId) ?? []) if (wait.command === command && wait.seq === null && wait.after === null) return true;
    return false;
  }
  const count = countOf(session);
  if (takenReplies.get(session.deviceId)?.get(command) === count) return true;
  const lapsed = lapsedWaits.get(session.deviceId)?.get(command);
  if (lapsed !== undefined && count > lapsed) return true;
  for (const wait of openWaits.get(session.deviceId) ?? []) {
    if (wait.command === command && (wait.after === null || count > wait.after)) return true;
  }
  return false;
}

/** A completed reply to `command` in the session, newer than `after` (any, when after is null). */
function replyIn(session: BleDeviceSession | undefined, command: string, after: number | null): Omit<Reply, 'snapshot'> | undefined {
  if (!session || session.lastResponseCommand !== command || session.pendingCommand === command) return undefined;
  const count = countOf(session);
  if (after !== null && count <= after) return undefined;
  return { payload: session.lastResponsePayload ?? null, count };
}

/** The reply naming `seq`. */
function numberedReplyIn(session: BleDeviceSession | undefined, seq: number): Omit<Reply, 'snapshot'> | undefined {
  if (!session || session.lastResponseSeq !== seq) return undefined;
  return { payload: session.lastResponsePayload ?? null, count: countOf(session) };
}

/** An end of `seq` that means no reply will come: the failure it ends the wait with. */
function numberedFailureIn(session: BleDeviceSession | undefined, seq: number, command: string): Error | undefined {
  const end = ownEnd(session, seq);
  if (end) return endFailure(end, command);
  return endScrolledOut(session, seq) ? new GivenUpError(command, 'its end is no longer listed') : undefined;
}

const storeSnapshot = (snapshot: BleScanSnapshot) => useAppStore.getState().setScanSnapshot(snapshot);

/** The device ended `command` with ERROR after the send (end count above `afterEnds`): no reply will come. */
function refusalIn(session: BleDeviceSession | undefined, command: string, afterEnds: number | null): CommandRefusedError | undefined {
  if (!session || afterEnds === null || typeof session.endCount !== 'number' || session.endCount <= afterEnds) return undefined;
  const end = session.lastEnd;
  return end && end.command === command && !end.ok ? new CommandRefusedError(command, end.detail) : undefined;
}

/**
 * Sends `commandText` to the device and resolves with its reply. Rejects with
 * the send's failure, a BleTimeoutError when the send is not answered within
 * `sendMs`, a ReplyTimeoutError when the reply does not come within `replyMs`
 * after it, the device's refusal when it ends the command with ERROR, or a
 * SupersededError once `isCurrent` says the work is stale. Every snapshot it
 * receives is stored. It runs inside the device's turn on its channel
 * (channel.ts), which is what keeps exchanges one at a time.
 */
export async function exchange(deviceId: string, commandText: string, limits: ReplyWaitLimits, options: ReplyWaitOptions): Promise<Reply> {
  const command = options.answers ?? commandNameOf(commandText);
  const isCurrent = options.isCurrent ?? (() => true);
  const claims = !options.leaveToIngest;
  const wait: OpenWait = { command, after: null, seq: null };
  if (claims) lapsedWaits.get(deviceId)?.delete(command);
  let answered = false;
  let waits = openWaits.get(deviceId);
  if (!waits) openWaits.set(deviceId, (waits = new Set()));
  if (claims) waits.add(wait);

  // A later snapshot may reach the store before the send's own answer does.
  let newest: { session: BleDeviceSession; snapshot: BleScanSnapshot } | undefined;
  const note = (snapshot: BleScanSnapshot) => {
    const session = sessionIn(snapshot, deviceId);
    if (session && session.lastResponseCommand === command && (!newest || countOf(session) > countOf(newest.session))) {
      newest = { session, snapshot };
    }
  };
  const unsubscribe = useAppStore.subscribe((state, previous) => {
    if (state.scanSnapshot !== previous.scanSnapshot) note(state.scanSnapshot);
  });

  const take = (found: Omit<Reply, 'snapshot'>, snapshot: BleScanSnapshot): Reply => {
    if (claims) entryOf(takenReplies, deviceId).set(command, found.count);
    answered = true;
    return { ...found, snapshot };
  };

  const stored = sessionIn(useAppStore.getState().scanSnapshot, deviceId);
  const endsBefore = typeof stored?.endCount === 'number' ? stored.endCount : null;
  try {
    const sent = await withBleTimeout(sendBleCommand(deviceId, commandText), command, limits.sendMs).catch((error: unknown) => {
      // A secure read answers with its reply or not at all: its reply limit running out is the wait's own time-out.
      throw sendRejection(error, command, () => new ReplyTimeoutError(command, limits.replyMs));
    });
    if (!isCurrent()) throw new SupersededError(true);
    const own = sessionIn(sent, deviceId);
    wait.after = countOf(own);
    const seq = sent.sent?.seq;
    if (seq !== undefined) {
      wait.seq = seq;
      if (claims) {
        let seqs = claimedSeqs.get(deviceId);
        if (!seqs) claimedSeqs.set(deviceId, (seqs = new Set()));
        seqs.add(seq);
        // The session names only its last reply: numbers far behind it can no longer come up.
        if (seqs.size > CLAIMED_KEPT) seqs.delete(seqs.values().next().value as number);
      }
    }
    // The reply (or the end) of the send's own number; by counts where nothing is numbered.
    const replyOf = (session: BleDeviceSession | undefined, after: number | null) =>
      seq !== undefined ? numberedReplyIn(session, seq) : replyIn(session, command, after);
    const failureOf = (session: BleDeviceSession | undefined) =>
      seq !== undefined ? numberedFailureIn(session, seq, command) : refusalIn(session, command, endsBefore);
    const refusedInSent = replyOf(own, null) ? undefined : failureOf(own);
    if (refusedInSent) {
      storeSnapshot(sent);
      throw refusedInSent;
    }
    const inSent = replyOf(own, null);
    if (inSent) {
      const reply = take(inSent, sent);
      storeSnapshot(sent);
      options.onSent?.();
      return reply;
    }
    storeSnapshot(sent);
    options.onSent?.();

    const deadline = Date.now() + limits.replyMs;
    const pollMs = limits.pollMs ?? DEFAULT_REPLY_POLL_MS;
    for (;;) {
      const after = wait.after;
      const seen = newest && replyOf(newest.session, after);
      if (seen && newest) return take(seen, newest.snapshot);
      const left = deadline - Date.now();
      if (left <= 0) throw new ReplyTimeoutError(command, limits.replyMs);
      await new Promise<void>((resolve) => setTimeout(resolve, Math.min(pollMs, left)));
      if (!isCurrent()) throw new SupersededError(true);
      try {
        const polled = await withBleTimeout(getBleScanSnapshot(), 'get_ble_scan_snapshot', limits.pollLimitMs ?? DEFAULT_POLL_LIMIT_MS);
        note(polled);
        // Stored after the reply is taken, so the ingest sees it as claimed.
        const polledSession = sessionIn(polled, deviceId);
        const found = replyOf(polledSession, after);
        const refused = found ? undefined : failureOf(polledSession);
        if (refused) {
          storeSnapshot(polled);
          throw refused;
        }
        if (found) {
          const reply = take(found, polled);
          storeSnapshot(polled);
          return reply;
        }
        storeSnapshot(polled);
      } catch (error) {
        if (isSuperseded(error) || error instanceof CommandRefusedError || isLinkDown(error) || error instanceof GivenUpError || options.failOnPollError) {
          throw error;
        }
        // A failed poll is one poll less; the deadline still holds.
      }
    }
  } finally {
    unsubscribe();
    if (claims && !answered && wait.after !== null) entryOf(lapsedWaits, deviceId).set(command, wait.after);
    waits.delete(wait);
    if (waits.size === 0) openWaits.delete(deviceId);
  }
}

/** Forgets every reply taken (tests; a device forgotten for good). */
export function resetReplyWaits(): void {
  openWaits.clear();
  takenReplies.clear();
  lapsedWaits.clear();
  claimedSeqs.clear();
}

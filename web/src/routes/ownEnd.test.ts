import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BleDeviceSession, BleScanSnapshot, CommandEnd } from '../bridge/types';
import { initialAppFields, useAppStore } from '../stores/appStore';
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import { session, snapshot } from '../testing/fixtures';
import { failureKind, LinkDownError, resetEnds, sendAndEnd, setChannelLimits, UnconfirmedError } from './ends';
import { GivenUpError } from './ownEnd';
import { CommandRefusedError } from './refusal';
import { exchange, isClaimedReply, ReplyTimeoutError, resetReplyWaits } from './replyWait';

// A retry shares its word with the attempt it replaces: only the number its
// send answered tells its end (and its reply) from the earlier one's.

const DEV = 'dev-1';
let bridge: FakeBridge;
let uninstall: () => void;

const numbered = (fields: Partial<BleDeviceSession>): BleDeviceSession => session(DEV, { connectionState: 'connected', commandCharacteristicReady: true, notificationsSubscribed: true, ...fields });
const sentAs = (seq: number, command: string, fields: Partial<BleDeviceSession>): BleScanSnapshot & { sent: { seq: number; command: string } } => ({
  ...snapshot([numbered(fields)]),
  sent: { seq, command },
});
const end = (seq: number, command: string, ok: boolean, cause: CommandEnd['cause'], detail = ok ? 'OK' : 'ERROR'): CommandEnd => ({ seq, command, ok, cause, detail });

beforeEach(() => {
  vi.useFakeTimers();
  ({ bridge, uninstall } = installFakeBridge());
  useAppStore.setState(initialAppFields());
  resetReplyWaits();
  resetEnds();
  setChannelLimits({ sendMs: 1000, endMs: 2000, pollMs: 100 });
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
});
afterEach(() => {
  uninstall();
  resetEnds();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function outcome<T>(pending: Promise<T>, ms = 3000): Promise<{ value?: T; error?: unknown }> {
  const result: { value?: T; error?: unknown } = {};
  pending.then(
    (value) => (result.value = value),
    (error: unknown) => (result.error = error),
  );
  await vi.advanceTimersByTimeAsync(ms);
  return result;
}

describe('a send ends by its own number', () => {
  // The earlier SET_TIME (#7) was given up when #8 went; #8's own end comes with a later poll.
  const earlier = end(7, 'SET_TIME', false, 'replaced', 'SET_TIME was given up unanswered');
  it.each<[string, CommandEnd | null, unknown]>([
    ["the device's OK", end(8, 'SET_TIME', true, 'device'), 'ok'],
    ["the device's ERROR is its refusal", end(8, 'SET_TIME', false, 'device', 'bad time'), CommandRefusedError],
    ['a dropped link is not a refusal', end(8, 'SET_TIME', false, 'link', 'the link dropped'), LinkDownError],
    ['given up by the native side', end(8, 'SET_TIME', false, 'timeout', 'no answer'), GivenUpError],
    ['no end of its own: unconfirmed, whatever else ended', null, UnconfirmedError],
  ])('%s', async (_name, own, expected) => {
    bridge.on('send_ble_command', () => sentAs(8, 'SET_TIME', { pending: { seq: 8, command: 'SET_TIME' }, pendingCommand: 'SET_TIME', recentEnds: [earlier] }));
    bridge.on('get_ble_scan_snapshot', () => snapshot([numbered({ pendingCommand: null, recentEnds: own ? [earlier, own] : [earlier] })]));
    const result = await outcome(sendAndEnd(DEV, 'SET_TIME:1', () => true));
    if (expected === 'ok') expect(result.error).toBeUndefined();
    else {
      expect(result.error).toBeInstanceOf(expected as new () => Error);
    }
  });

  it('an end of the same word under an older number, listed after the send, is not its end', async () => {
    bridge.on('send_ble_command', () => sentAs(8, 'SET_TIME', { pending: { seq: 8, command: 'SET_TIME' }, recentEnds: [] }));
    let polls = 0;
    bridge.on('get_ble_scan_snapshot', () => {
      polls += 1;
      const ends = [end(7, 'SET_TIME', false, 'replaced')];
      if (polls > 2) ends.push(end(8, 'SET_TIME', true, 'device'));
      return snapshot([numbered({ recentEnds: ends })]);
    });
    const result = await outcome(sendAndEnd(DEV, 'SET_TIME:1', () => true));
    expect(result.error).toBeUndefined();
    expect(polls).toBe(3);
  });
});

describe('a reply is the one naming the send', () => {
  it("waits past an identical reply to the earlier number and takes its own; the earlier one's is not claimed for it", async () => {
    const T = '{"triggers":[]}';
    bridge.on('send_ble_command', () =>
      sentAs(12, 'GET_TRIGGER', { pending: { seq: 12, command: 'GET_TRIGGER' }, lastResponseCommand: 'GET_TRIGGER', lastResponsePayload: T, lastResponseSeq: 11, replyCount: 3 }),
    );
    let polls = 0;
    bridge.on('get_ble_scan_snapshot', () => {
      polls += 1;
      return polls < 2
        ? snapshot([numbered({ lastResponseCommand: 'GET_TRIGGER', lastResponsePayload: T, lastResponseSeq: 11, replyCount: 3 })])
        : snapshot([numbered({ lastResponseCommand: 'GET_TRIGGER', lastResponsePayload: T, lastResponseSeq: 12, replyCount: 4, recentEnds: [end(12, 'GET_TRIGGER', true, 'device')] })]);
    });
    const pending = exchange(DEV, 'GET_TRIGGER:msgpack://trigger2.json', { sendMs: 1000, replyMs: 2000, pollMs: 100 }, {});
    expect(isClaimedReply(numbered({ lastResponseCommand: 'GET_TRIGGER', lastResponseSeq: 11 }))).toBe(true);
    const result = await outcome(pending);
    expect(result.value?.count).toBe(4);
    expect(polls).toBe(2);
    expect(isClaimedReply(numbered({ lastResponseCommand: 'GET_TRIGGER', lastResponseSeq: 12 }))).toBe(true);
    expect(isClaimedReply(numbered({ lastResponseCommand: 'GET_TRIGGER', lastResponseSeq: 11 }))).toBe(false);
  });

  it.each<[string, CommandEnd, unknown]>([
    ['ends at once with the link', end(12, 'GET_SHOW', false, 'link'), LinkDownError],
    ['ends at once when given up', end(12, 'GET_SHOW', false, 'replaced'), GivenUpError],
    ["ends with the device's ERROR", end(12, 'GET_SHOW', false, 'device', 'busy'), CommandRefusedError],
  ])('%s', async (_name, own, expected) => {
    bridge.on('send_ble_command', () => sentAs(12, 'GET_SHOW', { pending: { seq: 12, command: 'GET_SHOW' } }));
    bridge.on('get_ble_scan_snapshot', () => snapshot([numbered({ recentEnds: [own] })]));
    const result = await outcome(exchange(DEV, 'GET_SHOW', { sendMs: 1000, replyMs: 20000, pollMs: 100 }, {}), 500);
    expect(result.error).toBeInstanceOf(expected as new () => Error);
  });
});

describe('a rejected send is read by its first phrase', () => {
  it.each([
    ['the link is down: peripheral is not connected', 'unreached'],
    ["the link is being set up: the device's link was still being set up.", 'unreached'],
    ['not sent: no secure session: the session is gone', 'unreached'],
    ['timed out: the stack did not take the write', 'unreached'],
    ['Quick BLE: could not seal LED_SET_STATE: no key', 'unreached'],
    ['refused: the device has no such command', 'refused'],
    // Free text that only mentions a refusal is not the phrase.
    ['the write was refused by the radio', 'unreached'],
  ])('%s', (text, kind) => {
    expect(failureKind(new Error(text))).toBe(kind);
  });
});

// A secure send answers only once its command ended: a failed end comes as the send's rejection.
describe("a rejected secure send is the command's own end", () => {
  it.each<[string, string, unknown, unknown]>([
    ['the device refused it', 'refused: v1 SET_NAME failed with result code INVALID_ARGUMENT', CommandRefusedError, CommandRefusedError],
    ['its reply limit ran out', 'timed out: v1 SET_NAME timed out waiting for device response', GivenUpError, ReplyTimeoutError],
    ['the link dropped', 'the link is down: v1 SET_NAME responder dropped before reply', LinkDownError, LinkDownError],
    // Any other failure is handed on as it came.
    ['it could not be sealed', 'could not seal SET_NAME: no key', Error, Error],
  ])('%s', async (_name, text, asWrite, asRead) => {
    bridge.on('send_ble_command', () => Promise.reject(text));
    const write = await sendAndEnd(DEV, 'SET_NAME:Porch', () => true).catch((error: unknown) => error);
    const read = await exchange(DEV, 'SET_NAME:Porch', { sendMs: 1000, replyMs: 700 }, {}).catch((error: unknown) => error);
    for (const [error, expected] of [[write, asWrite], [read, asRead]] as const) {
      if (expected === Error) expect(error).toBe(text);
      else expect(error).toBeInstanceOf(expected as new () => Error);
    }
    if (asWrite === CommandRefusedError) expect((write as CommandRefusedError).detail).toBe('v1 SET_NAME failed with result code INVALID_ARGUMENT');
    if (asRead === ReplyTimeoutError) expect((read as ReplyTimeoutError).message).toContain('0.7');
  });
});

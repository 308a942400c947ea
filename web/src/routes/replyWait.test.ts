import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BleDeviceSession, BleScanSnapshot } from '../bridge/types';
import { initialAppFields, useAppStore } from '../stores/appStore';
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import { session, snapshot } from '../testing/fixtures';
import { isClaimedReply, ReplyTimeoutError, resetReplyWaits, SupersededError } from './replyWait';
import { sendAndAwaitReply } from './channel';

const DEV = 'dev-1';
const LIMITS = { sendMs: 1000, replyMs: 2000, pollMs: 100 };

let bridge: FakeBridge;
let uninstall: () => void;

const at = (count: number, fields: Partial<BleDeviceSession> = {}): BleScanSnapshot =>
  snapshot([session(DEV, { connectionState: 'connected', replyCount: count, ...fields })]);
const replied = (count: number, command: string, payload: string) =>
  at(count, { lastResponseCommand: command, lastResponsePayload: payload });

beforeEach(() => {
  vi.useFakeTimers();
  ({ bridge, uninstall } = installFakeBridge());
  useAppStore.setState(initialAppFields());
  resetReplyWaits();
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** Answers the send with `sent` and each later poll with the next of `polls` (the last one repeats). */
function script(sent: BleScanSnapshot | (() => Promise<BleScanSnapshot>), polls: BleScanSnapshot[]) {
  let index = 0;
  bridge.on('send_ble_command', () => (typeof sent === 'function' ? sent() : sent));
  bridge.on('get_ble_scan_snapshot', () => polls[Math.min(index++, polls.length - 1)]);
}

async function settle<T>(pending: Promise<T>, ms = 5000): Promise<{ value?: T; error?: unknown }> {
  const outcome: { value?: T; error?: unknown } = {};
  pending.then(
    (value) => (outcome.value = value),
    (error: unknown) => (outcome.error = error),
  );
  await vi.advanceTimersByTimeAsync(ms);
  return outcome;
}

describe('sendAndAwaitReply', () => {
  const T = '{"triggers":[]}';
  it.each([
    ['the reply comes with the send', replied(4, 'GET_TRIGGER', T), [replied(4, 'GET_TRIGGER', T)], 4],
    // The previous trigger file's reply is word for word the same: only the count tells them apart.
    [
      'an identical reply comes with a later poll',
      at(3, { pendingCommand: 'GET_TRIGGER', lastResponseCommand: 'GET_TRIGGER', lastResponsePayload: T }),
      [at(3, { pendingCommand: 'GET_TRIGGER', lastResponseCommand: 'GET_TRIGGER', lastResponsePayload: T }), replied(4, 'GET_TRIGGER', T)],
      4,
    ],
    [
      "another command's reply comes first",
      at(3, { pendingCommand: 'GET_TRIGGER' }),
      [replied(4, 'GET_SHOW', '{"shows":[]}'), replied(5, 'GET_TRIGGER', T)],
      5,
    ],
  ])('%s', async (_name, sent, polls, count) => {
    script(sent, polls);
    const { value, error } = await settle(sendAndAwaitReply(DEV, 'GET_TRIGGER:msgpack:/trigger2.json', LIMITS));
    expect(error).toBeUndefined();
    expect(value).toMatchObject({ payload: T, count });
  });

  it('takes a reply that a poll stored before the send answered', async () => {
    script(
      () =>
        new Promise((resolve) => {
          // The send's answer was taken before the reply arrived; a poll overtakes it.
          useAppStore.getState().setScanSnapshot(replied(8, 'LIST_FILES', '{"files":[]}'));
          setTimeout(() => resolve(at(7, { pendingCommand: 'LIST_FILES' })), 50);
        }),
      [at(7, { pendingCommand: 'LIST_FILES' })],
    );
    const { value } = await settle(sendAndAwaitReply(DEV, 'LIST_FILES:{}', LIMITS), 200);
    expect(value).toMatchObject({ payload: '{"files":[]}', count: 8 });
  });

  it('ends with its failures', async () => {
    bridge.on('send_ble_command', () => Promise.reject('Device is not connected.'));
    expect((await settle(sendAndAwaitReply(DEV, 'GET_SHOW', LIMITS))).error).toBe('Device is not connected.');

    bridge.on('send_ble_command', () => new Promise(() => undefined));
    const hung = await settle(sendAndAwaitReply(DEV, 'GET_SHOW', LIMITS));
    expect(hung.error).toMatchObject({ name: 'BleTimeoutError', label: 'GET_SHOW', limitMs: 1000 });

    script(at(2, { pendingCommand: 'GET_SHOW' }), [at(2, { pendingCommand: 'GET_SHOW' })]);
    const silent = await settle(sendAndAwaitReply(DEV, 'GET_SHOW', LIMITS));
    expect(silent.error).toBeInstanceOf(ReplyTimeoutError);
    // The wait polled on its own interval, no faster.
    expect(bridge.callsOf('get_ble_scan_snapshot').length).toBeLessThanOrEqual(LIMITS.replyMs / LIMITS.pollMs + 1);
  });

  it('stops once its work is superseded', async () => {
    let current = true;
    script(at(2, { pendingCommand: 'GET_SHOW' }), [at(2, { pendingCommand: 'GET_SHOW' })]);
    const pending = settle(sendAndAwaitReply(DEV, 'GET_SHOW', LIMITS, { isCurrent: () => current }), 150);
    current = false;
    const { error } = await pending;
    expect(error).toBeInstanceOf(SupersededError);
    const polls = bridge.callsOf('get_ble_scan_snapshot').length;
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.callsOf('get_ble_scan_snapshot').length).toBe(polls);
  });

  it('claims its reply for as long as the session shows it', async () => {
    script(at(1, { pendingCommand: 'LIST_FILES' }), [replied(2, 'LIST_FILES', '{"files":[]}')]);
    const claims: boolean[] = [];
    const stop = useAppStore.subscribe((state) => {
      const s = state.scanSnapshot.discoveredDevices[0];
      if (s?.lastResponseCommand === 'LIST_FILES') claims.push(isClaimedReply(s));
    });
    await settle(sendAndAwaitReply(DEV, 'LIST_FILES:{}', LIMITS), 500);
    stop();
    expect(claims).toEqual([true]);
    expect(isClaimedReply(session(DEV, { lastResponseCommand: 'LIST_FILES', replyCount: 2 }))).toBe(true);
    // A later reply nobody waits for is the ingest's.
    expect(isClaimedReply(session(DEV, { lastResponseCommand: 'LIST_FILES', replyCount: 3 }))).toBe(false);
  });

  it('runs one exchange at a time per device, in the order asked, whatever the first one\'s end', async () => {
    // The device answers each command some time after its send; the session shows the latest send.
    let count = 0;
    let latest: BleScanSnapshot = at(0);
    const replies: Record<string, string> = { GET_SHOW: '{"shows":[]}', GET_SYSTEM: '{"serial":"Z"}', GET_TIME: '1' };
    bridge.on('send_ble_command', ({ deviceId, commandText }) => {
      if (deviceId !== DEV) return Promise.reject('not this test\'s device');
      const command = String(commandText);
      latest = at(count, { pendingCommand: command });
      if (command !== 'GET_TIME') setTimeout(() => (latest = replied(++count, command, replies[command]!)), 300);
      return latest;
    });
    bridge.on('get_ble_scan_snapshot', () => latest);
    const show = sendAndAwaitReply(DEV, 'GET_SHOW', LIMITS);
    const time = sendAndAwaitReply(DEV, 'GET_TIME', { ...LIMITS, replyMs: 500 });
    const system = sendAndAwaitReply(DEV, 'GET_SYSTEM', LIMITS, { leaveToIngest: true });
    const other = sendAndAwaitReply('dev-2', 'GET_SYSTEM', LIMITS);
    other.catch(() => undefined);
    await vi.advanceTimersByTimeAsync(0);
    // Another device is not held back; this device's second send waits.
    expect(bridge.callsOf('send_ble_command').map((a) => `${String(a.deviceId)} ${String(a.commandText)}`)).toEqual([
      'dev-1 GET_SHOW',
      'dev-2 GET_SYSTEM',
    ]);
    const ends = [show, time, system].map((p) => settle(p, 0));
    await vi.advanceTimersByTimeAsync(3000);
    const [first, second, third] = await Promise.all(ends);
    expect(first!.error).toBeUndefined();
    expect(first!.value).toMatchObject({ payload: replies.GET_SHOW, count: 1 });
    expect(second!.error).toBeInstanceOf(ReplyTimeoutError);
    expect(third!.value).toMatchObject({ payload: replies.GET_SYSTEM, count: 2 });
    expect(bridge.callsOf('send_ble_command').map((a) => String(a.commandText))).toEqual(['GET_SHOW', 'GET_SYSTEM', 'GET_TIME', 'GET_SYSTEM']);
    // Left to the ingest: not claimed.
    expect(isClaimedReply(session(DEV, { lastResponseCommand: 'GET_SYSTEM', replyCount: 2 }))).toBe(false);
  });

  it('drops a queued wait whose work was superseded before its turn, without sending', async () => {
    script(at(1, { pendingCommand: 'GET_SHOW' }), [replied(2, 'GET_SHOW', '{}')]);
    const first = settle(sendAndAwaitReply(DEV, 'GET_SHOW', LIMITS), 1000);
    const second = settle(sendAndAwaitReply(DEV, 'GET_TRIGGER', LIMITS, { isCurrent: () => false }), 1000);
    expect((await first).value).toMatchObject({ count: 2 });
    expect((await second).error).toBeInstanceOf(SupersededError);
    expect(bridge.callsOf('send_ble_command').map((a) => String(a.commandText))).toEqual(['GET_SHOW']);
  });
});

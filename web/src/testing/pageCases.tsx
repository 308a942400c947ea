// The page's own cases on a controller, written once and run on two sides
// (pageCases.test.tsx): on the page's fakes (channelKit.ts, fakeController.ts)
// and on the real native device service through the window-less bridge
// (nativeHarness.ts). The channel's cases — order, a write while a read
// waits, a retry after a give-up, a link drop mid-job, an off beside a long
// exchange, two devices — and the Bluetooth load's — show.json unanswered
// once, GET_CONTROLLER late, a trigger read timed out.
//
// A case asserts only what the page relies on: what reached the controller
// and in what order, how the page's promise ended, and for the load the files
// in the stores and the status texts. Both sides run in real time with the
// short limits below, never the application's 5, 10 or 15 s.

import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { useEffect } from 'react';
import { expect } from 'vitest';
import { commandNameOf } from '../bridge/commandText';
import { useDeviceLoading, type DeviceLoading } from '../features/workspace/loading/useDeviceLoading';
import type { BootstrapLimits } from '../features/workspace/loading/limits';
import { RELOAD_FAILED } from '../features/showEditor/ReloadBar';
import { EDITS_KEPT } from '../features/workspace/loading/useDeviceLoading';
import { isNotRead, type ShowResponse } from '../model';
import { channelOf, CommandRefusedError, LinkDownError, type ChannelLimits } from '../routes/channel';
import { OffOwedError } from '../routes/offs';
import { readsOn, useOffLedger } from '../routes/offLedger';
import { sendOffsBeforeClose } from '../routes/letGo';
import { orderedLiveOutput } from '../routes/useDeviceClient';
import { readDeviceFaults } from '../faults/actions';
import { useRouteStore } from '../stores/routeStore';
import { ReplyTimeoutError, type Reply, type ReplyWaitLimits } from '../routes/replyWait';
import { AmbientBrowserProvider } from '../stores/AmbientBrowserProvider';
import { useAppStore } from '../stores/appStore';
import { useDeviceDataStore } from '../stores/deviceDataStore';
import { useDiscardGuard } from '../stores/discardGuard';
import { useFrozenFiles } from '../stores/frozenFiles';
import { useKeptDeviceVersion } from '../stores/workingCopy';
import { ShowEditorProvider, useShowEditor } from '../stores/ShowEditorProvider';
import type { LinkAnswer } from './channelKit';
import { controllerJson, triggerJson } from './fakeController';
import { mountWorkspace, type MountedWorkspace } from './workspaceKit';

export type Protocol = 'legacy' | 'secure';

/** One controller of a case, in the form the simulated controllers take (resources/sim/controllers.json). */
export interface CaseDevice {
  kind: Protocol;
  id: string;
  name: string;
  serial: string;
  /** Path → content, each path from the root of flash. */
  files: Record<string, string>;
  replyLatencyMs?: number;
  chunkSize?: number;
  [member: string]: unknown;
}

export interface OnceFault {
  command: string;
  /** Taken and never answered. */
  silent?: boolean;
  /** Answered this much later; the send itself answers at once. */
  latencyMs?: number;
  /** Refused as the firmware refuses a command it cannot carry out (the link's fake and the native side). */
  refused?: boolean;
}

/** What a case can do to its controllers and read back from them, on either side. */
export interface CaseBackend {
  readonly side: 'fake' | 'native';
  /** A fault for the next command of that word only. */
  once(deviceId: string, fault: OnceFault): Promise<void>;
  /**
   * The next reply of `command` comes in pieces `intervalMs` apart, over about
   * `totalMs` (the fake, which has no pieces: that reply `totalMs` late).
   */
  paced(deviceId: string, command: string, intervalMs: number, totalMs: number): Promise<void>;
  /** The link drops now. */
  dropLink(deviceId: string): Promise<void>;
  /** The link is up and ready again. */
  reconnect(deviceId: string): Promise<void>;
  /** What the controller received, in order: the command texts of sends and quick writes alike. */
  received(deviceId: string): Promise<string[]>;
  /** Its status reports (the output-current read's reply) carry their uptime, or leave it out. */
  reportsUptime(deviceId: string, reports: boolean): Promise<void>;
  /**
   * The controller joins WiFi and holds a LAN key the page holds too; the page
   * opens it over WiFi with its route proven there (a row marked `wifi`).
   */
  onWifi(deviceId: string): Promise<void>;
  /** The live-output datagrams the controller took, in order: "output1 on", "output1 off". */
  liveDatagrams(deviceId: string): Promise<string[]>;
  /** The outputs that are on at the controller now, a heartbeat the native side still runs included. */
  outputsOn(deviceId: string): Promise<number[]>;
  /** The controller is given `keyB64` as its LAN key over its Bluetooth link, and the page holds it. */
  newKey(deviceId: string, keyB64: string): Promise<void>;
}

export interface CaseContext {
  backend: CaseBackend;
  devices: CaseDevice[];
  /** The page's Bluetooth calls, in order: "send <text>" or "quick <text>". */
  calls(): string[];
}

export interface PageCase {
  name: string;
  protocol: Protocol;
  /** The fake that stands in for the controller: the channel's link or the load's controller. */
  fake: 'link' | 'controller';
  /** Two controllers, not one. */
  pair?: boolean;
  /** The controller can join WiFi (a secure one has a network side there). */
  wifi?: boolean;
  /**
   * A fault of the native side this row shows: an expected failure there until
   * it is mended (the run fails if it passes before).
   */
  nativeFault?: string;
  /** What the fake link answers by command word where the firmware model answers by itself. */
  fakeAnswers?: Record<string, LinkAnswer>;
  run(ctx: CaseContext): Promise<void>;
}

// ---------------------------------------------------------------------------
// Limits and files shared by both sides.

/** The channel's limits in these cases; the native side's own are nativeHarness.ts's SHORT_LIMITS. */
export const CASE_CHANNEL_LIMITS: ChannelLimits = { sendMs: 2500, endMs: 2500, pollMs: 40, pollLimitMs: 1500 };
const READ: ReplyWaitLimits = { sendMs: 2500, replyMs: 2500, pollMs: 40, pollLimitMs: 1500 };

/** The Bluetooth load's limits in these cases. */
export const CASE_LOAD_LIMITS: BootstrapLimits = {
  md5Ms: 2500,
  md5PollMs: 1500,
  md5PollIntervalMs: 40,
  md5PollWindowMs: 1500,
  cacheLoadMs: 1500,
  showMs: 2500,
  requestMs: 1500,
  rerequestMs: 800,
  rerequests: 3,
  linkRetryMs: 200,
};

/** How often the frame asks for a snapshot (300 ms in the application). */
export const CASE_POLL_MS = 100;

export const CASE_FILES: Record<string, string> = {
  '/controller.json': controllerJson(4, 2),
  // Long enough that its reply spans a dozen small pieces.
  '/show.json': JSON.stringify({
    shows: ['Ambient', 'Thunder', 'Fog', 'Chase', 'Blackout', 'Finale'].map((name, id) => ({ id, name, isEnabled: true, triggerType: 'manual', outputs: [] })),
  }),
  '/trigger1.json': triggerJson('Door', 4),
  '/trigger2.json': triggerJson('Window', 4),
};

/** The network a `wifi` row's controller joins, and the LAN key the page gives it. */
export const CASE_NETWORK = { ssid: 'Crypt', password: 'boo-12345', keyB64: btoa(String.fromCharCode(...new Array<number>(32).fill(0x4c))) };
/** A key the controller is given later, while it is in use. */
export const CASE_NEW_KEY = btoa(String.fromCharCode(...new Array<number>(32).fill(0x4d)));

export function caseDevices(row: PageCase): CaseDevice[] {
  const one = (letter: string): CaseDevice => ({
    kind: row.protocol,
    id: `case-${row.protocol}-${letter}`,
    name: letter === 'a' ? 'Porch' : 'Shed',
    serial: `ZV-CASE-${letter.toUpperCase()}`,
    files: { ...CASE_FILES },
    replyLatencyMs: 10,
    // Small pieces, so that a paced reply spans several of them.
    chunkSize: 32,
    ...(row.wifi ? { wifi: { joinMs: 0, networks: [{ ssid: CASE_NETWORK.ssid, rssi: -50, secure: true, password: CASE_NETWORK.password }] } } : {}),
  });
  return row.pair ? [one('a'), one('b')] : [one('a')];
}

// ---------------------------------------------------------------------------
// Helpers of the cases.

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

interface Outcome<T> {
  value?: T;
  error?: unknown;
  settled: boolean;
}

/** Settles a promise into a box that a case reads while it runs. */
function outcome<T>(pending: Promise<T>): Outcome<T> & { done: Promise<void> } {
  const box: Outcome<T> & { done: Promise<void> } = { settled: false, done: Promise.resolve() };
  box.done = pending.then(
    (value) => void Object.assign(box, { value, settled: true }),
    (error: unknown) => void Object.assign(box, { error, settled: true }),
  );
  return box;
}

async function until(what: string, test: () => boolean | Promise<boolean>, ms = 5000): Promise<void> {
  const end = Date.now() + ms;
  while (!(await test())) {
    if (Date.now() > end) throw new Error(`not within ${ms} ms: ${what}`);
    await sleep(20);
  }
}

/** The controller on WiFi, output 1 held there until it is on; answers the hold. */
async function holdOverWifi(ctx: CaseContext, deviceId: string): Promise<(output: string, on: boolean) => Promise<void>> {
  await ctx.backend.onWifi(deviceId);
  const hold = orderedLiveOutput(deviceId);
  await hold('1', true);
  await until('the held output is on', async () => (await ctx.backend.outputsOn(deviceId)).includes(1));
  return hold;
}

/** Output 1 was let go: no heartbeat, with whatever key, sends its "on" again, and the output is off. */
async function expectLetGo(ctx: CaseContext, deviceId: string): Promise<void> {
  const atRelease = (await ctx.backend.liveDatagrams(deviceId)).length;
  // Three heartbeats' time: a heartbeat still running has sent its "on" again by then.
  await sleep(1600);
  expect((await ctx.backend.liveDatagrams(deviceId)).slice(atRelease)).not.toContain('output1 on');
  expect(await ctx.backend.outputsOn(deviceId)).not.toContain(1);
}

const word = (text: string) => commandNameOf(text);

/**
 * The controller received exactly these commands. A secure controller on the
 * native side names what it received by command only.
 */
async function expectReceived(ctx: CaseContext, deviceId: string, texts: string[]): Promise<void> {
  const got = await ctx.backend.received(deviceId);
  const same = got.length === texts.length && got.every((text, i) => text === texts[i] || text === word(texts[i]!));
  if (!same) expect(got).toEqual(texts);
}

const serialOf = (reply: Reply | undefined) => (JSON.parse(reply?.payload ?? 'null') as { serial?: string } | null)?.serial;

/** A read or a write on the device's channel, as the screens queue them. */
const job = (deviceId: string, text: string): Promise<unknown> =>
  word(text).startsWith('GET_') ? channelOf(deviceId).ask(text, READ) : channelOf(deviceId).send(text);

const liveOn = (deviceId: string, n: number) => channelOf(deviceId).quick(`output:${n}`, `OUTPUT_ON:${n}`, { on: true });

// ---------------------------------------------------------------------------
// The channel's cases.

const BOTH: Protocol[] = ['legacy', 'secure'];

const orderCases = BOTH.flatMap((protocol): PageCase[] =>
  [
    ['GET_SYSTEM', 'SAVE_FILE:/a.json:{}'],
    ['SAVE_FILE:/a.json:{}', 'GET_SYSTEM'],
  ].map(([first, second]) => ({
    name: `order (${protocol}): ${word(first!)} then ${word(second!)}, the second goes out only once the device ended the first`,
    protocol,
    fake: 'link',
    async run(ctx) {
      const [a] = ctx.devices;
      await ctx.backend.once(a!.id, { command: word(first!), latencyMs: 600 });
      const one = outcome(job(a!.id, first!));
      const two = outcome(job(a!.id, second!));
      await sleep(250);
      await expectReceived(ctx, a!.id, [first!]);
      expect(one.settled).toBe(false);
      await Promise.all([one.done, two.done]);
      expect([one.error, two.error]).toEqual([undefined, undefined]);
      await expectReceived(ctx, a!.id, [first!, second!]);
      const read = (first === 'GET_SYSTEM' ? one.value : two.value) as Reply;
      expect(serialOf(read)).toBe(a!.serial);
    },
  })),
);

const writeWhileReadCases = BOTH.flatMap((protocol): PageCase[] =>
  [
    ['answered OK', 'SET_NAME:Porch'],
    // An empty name is refused by the firmware; the fake is told so.
    ['refused', 'SET_NAME:'],
  ].map(([how, write]) => ({
    name: `a write sent while a read waits (${protocol}, ${how}) goes out after the read and ends with its own answer`,
    protocol,
    fake: 'link',
    ...(how === 'refused' ? { fakeAnswers: { SET_NAME: { ok: false, detail: 'ERROR' } } } : {}),
    async run(ctx) {
      const [a] = ctx.devices;
      await ctx.backend.once(a!.id, { command: 'GET_SYSTEM', latencyMs: 600 });
      const read = outcome(channelOf(a!.id).ask('GET_SYSTEM', READ));
      const sent = outcome(channelOf(a!.id).send(write!));
      await sleep(250);
      // Nothing of the write went out, and it is not reported done, while the read waits.
      expect(sent.settled).toBe(false);
      await expectReceived(ctx, a!.id, ['GET_SYSTEM']);
      await Promise.all([read.done, sent.done]);
      expect(read.error).toBeUndefined();
      expect(serialOf(read.value)).toBe(a!.serial);
      if (how === 'refused') expect(sent.error).toBeInstanceOf(CommandRefusedError);
      else expect(sent.error).toBeUndefined();
      await expectReceived(ctx, a!.id, ['GET_SYSTEM', write!]);
    },
  })),
);

// Over 512 bytes, so that a legacy controller takes it as a staged upload.
const STAGED_NOTES = JSON.stringify({ notes: 'n'.repeat(900) });
const STAGED_SHOW = JSON.stringify({ ...(JSON.parse(CASE_FILES['/show.json']!) as object), pad: 'p'.repeat(2400) });

// A refused upload is read as the controller's refusal, on either protocol: a
// legacy controller's over 512 bytes goes in stages, its BEGIN refused.
const refusedUploadCases = (
  [
    { protocol: 'secure', content: '{"a":1}', detail: /^v1 SAVE_FILE (begin )?failed with result code InvalidArgs$/ },
    { protocol: 'legacy', content: STAGED_NOTES, detail: /reported an error while handling (SET_SHOW|SAVE_FILE) begin: / },
  ] as const
).map(
  ({ protocol, content, detail }): PageCase => ({
    name: `a file upload the ${protocol} controller refuses is read as its refusal, not as a give-up or a lost link`,
    protocol,
    fake: 'link',
    async run(ctx) {
      const [a] = ctx.devices;
      await ctx.backend.once(a!.id, { command: 'SAVE_FILE', refused: true });
      const sent = outcome(channelOf(a!.id).send(`SAVE_FILE:/notes.json:${content}`));
      await sent.done;
      expect(sent.error).toBeInstanceOf(CommandRefusedError);
      expect((sent.error as CommandRefusedError).detail).toMatch(detail);
      // Refused, so not sent again.
      expect(ctx.calls().filter((call) => call.startsWith('send SAVE_FILE'))).toHaveLength(1);
    },
  }),
);

const offDuringUploadCases: PageCase[] = [
  {
    name: 'an off during a legacy upload goes at once as a quick write, takes its own OK, and the upload still ends saved',
    protocol: 'legacy',
    fake: 'link',
    async run(ctx) {
      const [a] = ctx.devices;
      await liveOn(a!.id, 1);
      const upload = outcome(channelOf(a!.id).send(`SET_SHOW:${STAGED_SHOW}`));
      await until('the upload reached the controller', async () =>
        (await ctx.backend.received(a!.id)).some((text) => word(text) === 'SET_SHOW'),
      );
      const off = outcome(channelOf(a!.id).off('output:1'));
      await until('the off settled', () => off.settled, 1500);
      expect(off.error).toBeUndefined();
      await upload.done;
      expect(upload.error).toBeUndefined();
      expect(ctx.calls().filter((call) => call.includes('OUTPUT_OFF'))).toEqual(['quick OUTPUT_OFF:1']);
      expect(await ctx.backend.received(a!.id)).toContain('OUTPUT_OFF:1');
    },
  },
];

const retryCases = BOTH.map(
  (protocol): PageCase => ({
    name: `a retry after a give-up (${protocol}): the read the device never answered times out, the write and the read after it end by their own answers`,
    protocol,
    fake: 'link',
    async run(ctx) {
      const [a] = ctx.devices;
      await ctx.backend.once(a!.id, { command: 'GET_SYSTEM', silent: true });
      const first = outcome(channelOf(a!.id).ask('GET_SYSTEM', { ...READ, replyMs: 500 }));
      await first.done;
      expect(first.error).toBeInstanceOf(ReplyTimeoutError);
      // The given-up read's end is never taken for the next command's.
      const write = outcome(channelOf(a!.id).send('SET_NAME:Porch'));
      await write.done;
      expect(write.error).toBeUndefined();
      const retry = outcome(channelOf(a!.id).ask('GET_SYSTEM', READ));
      await retry.done;
      expect(retry.error).toBeUndefined();
      expect(serialOf(retry.value)).toBe(a!.serial);
      await expectReceived(ctx, a!.id, ['GET_SYSTEM', 'SET_NAME:Porch', 'GET_SYSTEM']);
    },
  }),
);

// The reply of a read the page gave up comes later still: the next read must
// not take it for its own (the native side waits for the controller to go
// quiet before it writes the next command).
const lateReplyCases: PageCase[] = [
  {
    name: 'a read the page gave up is answered late (legacy): the read after it ends with its own reply, not that late one',
    protocol: 'legacy',
    fake: 'link',
    fakeAnswers: { GET_STORAGE: { payload: JSON.stringify({ sdcard: { total: 1 }, spiffs: { total: 1 } }) } },
    async run(ctx) {
      const [a] = ctx.devices;
      await ctx.backend.once(a!.id, { command: 'GET_STORAGE', latencyMs: 700 });
      const given = outcome(channelOf(a!.id).ask('GET_STORAGE', { ...READ, replyMs: 500 }));
      await given.done;
      expect(given.error).toBeInstanceOf(ReplyTimeoutError);
      await ctx.backend.once(a!.id, { command: 'GET_SYSTEM', latencyMs: 300 });
      const next = outcome(channelOf(a!.id).ask('GET_SYSTEM', READ));
      await next.done;
      expect(next.error).toBeUndefined();
      expect(serialOf(next.value)).toBe(a!.serial);
    },
  },
];

const linkDropCases = BOTH.map(
  (protocol): PageCase => ({
    name: `a link drop mid-job (${protocol}) ends the running and the waiting job as a drop; a disable asked meanwhile is owed and goes once the link is back`,
    protocol,
    fake: 'link',
    async run(ctx) {
      const [a] = ctx.devices;
      await ctx.backend.once(a!.id, { command: 'GET_SYSTEM', silent: true });
      const running = outcome(channelOf(a!.id).ask('GET_SYSTEM', READ));
      const waiting = outcome(channelOf(a!.id).send('SET_NAME:Porch'));
      await until('the read reached the controller', async () => (await ctx.backend.received(a!.id)).length === 1);
      await ctx.backend.dropLink(a!.id);
      // Asked right after the drop, before the page may have seen it.
      const off = outcome(channelOf(a!.id).off('motor'));
      await Promise.all([running.done, waiting.done, off.done]);
      expect(running.error).toBeInstanceOf(LinkDownError);
      expect(waiting.error).toBeInstanceOf(LinkDownError);
      expect(off.error).toBeInstanceOf(OffOwedError);
      await ctx.backend.reconnect(a!.id);
      const disable = 'MOTOR_SET_ENABLE:{"enable":false}';
      await until('the owed disable went', async () => (await ctx.backend.received(a!.id)).some((text) => word(text) === 'MOTOR_SET_ENABLE'));
      await expectReceived(ctx, a!.id, ['GET_SYSTEM', disable]);
      // Beside nothing: a legacy controller gets a write nothing answers, a secure one a full request.
      expect(ctx.calls().at(-1)).toBe(`${protocol === 'legacy' ? 'quick' : 'send'} ${disable}`);
    },
  }),
);

/**
 * Output `n` on, then the link dropped and seen so by the page, and the off
 * asked: owed, as a write nothing answers cannot bring a link up.
 */
async function onThenOwed(ctx: CaseContext, deviceId: string, n: number): Promise<void> {
  await liveOn(deviceId, n);
  await ctx.backend.dropLink(deviceId);
  const stored = () => useAppStore.getState().scanSnapshot.discoveredDevices.find((s) => s.deviceId === deviceId);
  await until('the page saw the drop', () => stored()?.connectionState !== 'connected');
  const off = outcome(channelOf(deviceId).off(`output:${n}`));
  await off.done;
  expect(off.error).toBeInstanceOf(OffOwedError);
}

// Legacy only: a secure off with nothing running is a full request, which would bring the link up itself.
const downInRangeCases: PageCase[] = [
  {
    name: 'a read asked while the link is down, the controller in range (legacy), brings the link up again and is answered; the off owed meanwhile goes too',
    protocol: 'legacy',
    fake: 'link',
    async run(ctx) {
      const [a] = ctx.devices;
      await onThenOwed(ctx, a!.id, 1);
      const read = outcome(channelOf(a!.id).ask('GET_SYSTEM', READ));
      await read.done;
      expect(read.error).toBeUndefined();
      expect(serialOf(read.value)).toBe(a!.serial);
      await until('the owed off went', async () => (await ctx.backend.received(a!.id)).some((text) => word(text) === 'OUTPUT_OFF'));
      // The off goes as soon as the link shows ready, before the read's write or beside it
      // (when the read is asked again, as its reply may have been cut).
      const [first, ...rest] = await ctx.backend.received(a!.id);
      expect(first).toBe('OUTPUT_ON:1');
      expect(rest.filter((text) => text === 'OUTPUT_OFF:1')).toHaveLength(1);
      expect(rest.filter((text) => text !== 'OUTPUT_OFF:1' && text !== 'GET_SYSTEM')).toEqual([]);
    },
  },
];

// ---------------------------------------------------------------------------
// The off ledger's cases: an entry says what the controller may have on.

const readsOnNow = (deviceId: string, control: string) => readsOn(useOffLedger.getState(), deviceId, control);
const sentOff = async (ctx: CaseContext, deviceId: string, since = 0) =>
  (await ctx.backend.received(deviceId)).slice(since).some((text) => word(text) === 'OUTPUT_OFF');

const ledgerCases: PageCase[] = [
  // Legacy, as downInRangeCases.
  {
    name: 'an owed off stays owed when a later on fails (legacy): the row still reads ON, and once the link is back the off goes',
    protocol: 'legacy',
    fake: 'link',
    async run(ctx) {
      const [a] = ctx.devices;
      await onThenOwed(ctx, a!.id, 1);
      // Turn ON again while the link is down: it never reaches the controller.
      const on = outcome(liveOn(a!.id, 1));
      await on.done;
      expect(on.error).toBeDefined();
      expect(readsOnNow(a!.id, 'output:1'), 'output 1 reads ON').toBe(true);

      const before = (await ctx.backend.received(a!.id)).length;
      await ctx.backend.reconnect(a!.id);
      channelOf(a!.id).reachable();
      await until('the owed off went once the link was back', () => sentOff(ctx, a!.id, before), 3000);
    },
  },
  ...BOTH.map(
    (protocol): PageCase => ({
      name: `a status report without its uptime after one with it says nothing about a restart (${protocol}): the output still reads ON and the close sends its off`,
      protocol,
      fake: 'link',
      async run(ctx) {
        const [a] = ctx.devices;
        await ctx.backend.reportsUptime(a!.id, true);
        await liveOn(a!.id, 1);
        expect(await readDeviceFaults(a!.id), 'the report with its uptime was read').toBe(true);
        await ctx.backend.reportsUptime(a!.id, false);
        expect(await readDeviceFaults(a!.id), 'the report without it was read').toBe(true);
        expect(readsOnNow(a!.id, 'output:1'), 'output 1 reads ON').toBe(true);
        expect(await sendOffsBeforeClose(1500)).toEqual([]);
        await until('the close sent the off', () => sentOff(ctx, a!.id), 3000);
      },
    }),
  ),
  {
    name: 'a WiFi hold let go while the route is not proven, Bluetooth ready (secure), ends its heartbeat: no "on" follows the release and the output is off',
    protocol: 'secure',
    fake: 'link',
    wifi: true,
    async run(ctx) {
      const [a] = ctx.devices;
      const hold = await holdOverWifi(ctx, a!.id);
      // A check of the route under way: its status is not "connected" when the key is let go.
      useRouteStore.getState().setStatus(a!.id, { health: 'validating', detail: 'Discovering…', signal: null });
      await hold('1', false).catch(() => undefined);
      await expectLetGo(ctx, a!.id);
    },
  },
  {
    name: 'a WiFi hold whose controller is given a new key (secure): the heartbeat goes on with it, the output never goes off, and the release ends it',
    protocol: 'secure',
    fake: 'link',
    wifi: true,
    async run(ctx) {
      const [a] = ctx.devices;
      const hold = await holdOverWifi(ctx, a!.id);
      await ctx.backend.newKey(a!.id, CASE_NEW_KEY);
      // The controller opens only what is sealed with its new key from now on: an "on" it takes is the heartbeat's with that key.
      const atKey = (await ctx.backend.liveDatagrams(a!.id)).length;
      await until('a heartbeat opened with the new key', async () => (await ctx.backend.liveDatagrams(a!.id)).slice(atKey).includes('output1 on'), 3000);
      expect((await ctx.backend.liveDatagrams(a!.id)).slice(atKey)).not.toContain('output1 off');
      expect(await ctx.backend.outputsOn(a!.id)).toContain(1);
      await hold('1', false);
      expect((await ctx.backend.liveDatagrams(a!.id)).slice(atKey)).toContain('output1 off');
      await expectLetGo(ctx, a!.id);
    },
  },
];

const offBesideCases: PageCase[] = [
  ...BOTH.map((protocol) => ({ protocol, paced: false })),
  // The OK of the legacy quick write lands inside the chunked reply.
  { protocol: 'legacy' as const, paced: true },
].map(({ protocol, paced }) => ({
  name: `an off behind a long exchange (${protocol}${paced ? ', its OK inside the chunked reply' : ''}) goes at once beside it, and the read still ends with the whole file`,
  protocol,
  fake: 'link',
  async run(ctx) {
    const [a] = ctx.devices;
    const read = 'GET_SHOW:msgpack';
    await liveOn(a!.id, 1);
    if (paced) await ctx.backend.paced(a!.id, 'GET_SHOW', 60, 700);
    else await ctx.backend.once(a!.id, { command: 'GET_SHOW', latencyMs: 900 });
    const asked = outcome(channelOf(a!.id).ask(read, READ));
    // Asked once the read is out at the controller (a full send readies the link before it writes,
    // so an off asked sooner may reach the controller first).
    await until('the read reached the controller', async () => (await ctx.backend.received(a!.id)).length === 2);
    const off = outcome(channelOf(a!.id).off('output:1'));
    await until('the off settled', () => off.settled, 400);
    expect(off.error).toBeUndefined();
    expect(asked.settled).toBe(false);
    await expectReceived(ctx, a!.id, ['OUTPUT_ON:1', read, 'OUTPUT_OFF:1']);
    expect(ctx.calls().filter((call) => call.includes('OUTPUT_OFF'))).toEqual(['quick OUTPUT_OFF:1']);
    await asked.done;
    expect(asked.error).toBeUndefined();
    expect(JSON.parse(asked.value!.payload ?? 'null')).toEqual(JSON.parse(CASE_FILES['/show.json']!));
    const got = await ctx.backend.received(a!.id);
    // An off's OK may have cut a legacy chunked reply: the read is asked again, never taken cut.
    if (protocol === 'legacy') expect(got.filter((text) => word(text) === 'GET_SHOW')).toHaveLength(2);
  },
}));

const twoDeviceCases: PageCase[] = [
  {
    name: 'two devices at once (legacy): a device waiting for its end never holds another back',
    protocol: 'legacy',
    fake: 'link',
    pair: true,
    async run(ctx) {
      const [a, b] = ctx.devices;
      await ctx.backend.once(a!.id, { command: 'SAVE_FILE', latencyMs: 900 });
      const save = outcome(channelOf(a!.id).send('SAVE_FILE:/a.json:{}'));
      await until('A has its save', async () => (await ctx.backend.received(a!.id)).length === 1);
      const name = outcome(channelOf(b!.id).send('SET_NAME:Shed'));
      await until("B's rename ended", () => name.settled, 600);
      expect(name.error).toBeUndefined();
      expect(save.settled).toBe(false);
      await save.done;
      expect(save.error).toBeUndefined();
      await expectReceived(ctx, a!.id, ['SAVE_FILE:/a.json:{}']);
      await expectReceived(ctx, b!.id, ['SET_NAME:Shed']);
    },
  },
];

// ---------------------------------------------------------------------------
// The Bluetooth load.

let loading: DeviceLoading | null = null;

function LoadHost({ deviceId }: { deviceId: string }) {
  const { setTimelineDeviceId } = useShowEditor();
  useEffect(() => setTimelineDeviceId(deviceId), [deviceId, setTimelineDeviceId]);
  loading = useDeviceLoading({ view: 'timeline', shownTab: 'show-editor', limits: CASE_LOAD_LIMITS });
  return null;
}

const data = () => useDeviceDataStore.getState();
const showFiles = (deviceId: string) => Object.keys(data().deviceShowCache[deviceId] ?? {}).sort();
const triggerName = (deviceId: string, file: string) => data().deviceShowCache[deviceId]?.[file]?.shows[0]?.name;

/** Opens the device's Show Editor and waits for its Bluetooth load to end; answers the status texts it showed. */
async function runLoad(deviceId: string, ms = 12000): Promise<string[]> {
  const statuses: string[] = [];
  const unsubscribe = useAppStore.subscribe((state, previous) => {
    if (state.scanMessage !== previous.scanMessage) statuses.push(state.scanMessage);
  });
  // Real time: React renders on its own schedule, as in the window.
  const actGlobal = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
  const wasAct = actGlobal.IS_REACT_ACT_ENVIRONMENT;
  actGlobal.IS_REACT_ACT_ENVIRONMENT = false;
  try {
    render(
      <ShowEditorProvider>
        <AmbientBrowserProvider>
          <LoadHost deviceId={deviceId} />
        </AmbientBrowserProvider>
      </ShowEditorProvider>,
    );
    await until(
      'the load ended with every show file',
      () => showFiles(deviceId).length === 3 && loading?.bootstrapProgress === null && loading.bootstrapInFlight === false,
      ms,
    );
    return statuses;
  } catch (error) {
    throw new Error(`${String(error)}; statuses: ${JSON.stringify(statuses)}; files: ${JSON.stringify(showFiles(deviceId))}`);
  } finally {
    unsubscribe();
    cleanup();
    loading = null;
    actGlobal.IS_REACT_ACT_ENVIRONMENT = wasAct;
  }
}

const TIMED_OUT = /Timed out|timed out|failed/;

/** Every file of the device in the stores, each with its own content. */
function expectAllFiles(device: CaseDevice): void {
  expect(showFiles(device.id)).toEqual(['show.json', 'trigger1.json', 'trigger2.json']);
  expect(data().controllerPayloadByDevice[device.id]).toEqual(JSON.parse(device.files['/controller.json']!));
  expect([triggerName(device.id, 'trigger1.json'), triggerName(device.id, 'trigger2.json')]).toEqual(['Door', 'Window']);
}

const sentOf = async (ctx: CaseContext, deviceId: string, command: string) =>
  (await ctx.backend.received(deviceId)).filter((text) => word(text) === command).length;

const loadCases = BOTH.flatMap((protocol): PageCase[] => [
  {
    name: `the Bluetooth load (${protocol}): show.json unanswered once is asked again and the load completes`,
    protocol,
    fake: 'controller',
    async run(ctx) {
      const [a] = ctx.devices;
      await ctx.backend.once(a!.id, { command: 'GET_SHOW', silent: true });
      const statuses = await runLoad(a!.id);
      expectAllFiles(a!);
      expect(await sentOf(ctx, a!.id, 'GET_SHOW')).toBe(2);
      expect(statuses.filter((text) => TIMED_OUT.test(text))).toEqual([]);
    },
  },
  {
    name: `the Bluetooth load (${protocol}): GET_CONTROLLER answered after the re-request limit is asked again, and its late reply lands in no other file`,
    protocol,
    fake: 'controller',
    async run(ctx) {
      const [a] = ctx.devices;
      await ctx.backend.once(a!.id, { command: 'GET_CONTROLLER', latencyMs: CASE_LOAD_LIMITS.rerequestMs + 500 });
      const statuses = await runLoad(a!.id);
      expectAllFiles(a!);
      expect(await sentOf(ctx, a!.id, 'GET_CONTROLLER')).toBe(2);
      expect(statuses.filter((text) => TIMED_OUT.test(text))).toEqual([]);
    },
  },
  {
    name: `the Bluetooth load (${protocol}): a trigger read timed out is skipped as not read and the next one is read`,
    protocol,
    fake: 'controller',
    async run(ctx) {
      const [a] = ctx.devices;
      await ctx.backend.once(a!.id, { command: 'GET_TRIGGER', silent: true });
      const statuses = await runLoad(a!.id);
      expect(showFiles(a!.id)).toEqual(['show.json', 'trigger1.json', 'trigger2.json']);
      expect(isNotRead(data().deviceShowCache[a!.id]!['trigger1.json'])).toBe(true);
      expect(triggerName(a!.id, 'trigger2.json')).toBe('Window');
      expect(statuses).toContain('Timed out loading trigger1.json — skipping');
      expect(await sentOf(ctx, a!.id, 'GET_TRIGGER')).toBe(2);
    },
  },
]);

// ---------------------------------------------------------------------------
// A reconnect reload over the workspace: the whole workspace as the root
// mounts it, in real time, with the application's own load limits.

/** Runs `body` over the device's workspace once its first load ended, an edit made; unmounts it after. */
async function overWorkspace(device: CaseDevice, body: (ws: MountedWorkspace) => Promise<void>): Promise<void> {
  useKeptDeviceVersion.setState({ offered: null });
  useFrozenFiles.setState({ byDevice: {} });
  useDiscardGuard.setState({ unsavedTrigger: null, pending: null });
  const actGlobal = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
  const wasAct = actGlobal.IS_REACT_ACT_ENVIRONMENT;
  actGlobal.IS_REACT_ACT_ENVIRONMENT = false;
  try {
    const ws = mountWorkspace(device.id);
    await until(
      'the first load ended with every show file',
      () => showFiles(device.id).length === 3 && ws.loading().bootstrapProgress === null && !ws.loading().bootstrapInFlight,
      12000,
    );
    await until('the editor shows the first trigger', () => ws.editor().timelineEditorResponse?.shows[0]?.name === 'Door' && screen.queryByRole('tablist', { name: 'Triggers' }) !== null);
    // Settled: the selection and the working copy are made before the edit.
    await sleep(300);
    ws.editor().setTimelineEditorResponse((document: ShowResponse | null) =>
      document ? { ...document, shows: document.shows.map((show, i) => (i === 0 ? { ...show, name: 'Edited before the reload' } : show)) } : document,
    );
    await until('the edit is unsaved', () => useDiscardGuard.getState().unsavedTrigger !== null);
    await body(ws);
  } finally {
    cleanup();
    actGlobal.IS_REACT_ACT_ENVIRONMENT = wasAct;
  }
}

const reloadBar = () => document.querySelector<HTMLElement>('.se-reload');
const editorStatus = () => document.querySelector('.se-status')?.textContent ?? '';
const loadingScreen = () => screen.queryByText(/Loading device files/);
const anyNotRead = (deviceId: string) => Object.values(data().deviceShowCache[deviceId] ?? {}).some((file) => isNotRead(file));

const failedReloadCases = BOTH.map(
  (protocol): PageCase => ({
    name: `a reconnect reload refused at GET_CONTROLLER (${protocol}) while Manual Testing is shown: the tab stays usable over the copy, and the editor shows the failure with the edit`,
    protocol,
    fake: 'controller',
    async run(ctx) {
      const [a] = ctx.devices;
      await overWorkspace(a!, async (ws) => {
        ws.root().setActiveDeviceWorkspaceTab('manual-testing');
        await until('Manual Testing shows', () => document.querySelector('.ws-panel')?.getAttribute('data-tab') === 'manual-testing');
        const asked = await sentOf(ctx, a!.id, 'GET_CONTROLLER');
        await ctx.backend.once(a!.id, { command: 'GET_CONTROLLER', refused: true });
        ws.loading().handleReconnectReload();
        await until('the reload failed', () => ws.loading().reload?.failed === true, 8000);
        expect(await sentOf(ctx, a!.id, 'GET_CONTROLLER')).toBeGreaterThan(asked);
        await until('the workspace is given back', () => loadingScreen() === null && screen.queryAllByRole('button', { name: 'Turn ON' }).length === 4);
        expect(document.querySelector('.ws-panel')!.getAttribute('data-tab')).toBe('manual-testing');

        fireEvent.click(screen.getByRole('tab', { name: 'Show Editor' }));
        await until('the editor shows the failure', () => reloadBar()?.textContent?.includes(RELOAD_FAILED) === true);
        expect(document.querySelector('.show-editor [inert]')).toBeNull();
        expect(within(screen.getByRole('tablist', { name: 'Triggers' })).getAllByRole('tab').map((t) => t.textContent)).toEqual(['Door', 'Window', 'Ambient Audio']);
        expect(ws.editor().timelineEditorResponse!.shows[0]!.name).toBe('Edited before the reload');
        expect(anyNotRead(a!.id)).toBe(false);
      });
    },
  }),
);

const droppedReloadCases: PageCase[] = [
  {
    name: 'a reconnect reload whose link drops while a trigger file is read (secure) keeps the copy, makes no "not read" stand-in, and reads the file once the link is back',
    protocol: 'secure',
    fake: 'controller',
    async run(ctx) {
      const [a] = ctx.devices;
      await overWorkspace(a!, async (ws) => {
        const asked = await sentOf(ctx, a!.id, 'GET_TRIGGER');
        // The reply is held so that the drop surely lands while the read waits for it.
        await ctx.backend.once(a!.id, { command: 'GET_TRIGGER', latencyMs: 4000 });
        ws.loading().handleReconnectReload();
        await until('the held trigger read reached the controller', async () => (await sentOf(ctx, a!.id, 'GET_TRIGGER')) > asked, 8000);
        await sleep(100);
        await ctx.backend.dropLink(a!.id);
        await sleep(600);
        // Not ended as done: the copy is still over the editor and no file is blanked.
        expect(reloadBar()).not.toBeNull();
        expect(anyNotRead(a!.id)).toBe(false);
        expect(editorStatus()).not.toBe(EDITS_KEPT);
        expect(ws.editor().timelineEditorResponse!.shows[0]!.name).toBe('Edited before the reload');

        await ctx.backend.reconnect(a!.id);
        await until('the reload ended by itself', () => reloadBar() === null && !ws.loading().bootstrapInFlight, 15000);
        expect(anyNotRead(a!.id)).toBe(false);
        expect([triggerName(a!.id, 'trigger1.json'), triggerName(a!.id, 'trigger2.json')]).toEqual(['Door', 'Window']);
        // The dropped read was asked again, beside the other trigger's.
        expect(await sentOf(ctx, a!.id, 'GET_TRIGGER')).toBeGreaterThanOrEqual(asked + 3);
        expect(ws.editor().timelineEditorResponse!.shows[0]!.name).toBe('Edited before the reload');
        expect(document.querySelector('.show-editor [inert]')).toBeNull();
        await until('the kept edits are said', () => editorStatus() === EDITS_KEPT);
      });
    },
  },
];

/** The table: every case, each run on the fakes and on the native side. */
export const PAGE_CASES: PageCase[] = [
  ...orderCases,
  ...writeWhileReadCases,
  ...refusedUploadCases,
  ...offDuringUploadCases,
  ...retryCases,
  ...lateReplyCases,
  ...linkDropCases,
  ...downInRangeCases,
  ...offBesideCases,
  ...ledgerCases,
  ...twoDeviceCases,
  ...loadCases,
  ...failedReloadCases,
  ...droppedReloadCases,
];

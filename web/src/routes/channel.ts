// The page's one channel to each controller. Everything the page sends to a
// controller, on either route, is a job on that device's channel:
//
// - Jobs that wait for an answer run one at a time per device, in the order
//   they were asked: a controller holds one command at a time, and every send
//   clears the session's last reply.
// - Writes nothing answers (live outputs, quick writes) keep their order per
//   control and end when handed to the transport.
// - A job takes, when it is queued, the device, the route and (on the LAN) the
//   endpoint and key it goes to; nothing is looked up again when it runs.
// - A job ends with the device's own answer to it: its reply by count, its
//   own end status (the native session counts every command that ends), or
//   the LAN ack; never with "nothing pending" or "a reply that looks new".
// - A refresh, route switch or device change supersedes waiting reads and
//   values: they send nothing. A newer value of one control replaces its
//   waiting one. Offs, stops and disables are never superseded or replaced:
//   they go on the route their on used and, when they fail with the link
//   down, stay owed and go first once the device can be reached again.

import { sendBleCommand, sendBleCommandQuick } from '../bridge/ble';
import { commandNameOf } from '../bridge/commandText';
import { outputNumber } from '../bridge/models';
import { getBleScanSnapshot, lanSendCommand, lanWriteFileStaged } from '../bridge/commands';
import { BleTimeoutError, errorText, withBleTimeout } from '../bridge/errors';
import type { BleDeviceSession, BleScanSnapshot } from '../bridge/types';
import { useAppStore } from '../stores/appStore';
import { createFieldStore } from '../stores/fieldStore';
import { useRouteStore } from '../stores/routeStore';
import { effectiveRoute, isBleReady, isLanRoute } from './connectionRoutes';
import { liveOutput, type RouteContext } from './deviceClient';
import { resolveLanEndpoint } from './lanResolve';
import { serialOf } from './probe';
import { exchange, isSuperseded, SupersededError, type Reply, type ReplyWaitLimits, type ReplyWaitOptions } from './replyWait';
import { CommandRefusedError } from './refusal';
import type { ResolvedLanEndpoint } from './types';

export { CommandRefusedError };

export const NO_DEVICE_OPEN = 'No device is open.';

/** The channel control of one output, whatever form its id takes ("output-3", "output3", "3"). */
export const outputControl = (output: string) => `output:${outputNumber(output)}`;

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

/** What the native side answers a frame it would not send, the device's secure session gone. */
const SECURE_SESSION_GONE = /was not sent: the secure session with device .* is not connected securely/;

/**
 * read: reads, previews, live values — superseded by a refresh, a route
 * switch or a device change. action: a write the user asked for — it goes on
 * the route it was queued on. off: an off, stop, disable — never superseded or
 * replaced, and owed across a link drop.
 */
export type JobKind = 'read' | 'action' | 'off';

export interface JobOptions {
  label: string;
  kind?: JobKind;
  /** The control the job acts on (one output, one DMX channel, the motor). */
  control?: string;
  /** A newer job of the same control replaces this one while it waits. Never for on, off or start. */
  replaceable?: boolean;
  /** The route the job must take (a strobe-off over Bluetooth); by default the device's route now. */
  route?: 'ble' | 'wifi';
  /** The screen the job belongs to: `supersedeScope` ends the scope's waiting jobs. */
  scope?: string;
  /** False once the caller's work is stale: the job sends nothing (or stops waiting) and ends superseded. */
  isCurrent?: () => boolean;
  /** Ends when handed to the transport, in order per control, beside the exchanges. */
  handoff?: boolean;
  /** A long exchange (a chunked read, a firmware start) waits this long for its end instead of the usual limit. */
  endMs?: number;
  /**
   * Part of finding another job's endpoint (the serial read, the key pushed
   * over Bluetooth): it goes before the jobs queued now, and may run while the
   * job at the head only waits for its endpoint — the head cannot go on
   * without it, so waiting behind the head would wait for ever.
   */
  ahead?: boolean;
}

/** What a running job acts through: its bound route, its device's sends, the reply wait. */
export interface JobContext extends RouteContext {
  deviceId: string;
  route: 'ble' | 'wifi';
  /** False once the job was superseded while running. */
  isCurrent(): boolean;
  /** Sends a Bluetooth command and waits for its own reply. */
  ask(commandText: string, replyLimits?: ReplyWaitLimits, options?: ReplyWaitOptions): Promise<Reply>;
  /** One Bluetooth write nothing answers. */
  quick(commandText: string): Promise<void>;
}

type Work<T> = (ctx: JobContext) => Promise<T>;

interface Job {
  options: JobOptions;
  route: 'ble' | 'wifi';
  lan: Promise<ResolvedLanEndpoint | undefined>;
  epoch: number;
  superseded: boolean;
  /** Running, but still waiting for its endpoint: it has sent nothing yet. */
  awaitingEndpoint?: boolean;
  work: Work<unknown>;
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

// ---------------------------------------------------------------------------
// What screens read: the offs still on their way, per device and control.

export interface ChannelFields {
  /** Device id → control → the label of an off that has not ended yet (running, waiting or owed). */
  offsByDevice: Record<string, Record<string, string>>;
  /** Device id → control → the label of an off that failed with the link down and goes when it returns. */
  owedByDevice: Record<string, Record<string, string>>;
}

export const useChannelStore = createFieldStore<ChannelFields>({ offsByDevice: {}, owedByDevice: {} });

function markOff(field: keyof ChannelFields, deviceId: string, control: string, label: string | null): void {
  useChannelStore.setState((state) => {
    const entry = { ...(state[field][deviceId] ?? {}) };
    if (label === null) delete entry[control];
    else entry[control] = label;
    return { [field]: { ...state[field], [deviceId]: entry } } as Partial<ChannelFields>;
  });
}

/** An off of the control has not ended yet: the control must not be shown off. */
export function offOwed(state: ChannelFields, deviceId: string | null | undefined, control: string): boolean {
  if (!deviceId) return false;
  return Boolean(state.offsByDevice[deviceId]?.[control] ?? state.owedByDevice[deviceId]?.[control]);
}

// ---------------------------------------------------------------------------
// Ends of Bluetooth commands.

const sessionIn = (snapshot: BleScanSnapshot | undefined, deviceId: string) =>
  snapshot?.discoveredDevices.find((s) => s.deviceId === deviceId);
const storedSession = (deviceId: string) => sessionIn(useAppStore.getState().scanSnapshot, deviceId);
const storeSnapshot = (snapshot: BleScanSnapshot) => useAppStore.getState().setScanSnapshot(snapshot);

/** Device id → the highest end count seen in any snapshot. */
const seenEnds = new Map<string, number>();

function noteEnds(session: BleDeviceSession | undefined): void {
  if (!session || typeof session.endCount !== 'number') return;
  if (session.endCount > (seenEnds.get(session.deviceId) ?? -1)) seenEnds.set(session.deviceId, session.endCount);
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
async function sendAndEnd(deviceId: string, commandText: string, isCurrent: () => boolean, endMs = limits.endMs): Promise<BleScanSnapshot> {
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

// ---------------------------------------------------------------------------
// The channel.

const boundRoute = (deviceId: string): 'ble' | 'wifi' => effectiveRoute(useRouteStore.getState().routeByDevice, deviceId);

function resolveFor(deviceId: string, route: 'ble' | 'wifi'): Promise<ResolvedLanEndpoint | undefined> {
  if (!isLanRoute(route)) return Promise.resolve(undefined);
  const pending = resolveLanEndpoint(deviceId, serialOf(deviceId), route);
  // A job superseded before it ran never looks at its endpoint; its failure is not unhandled.
  pending.catch(() => undefined);
  return pending;
}

interface OnBinding {
  route: 'ble' | 'wifi';
  lan: Promise<ResolvedLanEndpoint | undefined>;
}

interface Owed {
  options: JobOptions;
  work: Work<unknown>;
}

export class DeviceChannel {
  private readonly waiting: Job[] = [];
  private running: Job | null = null;
  /** Jobs that find endpoints for others, one at a time, before everything else. */
  private readonly ahead: Job[] = [];
  private aheadRunning: Job | null = null;
  private aheadIdle: Array<() => void> = [];
  private epoch = 0;
  private readonly lanes = new Map<string, Promise<void>>();
  /** Control → the route and endpoint of its last on, which its off reuses. */
  private readonly onBindings = new Map<string, OnBinding>();
  private readonly owed = new Map<string, Owed>();

  constructor(readonly deviceId: string) {}

  /**
   * Queues `work` as one job: it runs when every job queued before it has
   * ended, with the route (and endpoint) taken now.
   */
  run<T>(options: JobOptions, work: Work<T>): Promise<T> {
    const kind = options.kind ?? 'action';
    if (options.control && kind !== 'off' && options.replaceable) {
      // Latest wins within one control: only a value that is itself replaceable is replaced.
      for (const job of [...this.waiting]) {
        if (job.options.control === options.control && job.options.replaceable) this.drop(job);
      }
    }
    if (options.control && kind === 'off') {
      // An off supersedes what of its control was not sent yet: a value, the rest of a preview.
      for (const job of [...this.waiting]) {
        if (job.options.control === options.control && job.options.replaceable) this.drop(job);
      }
      if (this.running?.options.control === options.control && this.running.options.replaceable) this.running.superseded = true;
    }
    const binding = this.bindingFor(options);
    return new Promise<T>((resolve, reject) => {
      const job: Job = {
        options: { ...options, kind },
        route: binding.route,
        lan: binding.lan,
        epoch: this.epoch,
        superseded: false,
        work: work as Work<unknown>,
        resolve: resolve as (value: unknown) => void,
        reject,
      };
      if (kind === 'off' && options.control) markOff('offsByDevice', this.deviceId, options.control, options.label);
      if (options.handoff) this.handOff(job);
      else if (options.ahead) {
        this.ahead.push(job);
        this.pumpAhead();
      } else {
        this.waiting.push(job);
        this.pump();
      }
    });
  }

  /** An off, stop or disable of `control`: on its on's route, never superseded, owed across a link drop. */
  off<T>(control: string, label: string, work: Work<T>, options: Partial<JobOptions> = {}): Promise<T> {
    return this.run({ ...options, label, control, kind: 'off', replaceable: false }, work);
  }

  /** Sends a Bluetooth command as one job and resolves once the device ended it. */
  send(commandText: string, options: Partial<JobOptions> = {}): Promise<BleScanSnapshot> {
    return this.run({ label: commandNameOf(commandText), ...options, route: 'ble' }, async (ctx) => {
      const sent = await ctx.bleSend(commandText);
      storeSnapshot(sent);
      return sent;
    });
  }

  /** Sends a Bluetooth command as one job and resolves with its own reply. */
  ask(commandText: string, replyLimits: ReplyWaitLimits, options: ReplyWaitOptions & Partial<JobOptions> = {}): Promise<Reply> {
    return this.run(
      { label: options.answers ?? commandNameOf(commandText), kind: 'read', ...options, route: 'ble' },
      (ctx) => ctx.ask(commandText, replyLimits, options),
    );
  }

  /** A write nothing answers, in order per control; it ends when handed to the transport. */
  quick(control: string, commandText: string, options: Partial<JobOptions> = {}): Promise<void> {
    return this.run({ label: commandNameOf(commandText), control, ...options, route: 'ble', handoff: true }, (ctx) =>
      ctx.quick(commandText),
    );
  }

  /** Supersedes the waiting (and running) reads and values; with a scope, only that screen's. */
  supersede(scope?: string): void {
    const matches = (job: Job) => (job.options.kind === 'read' || job.options.replaceable) && (scope === undefined || job.options.scope === scope);
    if (scope === undefined) this.epoch += 1;
    for (const job of [...this.waiting]) if (matches(job)) this.drop(job);
    if (this.running && matches(this.running)) this.running.superseded = true;
  }

  /** The link dropped: every waiting job of it ends at once; offs stay owed. */
  linkDropped(route: 'ble' | 'wifi'): void {
    for (const job of [...this.waiting]) {
      if (job.route !== route) continue;
      this.waiting.splice(this.waiting.indexOf(job), 1);
      if (job.options.kind === 'off' && job.options.control) this.owe(job);
      else job.reject(new LinkDownError(job.options.label));
    }
  }

  /** The device can be reached again on `route`: the owed offs go first. */
  linkBack(route: 'ble' | 'wifi'): void {
    if (this.owed.size === 0) return;
    const owed = [...this.owed.entries()];
    this.owed.clear();
    const jobs: Job[] = [];
    for (const [control, { options, work }] of owed) {
      markOff('owedByDevice', this.deviceId, control, null);
      jobs.push({
        options: { ...options, route },
        route,
        lan: resolveFor(this.deviceId, route),
        epoch: this.epoch,
        superseded: false,
        work,
        resolve: () => undefined,
        reject: () => undefined,
      });
    }
    for (const job of jobs) {
      if (job.options.handoff) this.handOff(job);
    }
    this.waiting.unshift(...jobs.filter((job) => !job.options.handoff));
    this.pump();
  }

  /** The controls whose off failed with the link down and has not gone yet. */
  owedControls(): string[] {
    return [...this.owed.keys()];
  }

  private bindingFor(options: JobOptions): OnBinding {
    const kind = options.kind ?? 'action';
    const control = options.control;
    if (kind === 'off' && control && !options.route) {
      const on = this.onBindings.get(control);
      if (on) return on;
    }
    const route = options.route ?? boundRoute(this.deviceId);
    const binding: OnBinding = { route, lan: resolveFor(this.deviceId, route) };
    if (control && kind !== 'off' && !options.replaceable) this.onBindings.set(control, binding);
    if (control && kind !== 'off' && options.replaceable && !this.onBindings.has(control)) this.onBindings.set(control, binding);
    return binding;
  }

  private drop(job: Job): void {
    const at = this.waiting.indexOf(job);
    if (at >= 0) this.waiting.splice(at, 1);
    job.reject(new SupersededError());
  }

  private current(job: Job): boolean {
    if (job.options.kind === 'off' || job.options.kind === 'action') return !(job.options.isCurrent && !job.options.isCurrent());
    return !job.superseded && job.epoch === this.epoch && !(job.options.isCurrent && !job.options.isCurrent());
  }

  private contextFor(job: Job, lan: ResolvedLanEndpoint | undefined): JobContext {
    const deviceId = this.deviceId;
    const isCurrent = () => this.current(job);
    return {
      deviceId,
      route: job.route,
      bleDeviceId: deviceId,
      ...(lan ? { lan } : {}),
      isCurrent,
      bleSend: (text) => sendAndEnd(deviceId, text, isCurrent, job.options.endMs),
      ask: (text, replyLimits, options = {}) =>
        exchange(deviceId, text, replyLimits ?? { sendMs: limits.sendMs, replyMs: limits.endMs }, {
          ...options,
          isCurrent: () => isCurrent() && (options.isCurrent?.() ?? true),
        }),
      quick: async (text) => {
        await sendBleCommandQuick(deviceId, text);
      },
    };
  }

  private async execute(job: Job): Promise<void> {
    const { options } = job;
    try {
      if (!this.current(job)) throw new SupersededError();
      job.awaitingEndpoint = true;
      this.pumpAhead();
      const lan = await job.lan;
      // What runs ahead to find this endpoint (or another's) ends before this job talks.
      if (!options.ahead) await this.afterAhead();
      job.awaitingEndpoint = false;
      if (!this.current(job)) throw new SupersededError();
      const value = await job.work(this.contextFor(job, lan));
      this.ended(job);
      job.resolve(value);
    } catch (error) {
      if (options.kind === 'off' && options.control && this.linkIsDown(job.route, error)) {
        this.owe(job);
        job.reject(error);
        return;
      }
      this.ended(job);
      job.reject(error);
    }
  }

  private ended(job: Job): void {
    const control = job.options.control;
    if (!control || job.options.kind !== 'off') return;
    // An off that went makes an owed one of the same control needless.
    if (this.owed.delete(control)) markOff('owedByDevice', this.deviceId, control, null);
    // A newer off of the same control still on its way keeps the mark.
    const later = this.waiting.some((other) => other.options.kind === 'off' && other.options.control === control);
    if (!later) markOff('offsByDevice', this.deviceId, control, null);
    if (this.onBindings.get(control)) this.onBindings.delete(control);
  }

  private owe(job: Job): void {
    const control = job.options.control!;
    console.warn(`[channel] ${this.deviceId}: ${job.options.label} owed until the link returns`);
    this.owed.set(control, { options: job.options, work: job.work });
    markOff('owedByDevice', this.deviceId, control, job.options.label);
  }

  private linkIsDown(route: 'ble' | 'wifi', error: unknown): boolean {
    if (isLinkDown(error)) return true;
    if (error instanceof CommandRefusedError || isSuperseded(error)) return false;
    // The native side would not send it: the device's secure session had gone
    // with its link, whatever the last snapshot still says.
    if (route === 'ble' && SECURE_SESSION_GONE.test(errorText(error))) return true;
    if (route === 'ble') return !isBleReady(storedSession(this.deviceId));
    // Over the LAN a refusal is the device's answer; anything else means it was not reached.
    return !/rejected:/.test(errorText(error));
  }

  private afterAhead(): Promise<void> {
    if (!this.aheadRunning && this.ahead.length === 0) return Promise.resolve();
    return new Promise<void>((resolve) => this.aheadIdle.push(resolve));
  }

  private pumpAhead(): void {
    if (this.aheadRunning) return;
    // The head of the queue is talking to the device: the next turn is ahead's.
    if (this.running && this.running !== this.aheadRunning && !this.running.awaitingEndpoint) return;
    const job = this.ahead.shift();
    if (!job) {
      const idle = this.aheadIdle;
      this.aheadIdle = [];
      for (const resolve of idle) resolve();
      return;
    }
    this.aheadRunning = job;
    void this.execute(job).finally(() => {
      this.aheadRunning = null;
      this.pumpAhead();
      this.pump();
    });
  }

  private pump(): void {
    if (this.running) return;
    if (this.aheadRunning || this.ahead.length > 0) {
      this.pumpAhead();
      return;
    }
    const job = this.waiting.shift();
    if (!job) return;
    this.running = job;
    void this.execute(job).finally(() => {
      this.running = null;
      this.pumpAhead();
      this.pump();
    });
  }

  private handOff(job: Job): void {
    const control = job.options.control ?? job.options.label;
    const before = this.lanes.get(control) ?? Promise.resolve();
    const run = before.then(() => this.execute(job));
    this.lanes.set(control, run);
    void run.then(() => {
      if (this.lanes.get(control) === run) this.lanes.delete(control);
    });
  }
}

const channels = new Map<string, DeviceChannel>();

/** The one channel to the device. */
export function channelOf(deviceId: string | null | undefined): DeviceChannel {
  if (!deviceId) throw new Error(NO_DEVICE_OPEN);
  let channel = channels.get(deviceId);
  if (!channel) {
    channels.set(deviceId, (channel = new DeviceChannel(deviceId)));
    lastRoute.set(deviceId, boundRoute(deviceId));
  }
  return channel;
}

/**
 * Sends `commandText` to the device and resolves with its reply, in the
 * device's turn. Rejects as the reply wait does (see replyWait.ts).
 */
export function sendAndAwaitReply(deviceId: string, commandText: string, replyLimits: ReplyWaitLimits, options: ReplyWaitOptions = {}) {
  return channelOf(deviceId).ask(commandText, replyLimits, options);
}

// ---------------------------------------------------------------------------
// Links: route switches supersede, drops end waiting jobs, returns send owed offs.

const lastRoute = new Map<string, 'ble' | 'wifi'>();
const bleUp = new Map<string, boolean>();
const lanUp = new Map<string, boolean>();
let watching = false;

function watchLinks(): void {
  if (watching) return;
  watching = true;
  useAppStore.subscribe((state, previous) => {
    if (state.scanSnapshot === previous.scanSnapshot) return;
    for (const session of state.scanSnapshot.discoveredDevices) {
      noteEnds(session);
      const ready = isBleReady(session);
      const was = bleUp.get(session.deviceId);
      bleUp.set(session.deviceId, ready);
      const channel = channels.get(session.deviceId);
      if (!channel || was === undefined || was === ready) continue;
      if (ready) channel.linkBack('ble');
      else channel.linkDropped('ble');
    }
  });
  useRouteStore.subscribe((state, previous) => {
    if (state.routeByDevice !== previous.routeByDevice) {
      for (const [deviceId, channel] of channels) {
        const route = boundRoute(deviceId);
        const before = lastRoute.get(deviceId);
        lastRoute.set(deviceId, route);
        if (before !== undefined && before !== route) channel.supersede();
      }
    }
    if (state.statusByDevice !== previous.statusByDevice) {
      for (const [deviceId, status] of Object.entries(state.statusByDevice)) {
        const up = status.health === 'connected';
        const was = lanUp.get(deviceId);
        lanUp.set(deviceId, up);
        const channel = channels.get(deviceId);
        if (!channel || was === undefined || was === up) continue;
        if (up) channel.linkBack('wifi');
      }
    }
  });
}

watchLinks();

/** Forgets every channel (tests; the page starting over). */
export function resetChannels(): void {
  channels.clear();
  seenEnds.clear();
  lastRoute.clear();
  bleUp.clear();
  lanUp.clear();
  useChannelStore.setState({ offsByDevice: {}, owedByDevice: {} });
  limits = { ...DEFAULT_CHANNEL_LIMITS };
}

/**
 * A context bound now (the route as it is and, on the LAN, the endpoint and
 * key resolved once) whose every send is a job of its own on the device's
 * channel, in order with everything else. For callers that hold a context
 * across several operations; never used inside a job (it would wait for
 * itself): a job has its own context.
 */
export async function routeContextFor(deviceId: string | null | undefined, options: Partial<JobOptions> = {}): Promise<RouteContext> {
  const channel = channelOf(deviceId);
  const route = options.route ?? boundRoute(channel.deviceId);
  const lan = await resolveFor(channel.deviceId, route);
  const job = <T>(label: string, work: Work<T>, extra: Partial<JobOptions> = {}) =>
    channel.run({ label, ...options, ...extra, route }, work);
  return {
    route,
    bleDeviceId: channel.deviceId,
    ...(lan ? { lan } : {}),
    bleSend: (text) => job(commandNameOf(text), (ctx) => ctx.bleSend(text)),
    lanSend: (command, args) => job(command, (ctx) => lanSendCommand(ctx.lan!.ip, ctx.lan!.tcpPort, ctx.lan!.keyB64, command, args)),
    lanStaged: (file, content) => job('write_file', (ctx) => lanWriteFileStaged(ctx.lan!.ip, ctx.lan!.tcpPort, ctx.lan!.keyB64, file, content)),
    liveSend: (output, state) => {
      const control = outputControl(output);
      const work: Work<void> = (ctx) => liveOutput({ ...ctx, liveSend: undefined } as RouteContext, output, state);
      return state
        ? job(`live ${output} on`, work, { control, handoff: true })
        : channel.off(control, `live ${output} off`, work, { ...options, handoff: true });
    },
  };
}

/** A fresh context bound now, run in the device's turn. */
export function inChannel<T>(deviceId: string | null | undefined, label: string, work: Work<T>, options: Partial<JobOptions> = {}): Promise<T> {
  return channelOf(deviceId).run({ label, ...options }, work);
}

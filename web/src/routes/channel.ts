// The page's one channel to each controller. Everything the page sends to a
// controller, on either route, goes through that device's channel:
//
// - Jobs run in the device's order (queue.ts): exchanges one at a time, writes
//   nothing answers in order per control beside them.
// - A job takes, when it is queued, the device, the route and (on the LAN) the
//   endpoint and key it goes to; nothing is looked up again when it runs.
// - A job ends with the device's own answer to it (ends.ts, replyWait.ts).
// - A refresh, route switch or device change supersedes waiting reads and
//   values: they send nothing. A newer value of one control replaces its
//   waiting one.
// - Offs are not jobs: the device's off reconciler (offs.ts) drives each one
//   beside the queue, by whatever route reaches the device, until it went.
//
// The channel finds LAN endpoints through the resolver it is handed
// (`provideEndpoints`), so the modules that find them can use the channel.

import { sendBleCommandQuick } from '../bridge/ble';
import { BleTimeoutError, errorText } from '../bridge/errors';
import { commandNameOf } from '../bridge/commandText';
import { outputNumber } from '../bridge/models';
import { lanSendCommand, lanWriteFileStaged } from '../bridge/commands';
import type { SentSnapshot } from '../bridge/types';
import { forgetReceived, useFaultStore } from '../faults/faultStore';
import { useAppStore } from '../stores/appStore';
import { useRouteStore } from '../stores/routeStore';
import { effectiveRoute, isBleReady, isLanRoute } from './connectionRoutes';
import { liveOutput, NO_LAN_ENDPOINT, NO_LIVE_OUTPUT_ENDPOINT, RouteUnsupportedError, type RouteContext } from './deviceClient';
import { channelLimits, failureKind, isLinkDown, LinkDownError, resetEnds, sendAndEnd, storeSnapshot } from './ends';
import { forgetRunState, heartbeatsOfDevice, heartbeatStarted, linkDroppedFor, reloadLedger, useOffLedger } from './offLedger';
import { noteContact, OffReconciler, setOffLimits } from './offs';
import { rejectionOf } from './ownEnd';
import { useLanStore } from '../stores/lanStore';
import { JobQueue, type Job, type JobOptions } from './queue';
import { exchange, isSuperseded, SupersededError, type Reply, type ReplyWaitLimits, type ReplyWaitOptions } from './replyWait';
import { CommandRefusedError } from './refusal';
import type { ResolvedLanEndpoint } from './types';

export { CommandRefusedError, LinkDownError, isLinkDown };
export { awaitOwnEnd, setChannelLimits, UnconfirmedError, DEFAULT_CHANNEL_LIMITS, type ChannelLimits } from './ends';
export type { JobKind, JobOptions } from './queue';

export const NO_DEVICE_OPEN = 'No device is open.';
export const NO_ENDPOINT_RESOLVER = 'No LAN endpoint resolver was handed to the channel.';

/** The channel control of one output, whatever form its id takes ("output-3", "output3", "3"). */
export const outputControl = (output: string) => `output:${outputNumber(output)}`;

/** What the channel needs to reach a device over the LAN. */
export interface EndpointSource {
  resolve(deviceId: string, serial: string | undefined, route: 'wifi'): Promise<ResolvedLanEndpoint | undefined>;
  serialOf(deviceId: string): string | undefined;
}

let endpoints: EndpointSource | null = null;

/** Hands the channel the LAN endpoint resolver (routes/channelWiring.ts does, at start). */
export function provideEndpoints(source: EndpointSource): void {
  endpoints = source;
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

interface ChannelJob extends Job {
  work: Work<unknown>;
}

const boundRoute = (deviceId: string): 'ble' | 'wifi' => effectiveRoute(useRouteStore.getState().routeByDevice, deviceId);

function resolveFor(deviceId: string, route: 'ble' | 'wifi'): Promise<ResolvedLanEndpoint | undefined> {
  if (!isLanRoute(route)) return Promise.resolve(undefined);
  const pending = endpoints ? endpoints.resolve(deviceId, endpoints.serialOf(deviceId), 'wifi') : Promise.reject(new Error(NO_ENDPOINT_RESOLVER));
  // A job superseded before it ran never looks at its endpoint; its failure is not unhandled.
  pending.catch(() => undefined);
  return pending;
}

/** Rejections of a send that say nothing of it was written. */
const NOT_WRITTEN = new Set(['the link is down:', 'the link is being set up:', 'not sent: no secure session:', 'could not seal ', 'quick ble: could not seal ']);

/**
 * Whether a failed on never reached the device (nothing of it written, a
 * connect that failed) or was refused there: what stood before it comes back.
 * Any other failure (a silence, a link dropped after the write) may have left
 * it on: it keeps reading ON.
 */
function onNeverTook(error: unknown): boolean {
  // A wait given up after the write leaves what the device may have done with it.
  if (isSuperseded(error)) return !error.written;
  if (failureKind(error) !== 'unreached' || error instanceof RouteUnsupportedError) return true;
  if (error instanceof BleTimeoutError || isLinkDown(error)) return false;
  const rejection = rejectionOf(error);
  if (rejection) return NOT_WRITTEN.has(rejection.phrase);
  const text = errorText(error);
  return text === NO_LAN_ENDPOINT || text === NO_LIVE_OUTPUT_ENDPOINT || /\bconnect\b.*\b(timed out|failed|refused)\b/.test(text);
}

/** How often a read an off was written beside is asked again before its reply is taken as it is. */
const CUT_READ_RETRIES = 2;

export class DeviceChannel {
  private readonly queue: JobQueue;
  readonly offs: OffReconciler;
  /** Control → the endpoint its last LAN on went to, which its off reuses. */
  private readonly onEndpoints = new Map<string, Promise<ResolvedLanEndpoint | undefined>>();
  /** Control → the job of it talking to the device now. */
  private readonly talkingOf = new Map<string, Promise<void>>();
  /** Jobs whose turn came, waiting for an off of their control to go first. */
  private readonly parked = new Set<ChannelJob>();

  constructor(readonly deviceId: string) {
    this.queue = new JobQueue((job, lan) => this.perform(job as ChannelJob, lan));
    this.offs = new OffReconciler({
      deviceId,
      besideExchange: () => {
        const talking = this.queue.talking();
        if (!talking || talking.route !== 'ble') return false;
        talking.cuts += 1;
        return true;
      },
      whileIdle: (work) => this.queue.whileIdle(work),
      makeWay: (control, endsWaiting) => {
        // An on of the control talking to the device now ends first, so the off never overtakes it; one still
        // waiting is not sent when the off was asked now, and goes after it when the off is one owed from before.
        const way = this.queue.makeWay(control, endsWaiting);
        if (endsWaiting) for (const job of this.parked) if (job.options.control === control) job.cancelled = true;
        const talking = this.talkingOf.get(control);
        return { ready: Promise.all([way.ready, talking]).then(() => undefined), done: way.done };
      },
      endpoint: (control) => this.offEndpoint(control),
    });
  }

  /**
   * Queues `work` as one job: it runs when every job queued before it has
   * ended, with the route (and endpoint) taken now.
   */
  run<T>(options: JobOptions, work: Work<T>): Promise<T> {
    const route = options.route ?? boundRoute(this.deviceId);
    return this.enqueue(options, route, resolveFor(this.deviceId, route), work);
  }

  private enqueue<T>(options: JobOptions, route: 'ble' | 'wifi', lan: Promise<ResolvedLanEndpoint | undefined>, work: Work<T>): Promise<T> {
    const kind = options.kind ?? 'action';
    if (options.control && options.on) this.offs.onQueued(options.control);
    return new Promise<T>((resolve, reject) => {
      const job: ChannelJob = {
        options: { ...options, kind },
        route,
        lan,
        epoch: this.queue.epoch,
        superseded: false,
        cuts: 0,
        work: work as Work<unknown>,
        resolve: resolve as (value: unknown) => void,
        reject,
      };
      this.queue.add(job);
    });
  }

  /**
   * Sets `control`'s target to off; the device's reconciler drives it there
   * (see offs.ts). Resolves once the off went; rejects when it could not go
   * now (it stays owed) or the device refused it.
   */
  off(control: string, options: { route?: 'ble' | 'wifi' } = {}): Promise<void> {
    return this.offs.off(control, options.route ?? boundRoute(this.deviceId));
  }

  /**
   * Where an off of `control` goes over the LAN now: the device's endpoint
   * and key resolved for this attempt; while none is proven, the on's, unless
   * another managed device is proven at that address.
   */
  private async offEndpoint(control: string): Promise<ResolvedLanEndpoint | undefined> {
    const now = await resolveFor(this.deviceId, 'wifi').catch(() => undefined);
    if (now) return now;
    const before = await (this.onEndpoints.get(control) ?? Promise.resolve(undefined)).catch(() => undefined);
    if (!before) return undefined;
    const owners = Object.entries(useLanStore.getState().endpointByDevice);
    if (owners.some(([deviceId, endpoint]) => deviceId !== this.deviceId && endpoint.ip === before.ip)) return undefined;
    return before;
  }

  /** Sends a Bluetooth command as one job and resolves once the device ended it (`sent`: its number, where it had one). */
  send(commandText: string, options: Partial<JobOptions> = {}): Promise<SentSnapshot> {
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
    this.queue.supersede(
      (job) => (job.options.kind === 'read' || job.options.replaceable === true) && (scope === undefined || job.options.scope === scope),
      scope === undefined,
    );
  }

  /** Ends the waiting jobs of `control`: they send nothing (a disable that ends the motor steps asked before it). */
  endWaiting(control: string): void {
    this.queue.dropWaiting(control);
  }

  /** The link dropped: every waiting job on it ends at once (offs stay the reconciler's). */
  linkDropped(route: 'ble' | 'wifi'): void {
    this.queue.endWaiting(route, (job) => new LinkDownError(job.options.label));
  }

  /** Something switched `control` on outside a job of this channel (a command sent by its text): it stands in the ledger. */
  markOn(control: string, route: 'ble' | 'wifi'): void {
    this.offs.switchedOn(control, route);
  }

  /** The page lets go of the device (a removal finished, a page restart in tests): nothing of it is sent any more. */
  letGo(): void {
    this.offs.stop();
    this.queue.supersede(() => true, true);
  }

  /** The device can be reached: its owed offs go (`seen`: just seen so, at once; else within their back-off). */
  reachable(seen = true): void {
    this.offs.kick(seen);
  }

  /** Runs `work` as a job bound to a route and endpoint found before (a context held across operations). */
  runBound<T>(options: JobOptions, route: 'ble' | 'wifi', lan: ResolvedLanEndpoint | undefined, work: Work<T>): Promise<T> {
    return this.enqueue(options, route, Promise.resolve(lan), work);
  }

  private current(job: ChannelJob): boolean {
    if (job.cancelled) return false;
    if (job.options.isCurrent && !job.options.isCurrent()) return false;
    if (job.options.kind === 'action') return true;
    return !job.superseded && job.epoch === this.queue.epoch;
  }

  private async perform(job: ChannelJob, lan: ResolvedLanEndpoint | undefined): Promise<void> {
    const { control } = job.options;
    if (job.lanFailure) {
      this.notDone(job, job.lanFailure.error);
      return;
    }
    if (!this.current(job)) {
      this.notDone(job, new SupersededError());
      return;
    }
    if (control && !job.options.handoff) {
      // A job of a control whose off is on its way goes after that off, unless that off ends it.
      this.parked.add(job);
      await this.queue.laneOf(control);
      this.parked.delete(job);
      if (!this.current(job)) {
        this.notDone(job, new SupersededError());
        return;
      }
    }
    // The on changes the entry once it is handed to the transport; until then what stood stands.
    let generation: number | undefined;
    if (control && job.options.on) {
      const live = job.options.live === true && isLanRoute(job.route);
      generation = this.offs.switchedOn(control, job.route, { live });
      if (isLanRoute(job.route)) this.onEndpoints.set(control, Promise.resolve(lan));
      else this.onEndpoints.delete(control);
      const output = /^output:(\d+)$/.exec(control);
      if (live && lan && output) heartbeatStarted(this.deviceId, control, { ip: lan.ip, keyB64: lan.keyB64, output: `output${output[1]}` });
    }
    const talking = (async () => {
      try {
        const value = await job.work(this.contextFor(job, lan));
        job.resolve(value);
        // The device answered: an off owed to it can go now.
        this.offs.kick();
      } catch (error) {
        // A secure send tells the drop itself, before any snapshot shows it: the jobs waiting behind end as a drop too,
        // rather than bringing the link up again for the next one.
        if (isLinkDown(error) || rejectionOf(error)?.phrase === 'the link is down:') this.linkDropped(job.route);
        this.notDone(job, error, generation);
      }
    })();
    if (control) this.talkingOf.set(control, talking);
    await talking;
    if (control && this.talkingOf.get(control) === talking) this.talkingOf.delete(control);
  }

  /** `generation`: the on's, once it was handed to the transport (an on that never was changed nothing). */
  private notDone(job: ChannelJob, error: unknown, generation?: number): void {
    const { control } = job.options;
    // An on whose end was never seen may stand: it keeps its entry.
    if (control && generation !== undefined && onNeverTook(error)) this.offs.onNotDone(control, generation);
    job.reject(error);
  }

  private contextFor(job: ChannelJob, lan: ResolvedLanEndpoint | undefined): JobContext {
    const deviceId = this.deviceId;
    const isCurrent = () => this.current(job);
    const ask = async (text: string, replyLimits: ReplyWaitLimits | undefined, options: ReplyWaitOptions = {}): Promise<Reply> => {
      const limits = channelLimits();
      for (let tries = 0; ; tries += 1) {
        const cuts = job.cuts;
        const again = () => job.cuts !== cuts && tries < CUT_READ_RETRIES;
        try {
          const reply = await exchange(deviceId, text, replyLimits ?? { sendMs: limits.sendMs, replyMs: limits.endMs }, {
            ...options,
            isCurrent: () => isCurrent() && (options.isCurrent?.() ?? true),
          });
          if (!again()) return reply;
        } catch (error) {
          // A dropped link ended it: no off's OK cut it, and asking again could only fail otherwise.
          if (isSuperseded(error) || isLinkDown(error) || !again()) throw error;
        }
        // An off was written beside this read: its OK may have cut the reply, which is asked for again.
      }
    };
    return {
      deviceId,
      route: job.route,
      bleDeviceId: deviceId,
      ...(lan ? { lan } : {}),
      isCurrent,
      bleSend: (text) => sendAndEnd(deviceId, text, isCurrent, job.options.endMs),
      ask,
      quick: async (text) => {
        await sendBleCommandQuick(deviceId, text);
      },
    };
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

// A heartbeat seals with the key and goes to the address the device had when
// it started: once the device is given another key or is proven at another
// address, the controller would refuse (or never get) every datagram until the
// release. Each device whose held key or proven address changes has its
// running heartbeats moved there; an address or key that went leaves them
// (finding another is no heartbeat's business, and the release still goes).
useLanStore.subscribe((state, previous) => {
  for (const [deviceId, channel] of channels) {
    if (!state.endpointByDevice[deviceId] || !state.keyByDevice[deviceId]) continue;
    const moved = state.endpointByDevice[deviceId].ip !== previous.endpointByDevice[deviceId]?.ip;
    if (!moved && state.keyByDevice[deviceId] === previous.keyByDevice[deviceId]) continue;
    if (heartbeatsOfDevice(deviceId).length > 0) channel.offs.followEndpoint();
  }
});

/** The device is no longer the page's: its channel sends nothing more, and a device added again gets a fresh one. */
export function dropChannel(deviceId: string): DeviceChannel | undefined {
  const channel = channels.get(deviceId);
  channel?.letGo();
  channels.delete(deviceId);
  lastRoute.delete(deviceId);
  return channel;
}

/** The channels made so far (the close gate sends their offs). */
export const openChannels = (): DeviceChannel[] => [...channels.values()];

/**
 * Sends `commandText` to the device and resolves with its reply, in the
 * device's turn. Rejects as the reply wait does (see replyWait.ts).
 */
export function sendAndAwaitReply(deviceId: string, commandText: string, replyLimits: ReplyWaitLimits, options: ReplyWaitOptions = {}) {
  return channelOf(deviceId).ask(commandText, replyLimits, options);
}

// ---------------------------------------------------------------------------
// Links: route switches supersede, drops end waiting jobs, a device seen
// reachable gets its owed offs.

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
      const ready = isBleReady(session);
      const was = bleUp.get(session.deviceId);
      bleUp.set(session.deviceId, ready);
      const channel = channels.get(session.deviceId);
      if (!channel) continue;
      // Every poll that shows the link ready may send what is owed (the reconciler keeps its back-off).
      if (ready) channel.reachable(was !== true);
      else if (was === true) {
        channel.linkDropped('ble');
        linkDroppedFor(session.deviceId);
      }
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
        if (status === previous.statusByDevice[deviceId]) continue;
        const up = status.health === 'connected';
        const was = lanUp.get(deviceId);
        lanUp.set(deviceId, up);
        const channel = channels.get(deviceId);
        if (!channel) continue;
        if (up) channel.reachable();
        else if (was === true && status.health !== 'validating') {
          channel.linkDropped('wifi');
          linkDroppedFor(deviceId);
        }
      }
    }
  });
}

watchLinks();

// A status report tells the controller's boot: a restart clears what the page
// had switched on there, and an earlier run's entries go off where that is safe.
useFaultStore.subscribe((state, previous) => {
  if (state.reportByDevice === previous.reportByDevice) return;
  for (const [deviceId, report] of Object.entries(state.reportByDevice)) {
    if (report === previous.reportByDevice[deviceId]) continue;
    const show = report.show ? { running: report.show.running, ownSound: report.show.ambient || report.show.triggerAudio } : undefined;
    noteContact(deviceId, report.boot, report.up, show, channels.get(deviceId)?.offs);
  }
});

/**
 * The page starting again (tests): the old page's channels send nothing more,
 * and the ledger is read back from what was kept, as a fresh start reads it.
 */
export function restartChannels(): void {
  for (const channel of channels.values()) channel.letGo();
  channels.clear();
  lastRoute.clear();
  bleUp.clear();
  lanUp.clear();
  reloadLedger();
}

/** Forgets every channel and what the page switched on (tests). */
export function resetChannels(): void {
  for (const channel of channels.values()) channel.offs.stop();
  channels.clear();
  useOffLedger.setState({ byDevice: {}, bootByDevice: {} });
  forgetRunState();
  setOffLimits(null);
  forgetReceived();
  resetEnds();
  lastRoute.clear();
  bleUp.clear();
  lanUp.clear();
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
    channel.runBound({ label, ...options, ...extra, route }, route, lan, work);
  return {
    route,
    bleDeviceId: channel.deviceId,
    ...(lan ? { lan } : {}),
    bleSend: (text) => job(commandNameOf(text), (ctx) => ctx.bleSend(text)),
    lanSend: (command, args) => job(command, (ctx) => lanSendCommand(ctx.lan!.ip, ctx.lan!.tcpPort, ctx.lan!.keyB64, command, args)),
    lanStaged: (file, content) => job('write_file', (ctx) => lanWriteFileStaged(ctx.lan!.ip, ctx.lan!.tcpPort, ctx.lan!.keyB64, file, content)),
    liveSend: (output, state) => {
      const control = outputControl(output);
      if (!state) return channel.off(control, { route });
      const work: Work<void> = (ctx) => liveOutput({ ...ctx, liveSend: undefined } as RouteContext, output, state);
      return job(`live ${output} on`, work, { control, handoff: true, on: true, live: true });
    },
  };
}

/** A fresh context bound now, run in the device's turn. */
export function inChannel<T>(deviceId: string | null | undefined, label: string, work: Work<T>, options: Partial<JobOptions> = {}): Promise<T> {
  return channelOf(deviceId).run({ label, ...options }, work);
}

// The order of one device's jobs. A controller holds one command at a time,
// so jobs that wait for an answer run one after another in the order they
// were asked; writes nothing answers keep their order per control in lanes of
// their own beside them; jobs that find another job's endpoint go ahead.
// What a job does when its turn comes is the channel's (channel.ts): this
// file only decides when.

import { SupersededError } from './replyWait';
import type { ResolvedLanEndpoint } from './types';

/**
 * read: reads, previews, live values — superseded by a refresh, a route
 * switch or a device change. action: a write the user asked for — it goes on
 * the route it was queued on. Offs are not jobs: see offs.ts.
 */
export type JobKind = 'read' | 'action';

export interface JobOptions {
  label: string;
  kind?: JobKind;
  /** The control the job acts on (one output, one DMX channel, the motor). */
  control?: string;
  /** A newer job of the same control replaces this one while it waits. Never for on, off or start. */
  replaceable?: boolean;
  /** The route the job must take; by default the device's route now. */
  route?: 'ble' | 'wifi';
  /** The screen the job belongs to: `supersede(scope)` ends the scope's waiting jobs. */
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
  /** The job switches its control on: the control stands in the device's ledger until its off went. */
  on?: boolean;
  /** An on by live output (see offLedger.ts). */
  live?: boolean;
}

export interface Job {
  options: JobOptions;
  route: 'ble' | 'wifi';
  lan: Promise<ResolvedLanEndpoint | undefined>;
  epoch: number;
  superseded: boolean;
  /** Running, but still waiting for its endpoint: it has sent nothing yet. */
  awaitingEndpoint?: boolean;
  /** Bumped each time an off is written beside this job's exchange (see offs.ts). */
  cuts: number;
  /** An off of its control came before it was sent: it sends nothing. */
  cancelled?: boolean;
  lanFound?: ResolvedLanEndpoint;
  lanFailure?: { error: unknown };
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

/** What the channel does with a job whose turn has come; it settles the job (its endpoint failure included). */
export type Perform = (job: Job, lan: ResolvedLanEndpoint | undefined) => Promise<void>;

export class JobQueue {
  private readonly waiting: Job[] = [];
  private running: Job | null = null;
  /** Jobs that find endpoints for others, one at a time, before everything else. */
  private readonly ahead: Job[] = [];
  private aheadRunning: Job | null = null;
  private aheadIdle: Array<() => void> = [];
  private readonly lanes = new Map<string, Promise<void>>();
  /** Jobs whose turn came but that have not started talking (finding their endpoint, waiting for what goes ahead). */
  private readonly notTalking = new Set<Job>();
  /** Set while an off holds the device's one exchange (a secure off's full request). */
  private borrowed: Promise<void> | null = null;
  epoch = 0;

  constructor(private readonly perform: Perform) {}

  add(job: Job): void {
    const { options } = job;
    if (options.control && options.replaceable) {
      // Latest wins within one control: only a value that is itself replaceable is replaced.
      for (const other of [...this.waiting]) {
        if (other.options.control === options.control && other.options.replaceable) this.drop(other);
      }
    }
    if (options.handoff) this.handOff(job);
    else if (options.ahead) {
      this.ahead.push(job);
      this.pumpAhead();
    } else {
      this.waiting.push(job);
      this.pump();
    }
  }

  /** The job talking to the device now (not one only waiting for its endpoint), if any. */
  talking(): Job | null {
    for (const job of [this.aheadRunning, this.running]) if (job && !job.awaitingEndpoint) return job;
    return null;
  }

  /**
   * Runs `work` holding the device's one exchange if nothing talks to it now;
   * answers undefined without running it otherwise. Jobs whose turn comes
   * meanwhile wait for it.
   */
  whileIdle<T>(work: () => Promise<T>): Promise<T> | undefined {
    if (this.talking() || this.borrowed) return undefined;
    const done = work();
    const held = done.then(
      () => undefined,
      () => undefined,
    );
    this.borrowed = held;
    void held.then(() => {
      if (this.borrowed === held) this.borrowed = null;
      this.pumpAhead();
      this.pump();
    });
    return done;
  }

  /**
   * Makes way for an off of `control`: its jobs waiting in the queue (or
   * finding their endpoint there) send nothing, and the off takes the next
   * place in the control's lane: `ready` answers once the writes handed to
   * the lane before it have gone (the off never overtakes them), and writes
   * handed to it later wait for `done`. `endsWaiting` false (an off owed
   * from before, sent again): the waiting jobs stay and go after it.
   */
  makeWay(control: string, endsWaiting = true): { ready: Promise<void>; done(): void } {
    if (endsWaiting) {
      for (const job of [...this.waiting]) if (job.options.control === control) this.drop(job);
      for (const job of this.notTalking) if (job.options.control === control && !job.options.handoff) job.cancelled = true;
      // The rest of a running preview or value is not sent either.
      for (const job of [this.running, this.aheadRunning]) {
        if (job && job.options.control === control && job.options.replaceable) job.superseded = true;
      }
    }
    const before = this.lanes.get(control) ?? Promise.resolve();
    let done!: () => void;
    const finished = new Promise<void>((resolve) => (done = resolve));
    const place = before.then(() => finished);
    this.lanes.set(control, place);
    void place.then(() => {
      if (this.lanes.get(control) === place) this.lanes.delete(control);
    });
    return { ready: before.then(() => undefined), done };
  }

  /** Ends the waiting jobs of `control` (superseded): they send nothing. */
  dropWaiting(control: string): void {
    for (const job of [...this.waiting]) if (job.options.control === control) this.drop(job);
  }

  /** The lane of `control` as it stands: what a job of it that is not a lane write waits for. */
  laneOf(control: string): Promise<void> {
    return (this.lanes.get(control) ?? Promise.resolve()).then(() => undefined);
  }

  /** Ends the waiting (and marks the running) jobs `matches` picks, superseded. */
  supersede(matches: (job: Job) => boolean, everything: boolean): void {
    if (everything) this.epoch += 1;
    for (const job of [...this.waiting]) if (matches(job)) this.drop(job);
    if (this.running && matches(this.running)) this.running.superseded = true;
  }

  /** Ends every waiting job on `route` with `failure`; nothing of them was sent. */
  endWaiting(route: 'ble' | 'wifi', failure: (job: Job) => unknown): void {
    for (const job of [...this.waiting]) {
      if (job.route !== route) continue;
      this.waiting.splice(this.waiting.indexOf(job), 1);
      job.reject(failure(job));
    }
  }

  private drop(job: Job): void {
    const at = this.waiting.indexOf(job);
    if (at >= 0) this.waiting.splice(at, 1);
    job.reject(new SupersededError());
  }

  private async execute(job: Job): Promise<void> {
    this.notTalking.add(job);
    try {
      await this.reach(job);
    } finally {
      this.notTalking.delete(job);
    }
    await this.perform(job, job.lanFound);
  }

  private async reach(job: Job): Promise<void> {
    job.awaitingEndpoint = true;
    this.pumpAhead();
    try {
      job.lanFound = await job.lan;
    } catch (error) {
      job.lanFailure = { error };
    }
    // What runs ahead to find this endpoint (or another's) ends before this job talks.
    if (!job.options.ahead) await this.afterAhead();
    while (this.borrowed) await this.borrowed;
    job.awaitingEndpoint = false;
  }

  private afterAhead(): Promise<void> {
    if (!this.aheadRunning && this.ahead.length === 0) return Promise.resolve();
    return new Promise<void>((resolve) => this.aheadIdle.push(resolve));
  }

  private pumpAhead(): void {
    if (this.aheadRunning) return;
    // The head of the queue is talking to the device: the next turn is ahead's.
    if (this.running && !this.running.awaitingEndpoint) return;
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
    this.notTalking.add(job);
    const run = before.then(() => this.execute(job));
    this.lanes.set(control, run);
    void run.then(() => {
      if (this.lanes.get(control) === run) this.lanes.delete(control);
    });
  }
}

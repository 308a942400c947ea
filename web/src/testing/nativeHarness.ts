// The page's bridge on the real native side: starts the window-less native
// bridge (the executable `zelvo-harness`, README "The native side without a
// window") on simulated controllers, installs a window.__ZELVO__ whose invoke
// and listen go to it, exposes the controllers' fault knobs and stops it after
// each test. scripts/test names the program in ZELVO_HARNESS; without it (no
// native build) the suites on it are skipped and say so.
//
// Tests on it run in real time with the shortened limits they give; they
// never wait out the application's real 5, 10 or 15 s.

import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { BleDeviceSession, BleScanSnapshot } from '../bridge/types';
import type { ZelvoBridge, ZelvoEvent } from '../bridge/native';

/** The harness program, when this run has one. */
export const HARNESS_PROGRAM: string | undefined = process.env.ZELVO_HARNESS || undefined;

/** Why the suites on the harness cannot run here, or null when they can. */
export function harnessUnavailable(): string | null {
  if (!HARNESS_PROGRAM) return 'ZELVO_HARNESS is not set (no native build): the suites on the native side are skipped';
  if (!existsSync(HARNESS_PROGRAM)) return `ZELVO_HARNESS names ${HARNESS_PROGRAM}, which does not exist: the suites on the native side are skipped`;
  return null;
}

/** One simulated controller, as resources/sim/controllers.json describes them. */
export interface SimDeviceSpec {
  kind: 'legacy' | 'secure';
  id: string;
  [member: string]: unknown;
}

export interface HarnessOptions {
  devices: SimDeviceSpec[];
  /** Limits of the device service by name, in milliseconds ("secure_reply": 800). */
  limits?: Record<string, number>;
  /** The radio's timing: a real link's (the default) or none at all. */
  linkTiming?: 'real' | 'instant';
}

/** Limits short enough for a test that waits one out, long enough for a loaded machine. */
export const SHORT_LIMITS: Record<string, number> = {
  connect: 2000,
  discovery: 2000,
  listener_ready: 1500,
  session_start_reply: 1000,
  unlock_reply: 1000,
  listener_idle: 100,
  secure_reply: 1200,
  secure_write: 1200,
  legacy_write: 1000,
  legacy_stage_ack: 1000,
  legacy_ack_poll: 5,
  quick_write: 1000,
  device_info_read: 1000,
  initialize_scan_stop: 500,
  // The adoption's own scan before it connects: the simulated radio lists a controller at once.
  adoption_scan_window: 100,
  adoption_reply: 1000,
};

/** The bridge with a credential store of its own, in memory. */
export function withMemoryKeyring(api: ZelvoBridge): ZelvoBridge {
  const kept = new Map<string, string>();
  return {
    ...api,
    credentials: {
      store: async (name, secret) => {
        kept.set(name, secret);
        return null;
      },
      read: async (name) => kept.get(name) ?? null,
      delete: async (name) => {
        kept.delete(name);
        return null;
      },
    },
  };
}

type Waiter = { resolve(value: unknown): void; reject(reason: unknown): void };

export class NativeHarness {
  private readonly waiting = new Map<number, Waiter>();
  private readonly listeners = new Map<string, Set<(event: ZelvoEvent) => void>>();
  private nextId = 1;
  private buffer = '';
  private logText = '';
  private ended = false;
  private readonly exited: Promise<void>;

  /** Secure controllers paired with this run's application (their key is in its in-memory store). */
  private readonly paired = new Set<string>();

  private constructor(
    private readonly child: ChildProcess,
    private readonly dir: string,
    private readonly devices: SimDeviceSpec[],
  ) {
    const protocol = child.stdio[3]!;
    protocol.setEncoding('utf8');
    protocol.on('data', (chunk) => this.take(chunk.toString()));
    protocol.on('error', () => undefined);
    for (const stream of [child.stdio[1], child.stdio[2]]) {
      stream?.on('data', (chunk) => {
        // The log is kept for failure messages; only its end matters.
        this.logText = (this.logText + chunk.toString()).slice(-20_000);
      });
    }
    this.exited = new Promise((resolve) => {
      child.once('exit', () => {
        this.ended = true;
        for (const waiter of this.waiting.values()) waiter.reject(`the native harness ended: ${this.logTail()}`);
        this.waiting.clear();
        resolve();
      });
    });
  }

  static start(options: HarnessOptions): NativeHarness {
    const program = HARNESS_PROGRAM;
    if (!program) throw new Error('no native harness in this run');
    const dir = mkdtempSync(join(tmpdir(), 'zelvo-harness-'));
    const devices = join(dir, 'controllers.json');
    writeFileSync(devices, JSON.stringify(options.devices));
    const args = ['--sim-devices', devices, '--data-dir', join(dir, 'data'), '--link-timing', options.linkTiming ?? 'real'];
    for (const [name, ms] of Object.entries({ ...SHORT_LIMITS, ...options.limits })) args.push('--limit', `${name}=${ms}`);
    const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe', 'pipe'] });
    return new NativeHarness(child, dir, options.devices);
  }

  /** Calls one of the application's commands as the page would. */
  invoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
    return this.request({ name, args });
  }

  /** Turns the fault knobs of one simulated controller (tests/harness/sim_knobs.hpp). */
  sim(knobs: { device: string } & Record<string, unknown>): Promise<unknown> {
    return this.request({ sim: knobs });
  }

  /** What the controller has received, in order (legacy: the command texts). */
  async received(deviceId: string): Promise<string[]> {
    return (await this.sim({ device: deviceId, received: true })) as string[];
  }

  /** The simulated controllers' record file (controllers.record.json). */
  record(): Record<string, Array<{ road: string; command: string; argument: string; ok: boolean }>> {
    return JSON.parse(readFileSync(join(this.dir, 'controllers.record.json'), 'utf8'));
  }

  async session(deviceId: string): Promise<BleDeviceSession | undefined> {
    const snap = (await this.invoke('get_ble_scan_snapshot')) as BleScanSnapshot;
    return snap.discoveredDevices.find((s) => s.deviceId === deviceId);
  }

  /** The radio's Bluetooth adapter goes (false) or comes back (true), as a lost adapter is seen. */
  async adapter(present: boolean): Promise<void> {
    await this.request({ sim: { adapter: present } });
  }

  /**
   * Pairs a secure controller with the application through its own adoption
   * command (`adopt_v3`: the controller, in pairing mode, hands out a key that
   * the application keeps in its store), as the Device Manager's adoption does
   * before the page registers the controller with the account. Needs no window
   * and no account; once per run, as a paired controller stays paired.
   */
  async pair(deviceId: string, timeoutMs = 8000): Promise<void> {
    if (this.paired.has(deviceId)) return;
    await this.invoke('start_ble_scan');
    const until = Date.now() + timeoutMs;
    for (;;) {
      let outcome: unknown;
      try {
        outcome = await this.invoke('adopt_v3', { peripheralId: deviceId, peerLabel: 'zelvo-harness' });
      } catch (error) {
        // Not seen by the scan yet, or its link not free yet.
        outcome = error;
      }
      if ((outcome as { kind?: string } | null)?.kind === 'enrolled') break;
      if (Date.now() > until) throw new Error(`${deviceId} did not pair: ${JSON.stringify(outcome)}\n${this.logTail()}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    this.paired.add(deviceId);
  }

  /**
   * Finds the controller and brings its link up, as the Device Manager's
   * connect does; a secure controller is paired first (see pair), so it comes
   * up with its secure session unlocked.
   */
  async connect(deviceId: string, timeoutMs = 8000): Promise<BleDeviceSession> {
    const secure = this.devices.find((d) => d.id === deviceId)?.kind === 'secure';
    if (secure) await this.pair(deviceId, timeoutMs);
    await this.invoke('start_ble_scan');
    const until = Date.now() + timeoutMs;
    for (;;) {
      // A connect skipped for an auto-connect in flight (a paired controller
      // is managed, so the service connects it on its own) has prepared
      // nothing yet: only a connect of our own that went through has.
      let done = false;
      try {
        const answer = (await this.invoke('connect_ble_device', { deviceId })) as BleScanSnapshot | null;
        done = !answer?.lastEvent?.includes('skipped');
      } catch (error) {
        if (Date.now() > until) throw new Error(`${deviceId} did not connect: ${String(error)}\n${this.logTail()}`);
      }
      const found = await this.session(deviceId);
      if (done && found?.connectionState === 'connected' && (found.commandCharacteristicReady || found.v1CommandCharacteristicReady)) {
        return found;
      }
      if (Date.now() > until) throw new Error(`${deviceId} did not become ready\n${this.logTail()}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  /** The bridge the page sees: invoke and listen reach the harness, the shell's own commands are refused. */
  readonly api: ZelvoBridge = {
    invoke: (name, args = {}) => this.invoke(name, args),
    listen: async (event, handler) => {
      const set = this.listeners.get(event) ?? new Set();
      set.add(handler as (event: ZelvoEvent) => void);
      this.listeners.set(event, set);
      return async () => {
        set.delete(handler as (event: ZelvoEvent) => void);
        return null;
      };
    },
    app: { version: () => this.shell('app', 'version') as Promise<string> },
    opener: { openUrl: (url) => this.shell('opener', 'open_url', { url }) as Promise<null> },
    process: { restart: () => this.shell('process', 'restart') as Promise<null> },
    updater: {
      check: () => this.shell('updater', 'check'),
      downloadAndInstall: () => this.shell('updater', 'download_and_install'),
    },
    settings: { read: () => this.shell('settings', 'read') as Promise<Record<string, unknown>> },
    webview: { hideTooltip: () => this.shell('webview', 'hide_tooltip') as Promise<null> },
    close: { answer: (answer) => this.shell('close', 'answer', { answer }) as Promise<null> },
    credentials: {
      store: (name, secret) => this.shell('credentials', 'store', { name, secret }) as Promise<null>,
      read: (name) => this.shell('credentials', 'read', { name }) as Promise<string | null>,
      delete: (name) => this.shell('credentials', 'delete', { name }) as Promise<null>,
    },
  };

  /**
   * Puts this harness into the page as window.__ZELVO__; with `memoryKeyring`
   * the shell's credential store, which the harness has not, is kept in memory
   * for the run (the page reads its stored LAN keys before any WiFi operation).
   */
  install(options: { memoryKeyring?: boolean } = {}): void {
    const value = options.memoryKeyring ? withMemoryKeyring(this.api) : this.api;
    Object.defineProperty(window, '__ZELVO__', { value, configurable: true, writable: true });
  }

  /** Ends its input, which stops it; killed if it has not gone within a second. */
  async stop(): Promise<void> {
    if (!this.ended) {
      this.child.stdio[3]?.end();
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 1000);
      await this.exited;
      clearTimeout(timer);
    }
    rmSync(this.dir, { recursive: true, force: true });
    const installed = (window as { __ZELVO__?: ZelvoBridge }).__ZELVO__;
    if (installed === this.api || installed?.invoke === this.api.invoke) delete (window as { __ZELVO__?: unknown }).__ZELVO__;
  }

  logTail(): string {
    return this.logText.slice(-4000);
  }

  private shell(module: string, command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    return this.request({ module, command, args });
  }

  private request(body: Record<string, unknown>): Promise<unknown> {
    if (this.ended) return Promise.reject(`the native harness ended: ${this.logTail()}`);
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.child.stdio[3]!.write(`${JSON.stringify({ id, ...body })}\n`);
    });
  }

  private take(chunk: string): void {
    this.buffer += chunk;
    for (let end = this.buffer.indexOf('\n'); end >= 0; end = this.buffer.indexOf('\n')) {
      const line = this.buffer.slice(0, end);
      this.buffer = this.buffer.slice(end + 1);
      const message = JSON.parse(line) as { id?: number; value?: unknown; error?: string; event?: string; payload?: unknown };
      if (typeof message.event === 'string') {
        let n = 0;
        for (const handler of this.listeners.get(message.event) ?? []) handler({ event: message.event, id: ++n, payload: message.payload });
        continue;
      }
      const waiter = message.id === undefined ? undefined : this.waiting.get(message.id);
      if (!waiter) continue;
      this.waiting.delete(message.id!);
      if ('error' in message) waiter.reject(message.error);
      else waiter.resolve(message.value);
    }
  }
}

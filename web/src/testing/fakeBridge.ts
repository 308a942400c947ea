// A scriptable stand-in for window.__ZELVO__: tests say what each native
// command answers and read back what the page called.

import type { UpdateDownloadEvent, ZelvoBridge, ZelvoEvent } from '../bridge/native';
import { resetChannels } from '../routes/channel';
import { resetDeviceMarks } from '../stores/deviceMarks';
import { resetReplyWaits } from '../routes/replyWait';

export type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  name: string;
  args: Record<string, unknown>;
}

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export class FakeBridge {
  readonly calls: Call[] = [];
  readonly openedUrls: string[] = [];
  readonly credentials = new Map<string, string>();
  appVersion: string | Error = '0.1.25';
  openerError: string | null = null;
  pageSettings: Record<string, unknown> = { signInOrigin: 'https://auth.test' };
  restarts = 0;
  tooltipsHidden = 0;
  /** The page's answers to close requests, in order. */
  readonly closeAnswers: string[] = [];
  /** The updater's answers; by default it is missing, as in a build without one. */
  updaterCheck: () => unknown = () => Promise.reject('updater is not available in this build');
  updaterInstall: (onEvent: (event: UpdateDownloadEvent) => void) => unknown = () => Promise.reject('updater is not available in this build');
  private readonly handlers = new Map<string, Handler>();
  private readonly listeners = new Map<string, Set<(event: ZelvoEvent) => void>>();

  /** Answers `name` with the handler's value; a thrown value or rejected promise is the native error. */
  on(name: string, handler: Handler): this {
    this.handlers.set(name, handler);
    return this;
  }

  /** The handler answering `name` now (to wrap it). */
  handlerOf(name: string): Handler | undefined {
    return this.handlers.get(name);
  }

  /** Answers `name` with a fixed value every time. */
  answer(name: string, value: unknown): this {
    return this.on(name, () => value);
  }

  /** Fails `name` with a native error text. */
  fail(name: string, text: string): this {
    return this.on(name, () => Promise.reject(text));
  }

  callsOf(name: string): Array<Record<string, unknown>> {
    return this.calls.filter((call) => call.name === name).map((call) => call.args);
  }

  emit(event: string, payload: unknown): void {
    let id = 0;
    for (const handler of this.listeners.get(event) ?? []) handler({ event, id: ++id, payload });
  }

  readonly api: ZelvoBridge = {
    invoke: (name, args = {}) => {
      this.calls.push({ name, args });
      const handler = this.handlers.get(name);
      if (!handler) return Promise.reject(`Command ${name} not found`);
      try {
        return Promise.resolve(handler(args));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen: async (event, handler) => {
      const set = this.listeners.get(event) ?? new Set();
      set.add(handler as (event: ZelvoEvent) => void);
      this.listeners.set(event, set);
      return async () => {
        set.delete(handler as (event: ZelvoEvent) => void);
        return null;
      };
    },
    app: {
      version: async () => {
        if (this.appVersion instanceof Error) throw this.appVersion.message;
        return this.appVersion;
      },
    },
    opener: {
      openUrl: async (url) => {
        if (this.openerError !== null) throw this.openerError;
        this.openedUrls.push(url);
        return null;
      },
    },
    settings: {
      read: async () => this.pageSettings,
    },
    webview: {
      hideTooltip: async () => {
        this.tooltipsHidden += 1;
        return null;
      },
    },
    close: {
      answer: async (answer) => {
        this.closeAnswers.push(answer);
        return null;
      },
    },
    process: {
      restart: async () => {
        this.restarts += 1;
        return null;
      },
    },
    updater: {
      check: async () => this.updaterCheck(),
      downloadAndInstall: async (onEvent) => this.updaterInstall(onEvent ?? (() => undefined)),
    },
    credentials: {
      store: async (name, secret) => {
        this.credentials.set(name, secret);
        return null;
      },
      read: async (name) => this.credentials.get(name) ?? null,
      delete: async (name) => {
        this.credentials.delete(name);
        return null;
      },
    },
  };
}

/** Puts a fresh fake bridge into the page; the returned function takes it out again. */
export function installFakeBridge(): { bridge: FakeBridge; uninstall: () => void } {
  // A wait an earlier test left open (its fake clock gone) would hold the device's turn.
  resetReplyWaits();
  resetChannels();
  resetDeviceMarks();
  const bridge = new FakeBridge();
  Object.defineProperty(window, '__ZELVO__', { value: bridge.api, configurable: true, writable: true });
  return {
    bridge,
    uninstall: () => {
      delete (window as { __ZELVO__?: unknown }).__ZELVO__;
    },
  };
}

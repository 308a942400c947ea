// What wakes the page while nothing happens, for the window benchmark: every
// timer that fires, every bridge call, every store write and every React
// commit, each counted under the periodic cause it descends from. A cause is
// the timer that started the chain (an interval by its period, a lone timeout
// by its delay): a timeout set while a cause runs, and the answer to a bridge
// call it made, carry that cause on, so a reconnect cycle's 4 s wait and the
// snapshot it stores afterwards count under the cycle's 8 s interval, and the
// render a stored snapshot brings counts under the poll.
//
// It exists only when the web view is under automation (the benchmark drives
// the window through WebDriver and reads the counts through the automation
// port). It must be imported before React's renderer, which looks for the
// commit hook once, when it loads.

export interface CauseCounts {
  /** Timers of this cause that fired, by kind and delay ("interval 300 ms"). */
  fired: Record<string, number>;
  /** Timers of this cause that were set, fired or not. */
  set: Record<string, number>;
  /** Bridge calls by command name. */
  calls: Record<string, number>;
  /** Store writes by store and field ("app.scanSnapshot"). */
  writes: Record<string, number>;
  /** React commits. */
  commits: number;
}

export type WakeupCounts = Record<string, CauseCounts>;

type Subscribable = {
  subscribe(listener: (state: object, previous: object) => void): () => void;
  getState(): object;
};

const START_UP = 'start-up';

let counts: WakeupCounts = {};
let current = START_UP;
let installed = false;

function causeCounts(cause: string): CauseCounts {
  let entry = counts[cause];
  if (!entry) {
    entry = { fired: {}, set: {}, calls: {}, writes: {}, commits: 0 };
    counts[cause] = entry;
  }
  return entry;
}

function bump(map: Record<string, number>, key: string): void {
  map[key] = (map[key] ?? 0) + 1;
}

function timerLabel(kind: 'interval' | 'timeout', delay: unknown): string {
  const ms = Math.max(0, Math.round(Number(delay) || 0));
  return `${kind} ${ms} ms`;
}

type TimerHandler = (...args: unknown[]) => void;

/**
 * Wraps the page's timers and installs React's commit hook. Called once, before
 * the renderer loads; later calls do nothing.
 */
export function installWakeupCounter(target: typeof globalThis = globalThis): void {
  if (installed) return;
  installed = true;
  const realSetTimeout = target.setTimeout.bind(target);
  const realSetInterval = target.setInterval.bind(target);

  // A timeout set outside any periodic cause starts a cause of its own.
  const wrap = (kind: 'interval' | 'timeout', handler: TimerHandler, delay: unknown) => {
    const label = timerLabel(kind, delay);
    const cause = kind === 'interval' || current === START_UP ? label : current;
    bump(causeCounts(cause).set, label);
    return (...args: unknown[]) => {
      current = cause;
      bump(causeCounts(cause).fired, label);
      handler(...args);
    };
  };
  target.setTimeout = ((handler: unknown, delay?: number, ...args: unknown[]) =>
    typeof handler === 'function'
      ? realSetTimeout(wrap('timeout', handler as TimerHandler, delay), delay, ...args)
      : realSetTimeout(handler as TimerHandler, delay, ...args)) as typeof setTimeout;
  target.setInterval = ((handler: unknown, delay?: number, ...args: unknown[]) =>
    typeof handler === 'function'
      ? realSetInterval(wrap('interval', handler as TimerHandler, delay), delay, ...args)
      : realSetInterval(handler as TimerHandler, delay, ...args)) as typeof setInterval;

  const hooks = target as unknown as { __REACT_DEVTOOLS_GLOBAL_HOOK__?: unknown };
  if (hooks.__REACT_DEVTOOLS_GLOBAL_HOOK__ === undefined) {
    hooks.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
      supportsFiber: true,
      inject: () => 1,
      onCommitFiberRoot: () => {
        causeCounts(current).commits += 1;
      },
      onCommitFiberUnmount: () => undefined,
      onPostCommitFiberRoot: () => undefined,
      setStrictMode: () => undefined,
      checkDCE: () => undefined,
    };
  }
}

/** A bridge call: counted under the cause that made it, whose answer carries the cause on. */
export function countBridgeCall<T>(name: string, answer: Promise<T>): Promise<T> {
  const cause = current;
  bump(causeCounts(cause).calls, name);
  return answer.then(
    (value) => {
      current = cause;
      return value;
    },
    (error: unknown) => {
      current = cause;
      throw error;
    },
  );
}

/** Counts every write to these stores, by the fields it changed. */
export function countStoreWrites(stores: Record<string, Subscribable>): void {
  for (const [name, store] of Object.entries(stores)) {
    store.subscribe((state, previous) => {
      const entry = causeCounts(current).writes;
      let changed = false;
      for (const key of Object.keys(state)) {
        if ((state as Record<string, unknown>)[key] !== (previous as Record<string, unknown>)[key]) {
          bump(entry, `${name}.${key}`);
          changed = true;
        }
      }
      if (!changed) bump(entry, name);
    });
  }
}

/** The counts since the last reset (or since the page started). */
export function wakeupCounts({ reset = false }: { reset?: boolean } = {}): WakeupCounts {
  const taken = counts;
  if (reset) counts = {};
  return taken;
}

/** Whether the counter runs in this page. */
export function wakeupCounterInstalled(): boolean {
  return installed;
}

if (typeof navigator !== 'undefined' && navigator.webdriver) installWakeupCounter();

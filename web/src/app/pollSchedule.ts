import type { PollMark } from './snapshotPoll';

export type PollOnce = (mark: PollMark | null, mayStore: () => boolean) => Promise<PollMark | null>;

export interface SnapshotPoller {
  /** Polls every `periodMs` from now on (again), until `pause`. */
  resume(periodMs: number): void;
  pause(): void;
}

/**
 * Runs `poll` periodically, one at a time so an older answer never lands after
 * a newer one. An answer that has not come within `answerLimitMs` is given up
 * and the next poll goes out: the shell may drop an answer (its page
 * generation moved on), and nothing must stop polling for good. A given-up poll
 * that answers late still counts while no later poll has answered; once a later
 * one has, its answer is dropped. Pausing keeps what is outstanding, so a poll
 * sent before a pause still holds off the polls after it.
 */
export function createSnapshotPoller(poll: PollOnce, answerLimitMs: number): SnapshotPoller {
  let sent = 0;
  let applied = 0;
  let outstanding: { seq: number; limit: ReturnType<typeof setTimeout> } | null = null;
  let mark: PollMark | null = null;
  let timer: ReturnType<typeof setInterval> | null = null;

  const tick = () => {
    if (outstanding !== null) return;
    const seq = ++sent;
    const limit = setTimeout(() => {
      if (outstanding?.seq !== seq) return;
      outstanding = null;
      console.warn(`[ble] snapshot poll: no answer within ${answerLimitMs} ms; polling on`);
    }, answerLimitMs);
    outstanding = { seq, limit };
    // Asked once, right before the answer is stored: it claims the store at
    // once, so of two answers that land in the same turn the older cannot
    // follow the newer.
    const mayStore = () => {
      if (seq <= applied) return false;
      applied = seq;
      return true;
    };
    poll(mark, mayStore)
      .then((next) => {
        if (applied === seq) mark = next;
      })
      .catch((error: unknown) => {
        if (seq >= applied) mark = null;
        console.error('[ble] snapshot poll failed:', error);
      })
      .finally(() => {
        if (outstanding?.seq !== seq) return;
        clearTimeout(outstanding.limit);
        outstanding = null;
      });
  };

  const pause = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  return {
    resume(periodMs) {
      pause();
      timer = setInterval(tick, periodMs);
    },
    pause,
  };
}

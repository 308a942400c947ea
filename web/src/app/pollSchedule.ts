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
 *
 * The period's own timer is the only one: an outstanding poll's age is looked
 * at when the next poll is due, so a poll that answers costs no timer of its
 * own, and one that never answers is given up at the first due poll after its
 * limit.
 */
export function createSnapshotPoller(poll: PollOnce, answerLimitMs: number, now: () => number = Date.now): SnapshotPoller {
  let sent = 0;
  let applied = 0;
  let outstanding: { seq: number; sentAt: number } | null = null;
  let mark: PollMark | null = null;
  let timer: ReturnType<typeof setInterval> | null = null;

  const settled = (seq: number) => {
    if (outstanding?.seq === seq) outstanding = null;
  };

  const tick = () => {
    const at = now();
    if (outstanding !== null) {
      if (at - outstanding.sentAt < answerLimitMs) return;
      outstanding = null;
      console.warn(`[ble] snapshot poll: no answer within ${answerLimitMs} ms; polling on`);
    }
    const seq = ++sent;
    outstanding = { seq, sentAt: at };
    // Asked once, right before the answer is stored: it claims the store at
    // once, so of two answers that land in the same turn the older cannot
    // follow the newer.
    const mayStore = () => {
      if (seq <= applied) return false;
      applied = seq;
      return true;
    };
    poll(mark, mayStore).then(
      (next) => {
        if (applied === seq) mark = next;
        settled(seq);
      },
      (error: unknown) => {
        if (seq >= applied) mark = null;
        settled(seq);
        console.error('[ble] snapshot poll failed:', error);
      },
    );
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

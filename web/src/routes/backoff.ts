// The pause before an automatic request is sent again after it failed: 5 s,
// doubling up to 60 s, cleared by a success. A user's own action does not
// wait: it clears the pause and tries at once.

export interface BackoffLimits {
  firstMs: number;
  maxMs: number;
}

export const FAILURE_BACKOFF: BackoffLimits = { firstMs: 5000, maxMs: 60000 };

export class FailureBackoff {
  private readonly entries = new Map<string, { until: number; delayMs: number }>();

  constructor(private readonly limits: BackoffLimits = FAILURE_BACKOFF) {}

  /** How long an automatic try for `key` must still wait; 0 when it may go now. */
  waitFor(key: string): number {
    const entry = this.entries.get(key);
    return entry ? Math.max(0, entry.until - Date.now()) : 0;
  }

  /** Records a failure; answers the pause before the next automatic try. */
  failed(key: string): number {
    const previous = this.entries.get(key);
    const delayMs = previous ? Math.min(previous.delayMs * 2, this.limits.maxMs) : this.limits.firstMs;
    this.entries.set(key, { until: Date.now() + delayMs, delayMs });
    return delayMs;
  }

  /** A success, or a user's own retry: no pause any more. */
  clear(key: string): void {
    this.entries.delete(key);
  }

  clearAll(): void {
    this.entries.clear();
  }
}

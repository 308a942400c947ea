// A status poll that reads once per period and never starts a read while the
// last one is unanswered: a controller that stops answering gets one read
// waiting on it, not one more every second.

/** Calls `read` at once and then every `periodMs` while no read is in flight; the returned function ends the poll. */
export function pollOneAtATime(read: () => Promise<unknown>, periodMs: number): () => void {
  let inFlight = false;
  let ended = false;
  const tick = () => {
    if (inFlight || ended) return;
    inFlight = true;
    read()
      .catch(() => undefined)
      .finally(() => {
        inFlight = false;
      });
  };
  tick();
  const timer = setInterval(tick, periodMs);
  return () => {
    ended = true;
    clearInterval(timer);
  };
}

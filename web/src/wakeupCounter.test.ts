import { afterEach, describe, expect, it, vi } from 'vitest';
import { create } from 'zustand';
import { countBridgeCall, countStoreWrites, installWakeupCounter, wakeupCounts } from './wakeupCounter';

afterEach(() => {
  vi.useRealTimers();
});

describe('the wake-up counter', () => {
  it('counts what a periodic cause sets off under it: its timeouts, the calls they make and the writes their answers bring', async () => {
    vi.useFakeTimers();
    installWakeupCounter(globalThis);
    const store = create<{ value: number; other: string }>()(() => ({ value: 0, other: '' }));
    countStoreWrites({ s: store });
    wakeupCounts({ reset: true });

    // A lone timeout is a cause of its own; what it sets counts under it.
    setTimeout(() => setTimeout(() => undefined, 50), 1000);
    // A 300 ms cycle that waits 100 ms, asks the bridge and stores the answer.
    const cycle = setInterval(() => {
      setTimeout(() => {
        void countBridgeCall('get_thing', Promise.resolve(1)).then((value) => store.setState({ value }));
      }, 100);
    }, 300);
    await vi.advanceTimersByTimeAsync(1350);
    clearInterval(cycle);
    const counts = wakeupCounts({ reset: true });

    expect(counts['interval 300 ms']).toEqual({
      fired: { 'interval 300 ms': 4, 'timeout 100 ms': 4 },
      set: { 'interval 300 ms': 1, 'timeout 100 ms': 4 },
      calls: { get_thing: 4 },
      // The first answer changes the value; the later ones only notify the store's subscribers.
      writes: { 's.value': 1, s: 3 },
      commits: 0,
    });
    expect(counts['timeout 1000 ms']).toMatchObject({
      fired: { 'timeout 1000 ms': 1, 'timeout 50 ms': 1 },
      set: { 'timeout 1000 ms': 1, 'timeout 50 ms': 1 },
    });
    expect(wakeupCounts()).toEqual({});
  });
});

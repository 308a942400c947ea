import { afterEach, describe, expect, it, vi } from 'vitest';
import type { MotorStatus } from '../bridge/types';
import { parseMotorStatus } from '../bridge/ble';
import { MotorCapture } from './capture';
import { pollOneAtATime } from './poll';
import { applyPoint, curvePointCount, motorFromSpeeds, pointAt, resampleCapture, signedSpeed, workingSpeeds } from './curve';
import { MotorKeepAlive } from './keepAlive';
import { ampLimitSettings, ampLimitValid, overloadFieldsOf, type OverloadFields } from './protection';

afterEach(() => {
  vi.useRealTimers();
});

describe('the motor curve', () => {
  it('has a point per 100 ms, at least two', () => {
    expect([10, 0.5, 0.05, 12.34].map(curvePointCount)).toEqual([100, 5, 2, 123]);
  });

  it('fits the stored speeds to the curve: rounded, clamped, cut or padded', () => {
    expect(workingSpeeds([10.4, -140, 'x', 250, 7], 4)).toEqual([10, -100, 0, 100]);
    expect(workingSpeeds([5], 3)).toEqual([5, 0, 0]);
    expect(workingSpeeds(undefined, 2)).toEqual([0, 0]);
  });

  it('maps a pointer position to an index and a speed, full forward at the top', () => {
    const rect = { left: 100, top: 50, width: 990, height: 200 };
    expect.soft(pointAt(100, 50, rect, 100)).toEqual({ index: 0, speed: 100 });
    expect.soft(pointAt(1090, 250, rect, 100)).toEqual({ index: 99, speed: -100 });
    expect.soft(pointAt(595, 150, rect, 100)).toEqual({ index: 50, speed: 0 });
    // Outside the surface the position is held at its edge.
    expect.soft(pointAt(-500, 400, rect, 100)).toEqual({ index: 0, speed: -100 });
    expect.soft(pointAt(2000, -9, rect, 100)).toEqual({ index: 99, speed: 100 });
    expect.soft(pointAt(300, 100, { ...rect, width: 0 }, 100)).toBeNull();
  });

  it('fills every index between two points of a fast stroke on a straight line', () => {
    const speeds = new Array<number>(30).fill(-5);
    applyPoint(speeds, { index: 10, speed: 0 }, null);
    applyPoint(speeds, { index: 20, speed: 100 }, { index: 10, speed: 0 });
    expect(speeds.slice(10, 21)).toEqual([0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100]);
    expect(speeds[9]).toBe(-5);
    expect(speeds[21]).toBe(-5);
    // Backwards, and with rounding.
    applyPoint(speeds, { index: 0, speed: -100 }, { index: 3, speed: 0 });
    expect(speeds.slice(0, 4)).toEqual([-100, -67, -33, 0]);
    // The same index again only replaces its point.
    applyPoint(speeds, { index: 0, speed: 40 }, { index: 0, speed: -100 });
    expect(speeds[0]).toBe(40);
  });

  it('stores a flat curve as no motor program', () => {
    expect(motorFromSpeeds([0, 0, 0])).toEqual([]);
    expect(motorFromSpeeds([0, 30, -2])).toEqual([{ start: 0, interval_ms: 100, speeds: [0, 30, -2] }]);
  });

  it('resamples a recording: each point takes the latest sample at or before its time', () => {
    const samples = [
      { t: 0.31, speed: signedSpeed(20, 'reverse') },
      { t: 0.03, speed: signedSpeed(40, 'forward') },
    ];
    expect(resampleCapture(samples, 5)).toEqual([0, 40, 40, 40, -20]);
    expect(resampleCapture([], 3)).toEqual([0, 0, 0]);
    // A sample exactly on a point's time counts for it.
    expect(resampleCapture([{ t: 0.3, speed: 7 }], 5)).toEqual([0, 0, 0, 7, 7]);
  });

  it('signs a status speed by its direction, clamped to 0 … 100', () => {
    expect([signedSpeed(40.4, 'reverse'), signedSpeed(140, 'forward'), signedSpeed(-3, 'forward'), signedSpeed(0, 'reverse')]).toEqual([
      -40, 100, 0, 0,
    ]);
  });
});

describe('the overload settings', () => {
  const fields = (part: Partial<OverloadFields>): OverloadFields => ({
    ampLimit: '6',
    debounceMs: '200',
    maxTrips: '6',
    tripMode: 'window',
    windowMs: '10000',
    ...part,
  });

  it('offers Apply only for an amp limit that is a number, 0 or above', () => {
    expect(['abc', '', '-0.1', 'Infinity', '0', '1.5'].map(ampLimitValid)).toEqual([false, false, false, false, true, true]);
  });

  it.each([
    ['blank response and window, trips 0', { ampLimit: '1.5', debounceMs: '', maxTrips: '0', windowMs: '' }, [1.5, 0, 1, 0]],
    ['negative window and response', { debounceMs: '-20', windowMs: '-5' }, [6, 0, 6, 0]],
    ['fractions rounded', { debounceMs: '12.6', maxTrips: '2.4', windowMs: '99.5' }, [6, 13, 2, 100]],
    ['unreadable trips and limit', { ampLimit: 'abc', maxTrips: 'x' }, [0, 200, 1, 10000]],
  ])('shapes what Apply sends: %s', (_name, part, [limit, debounce, trips, window]) => {
    expect(ampLimitSettings(fields(part))).toEqual({
      limit_a: limit,
      debounce_ms: debounce,
      max_trips: trips,
      trip_mode: 'window',
      window_ms: window,
    });
  });

  it('sends its keys in order, as the device reads them', () => {
    const sent = ampLimitSettings(fields({ ampLimit: '1.5', debounceMs: '', maxTrips: '0', windowMs: '' }));
    expect(JSON.stringify(sent)).toBe('{"limit_a":1.5,"debounce_ms":0,"max_trips":1,"trip_mode":"window","window_ms":0}');
  });

  it('fills the fields from a status', () => {
    const status = parseMotorStatus({ enabled: false, speed: 0, amp_limit: 2.5, trip_mode: 'count', debounce_ms: 150.4 })!;
    expect(overloadFieldsOf(status)).toEqual({ ampLimit: '2.50', debounceMs: '150', maxTrips: '6', tripMode: 'count', windowMs: '10000' });
    expect(overloadFieldsOf(parseMotorStatus({ enabled: true, speed: 1 })!).ampLimit).toBe('0');
  });
});

/** A send that answers only when told to. */
function slowSender() {
  const log: string[] = [];
  const pending: Array<() => void> = [];
  const answer = (label: string) =>
    new Promise<void>((resolve) => {
      log.push(label);
      pending.push(resolve);
    });
  return {
    log,
    sender: {
      run: (speed: number, direction: string) => answer(`run ${speed} ${direction}`),
      stop: () => answer('stop'),
    },
    /** Answers the oldest unanswered send. */
    async answerNext() {
      pending.shift()?.();
      await Promise.resolve();
      await Promise.resolve();
      await Promise.resolve();
    },
  };
}

describe('the motor keep-alive', () => {
  it('re-sends the run every 500 ms, never two at once, and carries a new speed from its release on', async () => {
    vi.useFakeTimers();
    const slow = slowSender();
    const errors: unknown[] = [];
    const keepAlive = new MotorKeepAlive(slow.sender, (e) => errors.push(e));
    keepAlive.commit(50, 'forward');
    keepAlive.start();
    expect(slow.log).toEqual(['run 50 forward']);
    // The first run is still on its way: the next two re-sends are skipped.
    vi.advanceTimersByTime(1000);
    expect(slow.log).toEqual(['run 50 forward']);
    await slow.answerNext();
    vi.advanceTimersByTime(500);
    expect(slow.log).toEqual(['run 50 forward', 'run 50 forward']);

    // Released at 74 while a run is in flight: sent as soon as that one is answered.
    keepAlive.commit(74, 'forward');
    expect(slow.log).toHaveLength(2);
    await slow.answerNext();
    expect(slow.log.at(-1)).toBe('run 74 forward');
    await slow.answerNext();
    vi.advanceTimersByTime(500);
    expect(slow.log.at(-1)).toBe('run 74 forward');
    expect(errors).toEqual([]);
  });

  it('goes on after a failed run and reports it', async () => {
    vi.useFakeTimers();
    const runs: number[] = [];
    const errors: unknown[] = [];
    const keepAlive = new MotorKeepAlive(
      { run: async (s) => (runs.push(s), Promise.reject(new Error('lost'))), stop: async () => undefined },
      (e) => errors.push(e),
    );
    keepAlive.start();
    await vi.advanceTimersByTimeAsync(1000);
    expect(runs).toHaveLength(3);
    expect(errors).toHaveLength(3);
    await keepAlive.stop();
  });

  it('sends stop at once, and again after a run answered once Stop was pressed; then nothing more', async () => {
    vi.useFakeTimers();
    const slow = slowSender();
    const keepAlive = new MotorKeepAlive(slow.sender, () => undefined);
    keepAlive.start();
    expect(slow.log).toEqual(['run 50 forward']);
    void keepAlive.stop();
    expect(slow.log).toEqual(['run 50 forward', 'stop']);
    // The run was in flight and is answered after the stop: the motor may have started again.
    await slow.answerNext();
    expect(slow.log).toEqual(['run 50 forward', 'stop', 'stop']);
    await slow.answerNext();
    await slow.answerNext();
    vi.advanceTimersByTime(5000);
    expect(slow.log).toEqual(['run 50 forward', 'stop', 'stop']);
  });

  it('does not stop a new run because of an old run answered late', async () => {
    const slow = slowSender();
    const keepAlive = new MotorKeepAlive(slow.sender, () => undefined, 60_000);
    keepAlive.start();
    void keepAlive.stop();
    keepAlive.start();
    // The first run, answered now, was sent before the stop; the new run follows it, with no stop after.
    await slow.answerNext();
    expect(slow.log).toEqual(['run 50 forward', 'stop', 'run 50 forward']);
    await slow.answerNext();
    await slow.answerNext();
    expect(slow.log).toEqual(['run 50 forward', 'stop', 'run 50 forward']);
    void keepAlive.stop(true);
    expect(slow.log.at(-1)).toBe('stop');
  });
});

const status = (part: Partial<MotorStatus>): MotorStatus => ({ ...parseMotorStatus({ enabled: true, speed: 0 })!, ...part });

describe('the status poll', () => {
  it('reads at once and each period, never while a read is unanswered, and not after its end', async () => {
    vi.useFakeTimers();
    const answers: Array<() => void> = [];
    const stop = pollOneAtATime(() => new Promise<void>((resolve) => answers.push(resolve)), 1000);
    await vi.advanceTimersByTimeAsync(5500);
    expect(answers).toHaveLength(1);
    answers[0]!();
    await vi.advanceTimersByTimeAsync(1000);
    expect(answers).toHaveLength(2);
    stop();
    answers[1]!();
    await vi.advanceTimersByTimeAsync(3000);
    expect(answers).toHaveLength(2);
  });
});

describe('the motor dial capture', () => {
  it('arms the dial, samples every 100 ms, stops on a fault and leaves the motor stopped at the end', async () => {
    vi.useFakeTimers();
    const sent: string[] = [];
    const reads = [status({ speed: 40 }), undefined, status({ speed: 20, direction: 'reverse', fault: true })];
    let read = 0;
    const capture = new MotorCapture({
      setEnable: async (on) => sent.push(`enable ${on}`),
      setPotMode: async (on) => sent.push(`dial ${on}`),
      setSpeed: async (speed) => sent.push(`speed ${speed}`),
      getStatus: async () => {
        const next = reads[read++];
        if (read === 2) throw new Error('no answer');
        return next;
      },
    });
    const start = Date.now();
    void capture.start(start);
    await vi.advanceTimersByTimeAsync(350);
    expect(sent).toEqual(['enable true', 'dial true', 'speed 0']);
    expect(read).toBeGreaterThanOrEqual(3);
    const speeds = capture.end(0.5);
    // Samples at 0 s (40) and 0.2 s (reverse 20); the failed read at 0.1 s adds none.
    expect(speeds).toEqual([40, 40, -20, -20, -20]);
    expect(sent.slice(3)).toEqual(['speed 0', 'dial false', 'enable false']);
    const after = read;
    await vi.advanceTimersByTimeAsync(500);
    expect(read).toBe(after);
  });

  it('sends nothing after the closing commands when it ends while arming', async () => {
    vi.useFakeTimers();
    const sent: string[] = [];
    let enabled!: () => void;
    let reads = 0;
    const capture = new MotorCapture({
      setEnable: (on) => {
        sent.push(`enable ${on}`);
        return on ? new Promise<void>((resolve) => (enabled = resolve)) : Promise.resolve();
      },
      setPotMode: async (on) => sent.push(`dial ${on}`),
      setSpeed: async (speed) => sent.push(`speed ${speed}`),
      getStatus: async () => (reads++, status({ speed: 10 })),
    });
    void capture.start(Date.now());
    capture.end(1);
    enabled();
    await vi.advanceTimersByTimeAsync(300);
    expect(sent).toEqual(['enable true', 'speed 0', 'dial false', 'enable false']);
    expect(reads).toBe(0);
  });

  it('goes on sampling when arming fails', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    let reads = 0;
    const capture = new MotorCapture({
      setEnable: () => Promise.reject(new Error('busy')),
      setPotMode: async () => undefined,
      setSpeed: async () => undefined,
      getStatus: async () => (reads++, status({ speed: 10 })),
    });
    void capture.start(Date.now());
    await vi.advanceTimersByTimeAsync(250);
    expect(console.error).toHaveBeenCalledWith('[motor-record] failed to arm motor', expect.any(Error));
    expect(reads).toBe(3);
    capture.end(1);
  });
});

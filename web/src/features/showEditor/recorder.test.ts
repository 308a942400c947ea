import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ShowOutput, TimelineShow } from '../../model';
import { ShowRecorder, type RecorderHost } from './recorder';

const output = (outputId: string, enabled = true, events: ShowOutput['activationSequences'] = []): ShowOutput => ({
  outputId,
  name: outputId,
  enabled,
  programStart: null,
  programEnd: null,
  activationSequences: events,
});

const SHOW: TimelineShow = {
  id: 1,
  name: 'Door',
  duration: '10000',
  outputs: [
    output('output-1', true, [{ id: 'old', start: 4, duration: 1 }]),
    output('output-2', false, [{ id: 'kept', start: 2, duration: 1 }]),
    output('output3'),
    output('output-10'),
  ],
} as TimelineShow;

function setUp(initial: TimelineShow = SHOW) {
  let show: TimelineShow | null = initial;
  const calls: string[] = [];
  const host: RecorderHost = {
    show: () => show,
    update: (change) => {
      if (show) show = change(show);
    },
    canStart: () => show !== null,
    switchOutput: (id, on) => calls.push(`${id} ${on ? 'on' : 'off'}`),
    began: () => calls.push('began'),
    endCapture: () => calls.push('end capture'),
    stopShow: () => calls.push('stop show'),
    phaseChanged: (phase) => calls.push(`phase ${phase}`),
  };
  const recorder = new ShowRecorder(host);
  const events = (id: string) => (show?.outputs?.find((o) => o.outputId === id)?.activationSequences ?? []).map(({ start, duration }) => [start, duration]);
  return { recorder, calls, events, show: () => show };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
});

afterEach(() => {
  vi.useRealTimers();
});

describe('arming', () => {
  it('ignores modifier keys and repeats, and starts on any other key without recording it', () => {
    const { recorder, calls, events } = setUp();
    recorder.toggle();
    expect(recorder.phase).toBe('armed');
    expect(recorder.keyDown('Shift', false)).toBe(false);
    expect(recorder.keyDown('Tab', false)).toBe(false);
    expect(recorder.keyDown('x', true)).toBe(false);
    expect(recorder.phase).toBe('armed');
    expect(recorder.keyDown('a', false)).toBe(true);
    expect(recorder.phase).toBe('recording');
    expect(calls).toEqual(['phase armed', 'phase recording', 'began']);
    // Enabled outputs start empty; a disabled one keeps its events.
    expect(events('output-1')).toEqual([]);
    expect(events('output-2')).toEqual([[2, 1]]);
    expect(recorder.keyUp('a')).toBe(false);
  });

  it('disarms on Escape and on a second Record', () => {
    const { recorder } = setUp();
    recorder.toggle();
    expect(recorder.keyDown('Escape', false)).toBe(true);
    expect(recorder.phase).toBe('idle');
    recorder.toggle();
    recorder.toggle();
    expect(recorder.phase).toBe('idle');
  });
});

describe('recording', () => {
  function recording(show?: TimelineShow) {
    const kit = setUp(show);
    kit.recorder.toggle();
    kit.recorder.keyDown(' ', false);
    kit.calls.length = 0;
    return kit;
  }

  it('records a press from key down to key up, at least 0.05 s, and one event through auto-repeat', () => {
    const { recorder, calls, events } = recording();
    vi.advanceTimersByTime(1000);
    expect(recorder.keyDown('3', false)).toBe(true);
    vi.advanceTimersByTime(20);
    expect(recorder.keyUp('3')).toBe(true);
    expect(events('output3')).toEqual([[1, 0.05]]);

    vi.advanceTimersByTime(980);
    recorder.keyDown('1', false);
    for (let i = 0; i < 5; i += 1) {
      vi.advanceTimersByTime(100);
      expect(recorder.keyDown('1', true)).toBe(false);
    }
    vi.advanceTimersByTime(250);
    recorder.keyUp('1');
    expect(events('output-1')).toEqual([[2, 0.75]]);
    expect(calls).toEqual(['output3 on', 'output3 off', 'output-1 on', 'output-1 off']);
  });

  it('closes a held key by its physical key when a modifier changes its text mid-hold', () => {
    const { recorder, calls, events } = recording();
    expect(recorder.keyDown('3', false, 'Digit3')).toBe(true);
    vi.advanceTimersByTime(300);
    recorder.keyDown('Shift', false, 'ShiftLeft');
    expect(recorder.keyDown('#', true, 'Digit3')).toBe(false);
    vi.advanceTimersByTime(200);
    expect(recorder.keyUp('Digit3')).toBe(true);
    expect(events('output3')).toEqual([[0, 0.5]]);
    expect(calls).toEqual(['output3 on', 'output3 off']);
  });

  it('maps 0 to output 10 and records nothing for a disabled or missing output', () => {
    const { recorder, calls, events } = recording();
    expect(recorder.keyDown('0', false)).toBe(true);
    vi.advanceTimersByTime(500);
    recorder.keyUp('0');
    expect(events('output-10')).toEqual([[0, 0.5]]);
    expect(recorder.keyDown('2', false)).toBe(false);
    expect(recorder.keyDown('7', false)).toBe(false);
    expect(recorder.keyDown('q', false)).toBe(false);
    expect(calls).toEqual(['output-10 on', 'output-10 off']);
  });

  it('stops by itself 10.25 s after the first key of a 10 s show, closing held keys', () => {
    const { recorder, calls, events } = recording();
    vi.advanceTimersByTime(9000);
    recorder.keyDown('3', false);
    vi.advanceTimersByTime(1249);
    expect(recorder.phase).toBe('recording');
    vi.advanceTimersByTime(1);
    expect(recorder.phase).toBe('idle');
    expect(calls).toEqual(['output3 on', 'end capture', 'output3 off', 'stop show', 'phase idle']);
    // Held to the stop: the show grows to hold the event.
    expect(events('output3')).toEqual([[9, 1.25]]);
  });

  it('closes held keys at the moment the window loses the keyboard', () => {
    const { recorder, calls, events } = recording();
    recorder.keyDown('3', false);
    vi.advanceTimersByTime(400);
    recorder.releaseAll();
    vi.advanceTimersByTime(400);
    expect(recorder.keyUp('3')).toBe(false);
    expect(events('output3')).toEqual([[0, 0.4]]);
    expect(calls).toEqual(['output3 on', 'output3 off']);
    expect(recorder.phase).toBe('recording');
  });

  it('ends as on Stop when the screen closes or another device opens, and never stops later', () => {
    const { recorder, calls } = recording();
    recorder.keyDown('3', false);
    recorder.dispose();
    vi.advanceTimersByTime(20_000);
    expect(calls).toEqual(['output3 on', 'end capture', 'output3 off', 'stop show', 'phase idle']);
  });

  it('stops on Record', () => {
    const { recorder, calls } = recording();
    recorder.toggle();
    expect(recorder.phase).toBe('idle');
    expect(calls).toEqual(['end capture', 'stop show', 'phase idle']);
  });
});

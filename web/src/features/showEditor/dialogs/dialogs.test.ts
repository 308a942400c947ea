import { describe, expect, it } from 'vitest';
import { readAmperageReading } from '../../../faults/amperage';
import type { OutputFault } from '../../../faults';
import { alertButtonState, deviceWideHint } from './alerts';
import { nameTaken, promptName, promptNameProblem } from './libraryNames';
import {
  bleThresholdWrite,
  NO_THRESHOLDS,
  parseThreshold,
  pwmStep,
  readingFor,
  THRESHOLD_RANGE_ERROR,
  thresholdsToWrite,
  thresholdText,
  typedPwm,
  wifiThresholdRead,
  writeThresholdsOverBle,
} from './outputOptions';

describe('output thresholds', () => {
  it('shows 1.40 beyond the list and writes the list padded with 1.4 up to the output', () => {
    expect(thresholdText([2, 3], 2)).toBe('1.40');
    expect(thresholdText([2, 3], 1)).toBe('3.00');
    expect(thresholdsToWrite([2, 3], 2, 2.5)).toEqual([2, 3, 2.5]);
    expect(thresholdsToWrite([2], 2, 2.5)).toEqual([2, 1.4, 2.5]);
    expect(thresholdsToWrite([], 0, 0)).toEqual([0]);
  });

  it.each([
    ['10.01', false],
    ['-1', false],
    ['', false],
    ['  ', false],
    ['abc', false],
    ['0', true],
    ['10', true],
    ['2.5', true],
  ])('takes %j as a threshold: %s', (text, ok) => {
    const parsed = parseThreshold(text);
    if (ok) expect(parsed).toEqual({ value: Number(text) });
    else expect(parsed).toEqual({ error: THRESHOLD_RANGE_ERROR });
  });

  it('reads the file over WiFi: empty or missing is an empty list, other failures block Apply', () => {
    expect(wifiThresholdRead({ text: '' })).toEqual({ thresholds: [] });
    expect(wifiThresholdRead({ failure: 'read_file rejected: not_found' })).toEqual({ thresholds: [] });
    expect(wifiThresholdRead({ text: '{"outputs":[{"id":"1","amp_threshold":2},"x",{"id":"3"}]}' })).toEqual({
      thresholds: [2, 1.4, 1.4],
    });
    // A network failure must never let 1.4 be written over the real thresholds.
    expect(wifiThresholdRead({ failure: 'lan_send_command failed: connection refused' })).toEqual({
      error: 'lan_send_command failed: connection refused',
    });
    expect(wifiThresholdRead({ failure: 'read_file rejected: busy' })).toEqual({ error: 'read_file rejected: busy' });
    expect(wifiThresholdRead({ text: '[1,2]' })).toEqual({ error: NO_THRESHOLDS });
  });
});

describe('thresholds over Bluetooth', () => {
  const list = (n: number, amp: number) => Array.from({ length: n }, () => amp);
  const body = (thresholds: number[]) =>
    `{"outputs":[${thresholds.map((amp, i) => `{"id":"${i + 1}","amp_threshold":${amp}}`).join(',')}]}`;

  it.each([
    // Six outputs fit one sealed frame; seven fit only with whole amperes; the old protocol has no such limit.
    [list(6, 1.4), true, false],
    [list(6, 4), true, false],
    [list(7, 4), true, false],
    [list(7, 1.4), true, true],
    [list(8, 2.5), true, true],
    [list(8, 2.5), false, false],
  ])('writes %j (secure %s) as the settings file: %s', (thresholds, secure, afterRestart) => {
    const write = bleThresholdWrite(thresholds, secure);
    expect(write.afterRestart).toBe(afterRestart);
    // The same JSON either way, keys in the same order.
    expect(write.commandText).toBe(afterRestart ? `SAVE_FILE:/output_settings.json:${body(thresholds)}` : `SET_OUTPUT_SETTINGS:${body(thresholds)}`);
  });

  it('meets a refusal to seal with the file write and passes any other failure on', async () => {
    const sent: string[] = [];
    const refuseSeal = async (text: string) => {
      sent.push(text);
      if (text.startsWith('SET_OUTPUT_SETTINGS:')) throw 'could not seal SET_OUTPUT_SETTINGS: frame is 230 B, over the 224 B sealed limit';
    };
    await expect(writeThresholdsOverBle(list(4, 1.4), false, refuseSeal)).resolves.toEqual({ afterRestart: true });
    expect(sent.map((t) => t.split(':')[0])).toEqual(['SET_OUTPUT_SETTINGS', 'SAVE_FILE']);

    const busy = async (text: string) => {
      sent.push(text);
      throw 'v1 SET_OUTPUT_SETTINGS timed out waiting for device response';
    };
    sent.length = 0;
    await expect(writeThresholdsOverBle(list(4, 1.4), true, busy)).rejects.toBe('v1 SET_OUTPUT_SETTINGS timed out waiting for device response');
    expect(sent).toHaveLength(1);
    // A file write that fails is the failure shown, not sent twice.
    sent.length = 0;
    await expect(writeThresholdsOverBle(list(8, 1.4), true, busy)).rejects.toBeDefined();
    expect(sent.map((t) => t.split(':')[0])).toEqual(['SAVE_FILE']);
  });
});

describe('the live test reading', () => {
  it.each(['output2', 'output-2', '2'])('finds an outputs-list reading for output id %s', (id) => {
    const reading = readAmperageReading('{"outputs":[{"id":2,"amps":0.53}]}')!;
    expect(readingFor(reading, id)).toBe(0.53);
    expect(readingFor(reading, 'output1')).toBeNull();
  });

  it('reads a flat object without its count, and relays as a list', () => {
    expect(readingFor(readAmperageReading({ count: 4, output1: 0.2 })!, 'output-1')).toBe(0.2);
    expect(readingFor(readAmperageReading({ count: 4, output1: 0.2 })!, 'count')).toBeNull();
    expect(readingFor(readAmperageReading({ relays: [{ id: 3, amps: 1.1 }, { id: 'x', amps: 9 }] })!, 'output3')).toBe(1.1);
    expect(readAmperageReading('not json')).toBeUndefined();
  });
});

describe('the PWM field', () => {
  it('keeps the arrows within 0…100 but takes any typed value of at least 0', () => {
    expect(pwmStep(99, 1)).toBe(100);
    expect(pwmStep(100, 1)).toBe(100);
    expect(pwmStep(0, -1)).toBe(0);
    expect(typedPwm('250')).toBe(250);
    expect(typedPwm('-3')).toBeNull();
    expect(typedPwm('')).toBeNull();
  });
});

describe('the library save prompt', () => {
  it.each([
    ['  show.JSON ', 'show', null],
    ['', '', 'Enter a name.'],
    ['a/b', 'a/b', "Names cannot contain '/'."],
    ['abcdefghijklmnopqr', 'abcdefghijklmnopqr', '23 characters; the device allows 22.'],
    ['abcdefghijklmnopq.json', 'abcdefghijklmnopq', null],
  ])('%j is taken as %j with problem %j', (typed, name, problem) => {
    expect(promptName(typed)).toBe(name);
    expect(promptNameProblem(promptName(typed))).toBe(problem);
  });

  it('finds a library file of the same name', () => {
    expect(nameTaken(['door.json', 'show.json'], 'show')).toBe(true);
    expect(nameTaken(['door.json'], 'show')).toBe(false);
    expect(nameTaken(null, 'show')).toBe(false);
  });
});

const fault = (fields: Partial<OutputFault>): OutputFault => ({
  outputId: 'output1',
  code: 'OUTPUT_OVERCURRENT',
  severity: 'error',
  measured: 2,
  threshold: 1.4,
  at: 100,
  count: 1,
  active: false,
  ...fields,
});

describe('the alert button', () => {
  it('shows a single cleared trip with the singular tooltip and no badge', () => {
    expect(alertButtonState([fault({})])).toMatchObject({
      tooltip: '1 trip this session — click for detail',
      badge: null,
      live: false,
    });
  });

  it('is live and counts trips when a fault is active; nothing without faults', () => {
    const state = alertButtonState([fault({ active: true, count: 2 }), fault({ code: 'OUTPUT_OPEN_CIRCUIT', severity: 'warn', count: 1 })]);
    expect(state).toMatchObject({ tooltip: 'Output fault — click for detail', badge: 3, tone: 'high', live: true });
    expect(alertButtonState([fault({ count: 0 })])).toBeNull();
  });

  it('names the other faulted outputs in the device-wide hint', () => {
    const hint = deviceWideHint([fault({}), fault({ outputId: 'output3' }), fault({ outputId: 'output3', code: 'x' })], 'output-1');
    expect(hint).toBe(
      'Both actions apply to the whole device, including Output 3. Dismiss clears the alert and keeps the counts; Reset counters clears the counts too.',
    );
  });
});

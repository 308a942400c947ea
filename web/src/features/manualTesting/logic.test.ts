import { describe, expect, it, vi } from 'vitest';
import { deferred } from '../../testing/fakeBridge';
import { readAmperageReading, amperageText } from '../../faults/amperage';
import { dmxColor, dmxDim, dmxStrobe, DMX_EFFECTS_OFF, DMX_STROBE_OFF, LatestOnlySender, strobeHz, strobeSeconds } from './dmx';
import { OutputHolds } from './holds';
import { fieldNumber, ledCommandText, ledLastPixel, ledCeiling, ledStateText, parseHexColor, readLedState } from './led';
import { ampMode, keyOutputIndex, manualOutputs, presetValues, pwmFrequency, shownSubTab, subTabAvailability, EQ_PRESETS } from './manualLogic';

describe('outputs of a controller', () => {
  it('lists switched outputs with an id, numbered by the id without its "output" word', () => {
    const controller = {
      peripherals: {
        outputs: [{ id: 'output-3' }, { id: '3' }, { id: 'Output3' }, { id: 'm', type: 'motor' }, { type: 'switching' }, { id: 'output' }],
      },
    };
    expect(manualOutputs(controller)).toEqual([
      { id: 'output-3', number: '3', label: 'Output 3' },
      { id: '3', number: '3', label: 'Output 3' },
      { id: 'Output3', number: '3', label: 'Output 3' },
      { id: 'output', number: 'output', label: 'Output output' },
    ]);
  });

  it.each([
    ['1', 0],
    ['9', 8],
    ['0', 9],
    ['a', null],
    ['F1', null],
    [' ', null],
  ])('key %j holds list position %j', (key, index) => {
    expect(keyOutputIndex(key)).toBe(index);
  });

  it.each([
    ['0', 0],
    ['', 0],
    ['abc', 0],
    ['-40', 0],
    ['250', 250],
  ])('PWM field %j gives %j Hz', (text, hz) => {
    expect(pwmFrequency(text)).toBe(hz);
  });
});

describe('amperage replies', () => {
  it('keys an outputs list under each form of its id and skips elements without a numeric id', () => {
    const reading = readAmperageReading('{"outputs":[{"id":1,"amps":0.5},{"id":"2","amps":1},{"id":3}]}')!;
    expect(reading).toEqual({ '1': 0.5, output1: 0.5, 'output-1': 0.5, '3': null, output3: null, 'output-3': null });
    expect(['1', 'output1', 'output-1'].map((id) => amperageText(reading, id))).toEqual(['0.50 A', '0.50 A', '0.50 A']);
    expect(amperageText(reading, '3')).toBe('—');
    expect(readAmperageReading({ relays: [{ id: 2, amps: 2 }] })).toMatchObject({ 'output-2': 2 });
  });

  it('reads a flat object member by member, leaving out count', () => {
    expect(readAmperageReading({ '1': 0.25, output2: 'x', count: 2 })).toEqual({ '1': 0.25, output2: null });
    expect(readAmperageReading({})).toEqual({});
    // A flat reply is also a status report: its report members are no outputs.
    expect(readAmperageReading({ fault_seq: 0, boot: 1, up: 5, faults: [], show: {}, '2': 0.1 })).toEqual({ '2': 0.1 });
  });

  it.each([['[1,2]'], ['oops'], [42], [null]])('gives no reading for %j', (reply) => {
    expect(readAmperageReading(reply)).toBeUndefined();
  });
});

describe('amplifier and equaliser', () => {
  it.each([
    [false, 'LEFT', 'BTL'],
    [false, 'RIGHT', 'BTL'],
    [true, 'LEFT', 'PBTL_LEFT'],
    [true, 'RIGHT', 'PBTL_RIGHT'],
  ] as const)('boost %j on channel %s is %s', (boost, channel, mode) => {
    expect(ampMode(boost, channel)).toBe(mode);
  });

  it('labels the presets with signed values', () => {
    expect(EQ_PRESETS.map((p) => `${p.name} ${presetValues(p)}`)).toEqual([
      'Flat B:+0 T:+0',
      'Bass Boost B:+8 T:-2',
      'Treble Boost B:-2 T:+8',
      'V-Shape B:+6 T:+6',
    ]);
  });
});

describe('sub-tabs', () => {
  it('offers LED, DMX and motor by the controller and build information', () => {
    expect(subTabAvailability({ peripherals: { outputs: [], led: {}, dmx: 0 } }, undefined)).toEqual({ led: true, dmx: false, motor: false });
    expect(subTabAvailability(null, { caps: { motor: 1 } }).motor).toBe(true);
    expect(subTabAvailability(null, { nvs_hw_variant: 'zelvo-torvi-b' }).motor).toBe(true);
    expect(subTabAvailability({ peripherals: { outputs: [] }, modules: { motor: 'true' } }, null).motor).toBe(true);
    expect(subTabAvailability({ peripherals: { outputs: [] }, modules: { motor: 'yes' } }, null).motor).toBe(false);
  });

  it('falls back to the outputs from a sub-tab the device lacks, and from the mesh', () => {
    const none = { led: false, dmx: false, motor: false };
    expect(shownSubTab('led', none)).toBe('outputs');
    expect(shownSubTab('led', { ...none, led: true })).toBe('led');
    expect(shownSubTab('audio', none)).toBe('audio');
    expect(shownSubTab('mesh', { led: true, dmx: true, motor: true })).toBe('outputs');
  });
});

describe('LED state', () => {
  it('reads a reply with defaults for what it lacks', () => {
    const state = readLedState('{"state":1,"pattern":4,"speed":1.5,"count":60,"max":0}')!;
    expect(state).toEqual({ state: 1, pattern: 4, speed: 1.5, count: 60, max: 300, source: null, solidColor: null });
    expect(ledStateText(state, false)).toBe('On');
    expect(ledCeiling(state)).toBe(300);
    expect(ledLastPixel(state)).toBe(59);
    expect(readLedState({})).toEqual({ state: 0, pattern: 0, speed: 1, count: 0, max: 300, source: null, solidColor: null });
    expect(readLedState('[]')).toBeUndefined();
  });

  it('takes a solid colour only with a solid source and three elements', () => {
    expect(readLedState({ source: 'solid', color: [255, 0, 0] })!.solidColor).toEqual([255, 0, 0]);
    expect(readLedState({ source: 'solid', color: [255, 0] })!.solidColor).toBeNull();
    expect(readLedState({ source: 'builtin', color: [1, 2, 3] })!.solidColor).toBeNull();
    expect(readLedState({ source: 'rainbow' })!.source).toBeNull();
  });

  it.each([
    [null, true, 'Loading…'],
    [null, false, '—'],
    [0, false, 'Off'],
    [2, false, 'Random'],
    [7, false, 'Random'],
  ])('state %j (loading %j) reads %s', (value, loading, text) => {
    expect(ledStateText(value === null ? null : { ...readLedState({})!, state: value }, loading)).toBe(text);
  });

  it('writes command texts and reads colours and fields', () => {
    expect(ledCommandText('GET_LED_STATE')).toBe('GET_LED_STATE');
    expect(ledCommandText('LED_SET_PIXEL', { index: 2, r: 1, g: 2, b: 3 })).toBe('LED_SET_PIXEL:{"index":2,"r":1,"g":2,"b":3}');
    expect(parseHexColor('#FF8000')).toEqual([255, 128, 0]);
    expect(parseHexColor('#ff80')).toBeUndefined();
    expect(parseHexColor('ff8000')).toBeUndefined();
    expect(fieldNumber('400', 1, 300, 1)).toBe(300);
    expect(fieldNumber('abc', 1, 300, 1)).toBe(1);
    expect(fieldNumber('', 0, 143, 0)).toBe(0);
    expect(fieldNumber('-5', 0, 143, 0)).toBe(0);
  });
});

describe('DMX texts', () => {
  const color = { r: 10, g: 20, b: 30, w: 40 };

  it.each([
    [dmxDim(128), 'DMX_DIM:1:128', 'DMX dimmer set to 128'],
    [dmxColor(color), 'DMX_COLOR:1:10:20:30:40', 'DMX color set to R10 G20 B30 W40'],
    // A continuous strobe runs until its off; a timed one ends by itself.
    [dmxStrobe({ seconds: 0, hz: 33, useColor: false, color }), 'DMX_STROBE:1:0:33:255:255:255:255', 'DMX white strobe continuous @ 33Hz'],
    [dmxStrobe({ seconds: 5, hz: 12, useColor: true, color }), 'DMX_STROBE:1:5:12:10:20:30:40', 'DMX color strobe 5s @ 12Hz', 5000],
    [DMX_STROBE_OFF, 'DMX_STROBE:OFF', 'DMX strobe stopped'],
    [DMX_EFFECTS_OFF, 'DMX_FX_OFF', 'DMX effects stopped'],
  ])('%#: %s', (request, text, success, runsMs?: number) => {
    expect(request).toEqual(runsMs === undefined ? { text, success } : { text, success, runsMs });
  });

  it.each([
    ['', 0, 1],
    ['45', 30, 45],
    ['-3', 0, 1],
    ['99', 30, 50],
    ['x', 0, 1],
  ])('typed %j gives %j s and %j Hz', (text, seconds, hz) => {
    expect(strobeSeconds(text)).toBe(seconds);
    expect(strobeHz(text)).toBe(hz);
  });
});

describe('LatestOnlySender', () => {
  it('keeps one send in flight and sends only the newest waiting request after it', async () => {
    const sends: Array<{ value: number; done: ReturnType<typeof deferred<void>> }> = [];
    const sender = new LatestOnlySender<number>((value) => {
      const done = deferred<void>();
      sends.push({ value, done });
      return done.promise;
    });
    sender.request(1);
    sender.request(2);
    sender.request(3);
    sender.request(4);
    expect(sends.map((s) => s.value)).toEqual([1]);
    sends[0]!.done.reject(new Error('link lost'));
    await vi.waitFor(() => expect(sends.map((s) => s.value)).toEqual([1, 4]));
    sends[1]!.done.resolve();
    await Promise.resolve();
    await Promise.resolve();
    expect(sends).toHaveLength(2);
    sender.request(5);
    expect(sends.map((s) => s.value)).toEqual([1, 4, 5]);
  });
});

describe('LatestOnlySender with offs', () => {
  it('never lets a later value replace a waiting off, and keeps the order of calls', async () => {
    const sends: Array<{ value: string; done: ReturnType<typeof deferred<void>> }> = [];
    const sender = new LatestOnlySender<string>(
      (value) => {
        const done = deferred<void>();
        sends.push({ value, done });
        return done.promise;
      },
      (value) => value.endsWith('OFF'),
    );
    for (const value of ['hz 20', 'hz 30', 'STROBE OFF', 'dim 1', 'dim 2', 'FX OFF', 'FX OFF', 'dim 3']) sender.request(value);
    for (let i = 0; i < 6; i += 1) {
      sends[i]!.done.resolve();
      await vi.waitFor(() => expect(sends.length).toBeGreaterThan(i + 1));
    }
    expect(sends.map((s) => s.value)).toEqual(['hz 20', 'hz 30', 'STROBE OFF', 'dim 2', 'FX OFF', 'FX OFF', 'dim 3']);
  });
});

describe('OutputHolds', () => {
  it('holds per source, ignores a repeated press and releases everything at once', async () => {
    const sent: string[] = [];
    const holds = new OutputHolds(async (id, on) => {
      sent.push(`${id}:${on ? 'on' : 'off'}`);
    });
    expect(holds.press('key:1', 'o1')).toBe(true);
    expect(holds.press('key:1', 'o1')).toBe(false);
    holds.press('pointer:o2', 'o2');
    expect(holds.release('key:9')).toBe(false);
    holds.releaseAll();
    holds.releaseAll();
    expect(sent).toEqual(['o1:on', 'o2:on', 'o1:off', 'o2:off']);
  });
});

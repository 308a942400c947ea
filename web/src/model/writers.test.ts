// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { fixture, output, seq, show } from '../testing/showFixtures';
import {
  blankShowResponse,
  initialTriggerFile,
  mergeDmxWhite,
  normalizeForDevice,
  normalizeShowResponse,
  overlaps,
  parseControllerJson,
  parseShowJson,
  parseTriggerFile,
  toShowJson,
  toTriggerFile,
  uniteOverlaps,
  type ActivationSequence,
  type ShowResponse,
  type TriggerEntry,
} from './index';

const only = (response: ShowResponse) => response.shows[0]!;
const entryOf = (response: ShowResponse, timeZone = 'UTC') => toTriggerFile(response, timeZone).triggers[0] as TriggerEntry;

describe('normalizeShowResponse', () => {
  it('returns the same document when it is already normal, and shares what did not change', () => {
    const normal: ShowResponse = { shows: [show(), show({ id: 2 })] };
    expect(normalizeShowResponse(normal)).toBe(normal);
    const edited: ShowResponse = { ...normal, shows: [normal.shows[0]!, show({ id: 2, duration: 6000 })] };
    const out = normalizeShowResponse(edited);
    expect(out).not.toBe(edited);
    expect(out.shows[0]).toBe(normal.shows[0]);
    expect(out.shows[1]!.sounds).toBe(edited.shows[1]!.sounds);
  });

  it.each([
    ['local', 'internal'],
    [undefined, 'internal'],
    ['intflash', 'external'],
    ['external', 'external'],
    ['sd', 'internal'],
  ])('writes the sound source %s as %s', (source, written) => {
    const s = show({ sounds: { ambient: { volume: 1, source, gain: 2 }, trigger: { volume: 1, source } } });
    const sounds = only(normalizeShowResponse({ shows: [s] })).sounds!;
    expect(sounds.ambient!.source).toBe(written);
    expect(sounds.trigger!.source).toBe(written);
  });

  it('gives an ambient record without gain the gain 1, and leaves a trigger record and missing records alone', () => {
    const s = show({ sounds: { ambient: { volume: 1, source: 'internal', gain: null }, trigger: { volume: 1, source: 'internal' }, note: 'kept' } });
    const sounds = only(normalizeShowResponse({ shows: [s] })).sounds!;
    expect(sounds.ambient!.gain).toBe(1);
    expect('gain' in sounds.trigger!).toBe(false);
    expect(sounds.note).toBe('kept');
    const bare = only(normalizeShowResponse({ shows: [show({ sounds: { ambient: { source: 'internal', gain: 0 } } })] })).sounds!;
    expect(bare).toEqual({ ambient: { source: 'internal', gain: 0 } });
  });
});

describe('the show length written with a file', () => {
  it.each([
    ['a duration that covers the events', '6000', [seq('a', 0, 1)], '6000'],
    ['an event past the duration', '6000', [seq('a', 6, 1.25)], '7250'],
    ['no duration and no events', null, [], '10000'],
    ['no duration and a late event', null, [seq('a', 11, 1.5)], '12500'],
    ['a tiny duration', '100', [], '500'],
    ['a number as read', 6000, [], '6000'],
  ])('%s', (_what, duration, events, written) => {
    const entry = entryOf({ shows: [show({ duration, outputs: [output(1, events as ActivationSequence[])] })] });
    expect(entry.duration).toBe(written);
    expect(entry.showDuration).toBe(written);
  });

  it('counts every lane but the motor track', () => {
    const s = show({
      duration: null,
      outputs: [],
      sounds: { ambient: { sequences: [seq('a', 0, 11)] }, trigger: { activationSequences: [seq('t', 0, 12)] } },
      dmx: [fixture(1, { strobeSequences: [seq('d', 0, 13)] })],
      motor: [{ start: 0, interval_ms: 100, speeds: new Array(200).fill(50) }],
    });
    expect(entryOf({ shows: [s] }).duration).toBe('13000');
  });
});

describe('toTriggerFile', () => {
  it('writes exactly the listed keys in order, and leaves out empty fixtures and motor lists', () => {
    const s = show({ unknownKey: 1, dmx: [], motor: [], postDelay: 1500, motorReset: { enabled: false, direction: 'B', park: true } });
    const file = toTriggerFile({ shows: [s], policy: { cooldown_ms: 20 }, topLevel: 'not written' });
    expect(Object.keys(file)).toEqual(['enabled', 'retrigger_mode', 'cooldown_ms', 'triggers']);
    expect(file.cooldown_ms).toBe(20);
    const entry = file.triggers[0]!;
    expect(Object.keys(entry)).toEqual([
      'id', 'name', 'isEnabled', 'triggerType', 'duration', 'showDuration', 'preDelay', 'postDelay',
      'interruptible', 'interruptInputs', 'postDelayEnabled', 'motorReset', 'outputs', 'sounds',
    ]);
    expect(entry).toMatchObject({ preDelay: '0', postDelay: '1500', interruptible: false, interruptInputs: [], postDelayEnabled: false });
    expect(entry.motorReset).toEqual({ enabled: false, direction: 'B', park: false });
    expect(entry.sounds).toEqual({ trigger: s.sounds!.trigger });
  });

  it('writes fixtures, motor tracks and the default trigger sound when present or missing', () => {
    const s = show({ sounds: { ambient: { volume: 3 } }, dmx: [fixture(1, { hasWhite: true })], motor: [{ start: 0, interval_ms: 100, speeds: [1] }] });
    const entry = entryOf({ shows: [s] });
    expect(Object.keys(entry).slice(-3)).toEqual(['sounds', 'dmx', 'motor']);
    expect(entry.sounds).toEqual({ trigger: { sequences: [], volume: 50, source: 'internal' } });
  });

  it('writes one entry per show', () => {
    const file = toTriggerFile({ shows: [show({ id: 1 }), show({ id: 2 })] });
    expect(file.triggers.map((t) => t.id)).toEqual([1, 2]);
  });

  it('writes a scheduled show without a time as "time" with no schedule keys', () => {
    for (const scheduleTime of [null, '2025-01-15', '']) {
      const entry = entryOf({ shows: [show({ triggerType: 'scheduled', scheduleTime })] });
      expect(entry.triggerType).toBe('time');
      expect(Object.keys(entry).filter((k) => k.startsWith('schedule'))).toEqual([]);
    }
  });

  it('writes a schedule as UTC after showDuration', () => {
    const entry = entryOf({ shows: [show({ triggerType: 'scheduled', scheduleTime: '2025-01-15T13:30' })] }, 'America/New_York');
    expect(Object.keys(entry).slice(4, 11)).toEqual([
      'duration', 'showDuration', 'scheduleTime', 'scheduleYear', 'scheduleMonth', 'scheduleDay', 'preDelay',
    ]);
    expect(entry).toMatchObject({ scheduleTime: '18:30:00', scheduleYear: 2025, scheduleMonth: 1, scheduleDay: 15 });
  });
});

describe('DMX white merge', () => {
  const white = seq('w1', 2, 0.5);
  const ids = () => {
    let n = 0;
    return () => `new-${++n}`;
  };

  it('moves the white events of a fixture without white onto red, green and blue with fresh ids', () => {
    const s = show({ dmx: [fixture(1, { whiteSequences: [white] }), fixture(2, { hasWhite: true, whiteSequences: [white] })] });
    const merged = mergeDmxWhite(s, ids());
    const [plain, withWhite] = merged.dmx!;
    expect(plain!.whiteSequences).toEqual([]);
    expect(plain!.redSequences).toEqual([seq('new-1', 2, 0.5)]);
    expect(plain!.greenSequences).toEqual([seq('new-2', 2, 0.5)]);
    expect(plain!.blueSequences).toEqual([seq('new-3', 2, 0.5)]);
    expect(withWhite).toBe(s.dmx![1]);
  });

  it('returns the same show when no fixture has white to merge', () => {
    const s = show({ dmx: [fixture(1), fixture(2, { hasWhite: true, whiteSequences: [white] })] });
    expect(mergeDmxWhite(s)).toBe(s);
    const none = show();
    expect(mergeDmxWhite(none)).toBe(none);
  });

  it('unites copied spans with the events on each lane, so no lane overlaps', () => {
    const s = show({
      dmx: [
        fixture(1, {
          redSequences: [seq('r1', 1, 1.5), seq('r2', 4, 1), seq('r3', 6, 0.5)],
          greenSequences: [seq('g1', 2.25, 0.1)],
          blueSequences: [seq('b1', 5.5, 0.5)],
          whiteSequences: [seq('w1', 2, 1), seq('w2', 4.5, 1), seq('w3', 7, 0.5)],
        }),
      ],
    });
    const [merged] = mergeDmxWhite(s, ids()).dmx!;
    // red: r1 (1–2.5) takes w1 (2–3); r2 (4–5) takes w2 (4.5–5.5); r3 and w3 stay apart.
    expect(merged!.redSequences).toEqual([seq('r1', 1, 2), seq('r2', 4, 1.5), seq('r3', 6, 0.5), seq('new-3', 7, 0.5)]);
    // green: w1's copy is earlier than g1 and swallows it.
    expect(merged!.greenSequences).toEqual([seq('new-4', 2, 1), seq('new-5', 4.5, 1), seq('new-6', 7, 0.5)]);
    // blue: b1 (5.5–6) only touches w2's end, so both stay.
    expect(merged!.blueSequences).toEqual([seq('new-7', 2, 1), seq('new-8', 4.5, 1), seq('b1', 5.5, 0.5), seq('new-9', 7, 0.5)]);
    for (const lane of [merged!.redSequences!, merged!.greenSequences!, merged!.blueSequences!]) {
      lane.forEach((a, i) => lane.slice(i + 1).forEach((b) => expect(overlaps(a, b)).toBe(false)));
    }
  });

  it('unites a chain of overlaps into one span kept in the earliest record', () => {
    const united = uniteOverlaps([
      seq('a', 0, 1, { note: 'x' }),
      seq('b', 0.5, 2),
      seq('c', 2, 0.25),
      seq('d', 2.4, 1),
      seq('e', 3.4, 1),
    ]);
    expect(united).toEqual([seq('a', 0, 3.4, { note: 'x' }), seq('e', 3.4, 1)]);
  });

  it('happens before a trigger file is written, and what is written is what the editor keeps', () => {
    const response: ShowResponse = { shows: [show({ dmx: [fixture(1, { whiteSequences: [white] })] })] };
    const written = normalizeForDevice(response);
    const entry = entryOf(response);
    expect(entry.dmx![0]!.whiteSequences).toEqual([]);
    expect(entry.dmx![0]!.redSequences!.map((e) => [e.start, e.duration])).toEqual([[2, 0.5]]);
    expect(written.shows[0]!.dmx![0]!.whiteSequences).toEqual([]);
  });
});

describe('toShowJson', () => {
  it('writes every show normalised, without outputs and fixtures', () => {
    const response: ShowResponse = {
      shows: [show({ dmx: [fixture(1)], motor: [{ start: 0, interval_ms: 100, speeds: [] }], isEnabled: false }), show({ id: 2 })],
      policy: { enabled: true },
    };
    const content = toShowJson(response);
    expect(content.policy).toEqual({ enabled: true });
    for (const s of content.shows) {
      expect('outputs' in s || 'dmx' in s).toBe(false);
      expect(s.duration).toBe('10000');
    }
    expect(content.shows[0]).toMatchObject({ isEnabled: false, motor: [{ start: 0, interval_ms: 100, speeds: [] }] });
  });
});

describe('fresh files', () => {
  it('initialTriggerFile: one disabled output per controller output, motors included, no policy', () => {
    const controller = parseControllerJson(
      JSON.stringify({ peripherals: { outputs: [{ id: '1', type: 'switching' }, { id: '2', type: 'motor' }] } }),
    )!;
    expect(initialTriggerFile(controller, 'trigger2.json')).toEqual({
      triggers: [
        {
          id: 1,
          name: 'trigger2',
          isEnabled: true,
          triggerType: 'manual',
          duration: '10000',
          showDuration: '10000',
          preDelay: '0',
          postDelay: '0',
          outputs: [
            { outputId: '1', name: 'Output 1', enabled: false, programStart: null, programEnd: null, activationSequences: [] },
            { outputId: '2', name: 'Output 2', enabled: false, programStart: null, programEnd: null, activationSequences: [] },
          ],
          sounds: { trigger: { sequences: [], volume: 50, source: 'internal' } },
        },
      ],
    });
  });

  it('blankShowResponse: one unset manual show sized to the count', () => {
    const blank = blankShowResponse('trigger5.json', 2);
    expect(only(blank)).toMatchObject({ id: 0, name: 'trigger5', duration: null, triggerType: 'manual', scheduleTime: null });
    expect(only(blank).outputs!.map((o) => o.outputId)).toEqual(['output-1', 'output-2']);
    expect(only(blank).sounds).toEqual({ ambient: { sequences: [], volume: 50 }, trigger: { sequences: [], volume: 50 } });
  });
});

describe('parse → write → parse', () => {
  const controllerFile = JSON.stringify({
    enabled: true,
    retrigger_mode: 'none',
    cooldown_ms: 0,
    triggers: [
      {
        id: 1,
        name: 'Trigger1',
        isEnabled: true,
        triggerType: 'manual',
        duration: '16000',
        showDuration: '16000',
        scheduleTime: null,
        preDelay: '0',
        postDelay: '0',
        outputs: [output(1, [seq('a', 0.5, 2)]), output(2)],
        sounds: { trigger: { enabled: false, file: null, volume: 70 } },
      },
    ],
  });

  it('a trigger file settles after one write and is byte-identical from then on', () => {
    const once = JSON.stringify(toTriggerFile(parseTriggerFile(controllerFile, 'trigger1.json', 2)!));
    const twice = JSON.stringify(toTriggerFile(parseTriggerFile(once, 'trigger1.json', 2)!));
    expect(twice).toBe(once);
  });

  it('a normalised trigger file with a schedule, options, fixtures and a motor track is byte-identical', () => {
    const file = JSON.stringify({
      enabled: false,
      retrigger_mode: 'restart',
      cooldown_ms: 1500,
      triggers: [
        {
          id: 3,
          name: 'Gate',
          isEnabled: true,
          triggerType: 'time',
          duration: '7250',
          showDuration: '7250',
          scheduleTime: '18:30:00',
          scheduleYear: 2025,
          scheduleMonth: 1,
          scheduleDay: 15,
          preDelay: '0',
          postDelay: '1500',
          interruptible: true,
          interruptInputs: [0, 2],
          postDelayEnabled: true,
          motorReset: { enabled: true, direction: 'B', park: true },
          outputs: [output(1, [seq('a', 6, 1.25)])],
          sounds: { trigger: { enabled: true, file: '/x.mp3', volume: 70, source: 'external', activationSequences: [], sequences: [] } },
          dmx: [fixture(1, { hasWhite: true, whiteSequences: [seq('w', 1, 1)], strobeSequences: [seq('s', 2, 1, { speed: 9 })] })],
          motor: [{ start: 0, interval_ms: 100, speeds: [0, 50, -50] }],
        },
      ],
    });
    const written = JSON.stringify(toTriggerFile(parseTriggerFile(file, 'trigger1.json', 1, 'America/New_York')!, 'America/New_York'));
    expect(written).toBe(file);
  });

  it('a normalised show.json is byte-identical', () => {
    const file = JSON.stringify({
      shows: [
        {
          id: 0,
          name: 'Ambient',
          duration: '10000',
          isEnabled: true,
          triggerType: 'manual',
          scheduleTime: null,
          sounds: {
            ambient: { enabled: true, file: null, mode: 'loop', volume: 45, source: 'internal', gain: 1 },
            trigger: { enabled: false, file: null, volume: 70, source: 'internal', activationSequences: [], sequences: [] },
          },
        },
      ],
      note: 'kept',
    });
    expect(JSON.stringify(toShowJson(parseShowJson(file)!))).toBe(file);
  });
});

// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { fixture, output, seq, show } from '../testing/showFixtures';
import {
  ambientSoundOf,
  controllerOutputIds,
  findDeviceField,
  hasDmx,
  hasLed,
  hasOutputList,
  inputCount,
  loadingLabel,
  localShowFileName,
  normalizeSoundSource,
  normalizeTriggerSound,
  outputLabel,
  programLabel,
  renameOutput,
  resizeOutputs,
  setOutputEnabled,
  setOutputPwm,
  showDurationSeconds,
  showFileName,
  showRunMilliseconds,
  switchedOutputIds,
  syncShowDuration,
  triggerIndexFromInput,
  updateAmbientSound,
  updateTriggerSound,
  type ControllerConfig,
} from './index';

describe('show length', () => {
  it.each([
    ['no show', undefined, 10],
    ['unset, no events', show({ duration: null, outputs: [] }), 10],
    ['set and longer than the events', show({ duration: '16000', outputs: [output(1, [seq('a', 1, 1)])] }), 16],
    ['set and shorter than an event', show({ duration: '2000', outputs: [output(1, [seq('a', 1, 2.5)])] }), 3.5],
    ['unreadable duration', show({ duration: 'long', outputs: [output(1, [seq('a', 1, 2.5)])] }), 10],
    ['a fixture lane', show({ duration: '1000', dmx: [fixture(1, { blueSequences: [seq('b', 20, 1)] })] }), 21],
    ['a list missing from a fixture', show({ duration: '1000', dmx: [{ address: 1, name: 'x', hasWhite: false }] }), 1],
  ])('%s', (_what, subject, seconds) => {
    expect(showDurationSeconds(subject)).toBe(seconds);
  });

  it('syncShowDuration rewrites the text only when it changes', () => {
    const normal = show({ duration: '10000' });
    expect(syncShowDuration(normal)).toBe(normal);
    expect(syncShowDuration(show({ duration: 10000 })).duration).toBe('10000');
    expect(syncShowDuration(show({ duration: '900', outputs: [output(1, [seq('a', 0.3333, 0.5)])] })).duration).toBe('900');
  });

  it('run time adds a positive post delay', () => {
    expect(showRunMilliseconds(undefined)).toBe(0);
    expect(showRunMilliseconds(show({ duration: '6000', postDelay: 1500 }))).toBe(7500);
    expect(showRunMilliseconds(show({ duration: '6000', postDelay: -5 }))).toBe(6000);
  });
});

describe('outputs', () => {
  it('resizeOutputs cuts, pads or keeps the list', () => {
    const three = [output(1), output(2), output(3)];
    expect(resizeOutputs(three, 2)).toEqual([three[0], three[1]]);
    expect(resizeOutputs(three, 3)).toBe(three);
    expect(resizeOutputs('none', 2)).toEqual([
      { outputId: 'output-1', name: 'Output 1', enabled: true, programStart: null, programEnd: null, activationSequences: [] },
      { outputId: 'output-2', name: 'Output 2', enabled: true, programStart: null, programEnd: null, activationSequences: [] },
    ]);
    expect(resizeOutputs([output(7)], 2)[1]!.outputId).toBe('output-2');
  });

  it('edits return the same show when the output is missing or already set', () => {
    const s = show();
    expect(setOutputEnabled(s, 'output-1', true)).toBe(s);
    expect(setOutputEnabled(s, 'output-9', false)).toBe(s);
    expect(renameOutput(s, 'output-2', 'Output 2')).toBe(s);
    const renamed = renameOutput(s, 'output-2', 'Fog');
    expect(renamed.outputs!.map((o) => o.name)).toEqual(['Output 1', 'Fog']);
    expect(renamed.outputs![0]).toBe(s.outputs![0]);
    expect(setOutputEnabled(show({ outputs: [output(1, [], { outputId: 1 })] }), '1', false).outputs![0]!.enabled).toBe(false);
  });

  it('setOutputPwm always makes a new show', () => {
    const s = show({ outputs: [output(1, [], { pwmFreqHz: 500 })] });
    const next = setOutputPwm(s, 'output-1', 500);
    expect(next).not.toBe(s);
    expect(next.outputs![0]!.pwmFreqHz).toBe(500);
  });
});

describe('sounds', () => {
  it('normalizeTriggerSound sets both lists to one list, preferring activationSequences', () => {
    const a = [seq('a', 0, 1)];
    const b = [seq('b', 0, 1)];
    expect(normalizeTriggerSound({ activationSequences: a, sequences: b })).toMatchObject({ activationSequences: a, sequences: a });
    expect(normalizeTriggerSound({ sequences: b, activationSequences: 'x' })).toMatchObject({ activationSequences: b, sequences: b });
    expect(normalizeTriggerSound({ source: 'intflash' })).toEqual({ source: 'external', activationSequences: [], sequences: [] });
    const fresh = normalizeTriggerSound(undefined);
    expect(fresh).toEqual({ sequences: [], activationSequences: [], volume: 50, source: 'internal', file: null, enabled: false });
    expect(normalizeTriggerSound(null)).not.toBe(fresh);
  });

  it.each([
    ['external', 'external'],
    ['intflash', 'external'],
    ['internal', 'internal'],
    ['local', 'internal'],
    [undefined, 'internal'],
    ['EXTERNAL', 'internal'],
  ])('source %s reads as %s', (source, storage) => {
    expect(normalizeSoundSource(source)).toBe(storage);
  });

  it('updates return the same show when every field already has its value', () => {
    const s = show();
    expect(updateAmbientSound(s, { volume: 50 })).toBe(s);
    expect(updateTriggerSound(s, { volume: 50, source: 'internal' })).toBe(s);
    const louder = updateAmbientSound(s, { volume: 70, order: ['/a.mp3'] });
    expect(louder.sounds!.ambient).toEqual({ ...s.sounds!.ambient, volume: 70, order: ['/a.mp3'] });
    expect(louder.sounds!.trigger).toBe(s.sounds!.trigger);
    expect(updateAmbientSound(louder, { order: ['/a.mp3'] })).toBe(louder);
  });

  it('a show without sound settings takes the default record’s keys', () => {
    const bare = show({ sounds: undefined });
    expect(ambientSoundOf(bare)).toEqual(normalizeTriggerSound(undefined));
    expect(updateAmbientSound(bare, { volume: 10 }).sounds!.ambient).toEqual({ ...normalizeTriggerSound(undefined), volume: 10 });
    const events = [seq('t', 1, 1)];
    const trigger = updateTriggerSound(bare, { activationSequences: events }).sounds!.trigger!;
    expect(trigger.sequences).toBe(events);
  });
});

describe('names and labels', () => {
  it.each([
    ['showFileName', showFileName, ' /trigger1.json ', 'trigger1.json'],
    ['showFileName', showFileName, '', 'show.json'],
    ['showFileName', showFileName, '//', 'show.json'],
    ['localShowFileName', localShowFileName, 'Haunt.zelvoshow', 'Haunt.zvs'],
    ['localShowFileName', localShowFileName, 'trigger1.JSON', 'trigger1.zvs'],
    ['localShowFileName', localShowFileName, ' ', 'show.zvs'],
    ['programLabel', programLabel, '/show.json', 'Ambient'],
    ['programLabel', programLabel, 'SHOW', 'Ambient'],
    ['programLabel', programLabel, 'trigger-3.json', 'Trigger3'],
    ['programLabel', programLabel, 'Trigger12.json', 'Trigger12'],
    ['programLabel', programLabel, '/spooky.json', 'spooky'],
    ['programLabel', programLabel, '', ''],
    ['loadingLabel', loadingLabel, 'show.json', 'Getting Show Settings'],
    ['loadingLabel', loadingLabel, '/controller.json', 'Getting Controller Settings'],
    ['loadingLabel', loadingLabel, 'trigger.json', 'Getting Trigger Settings'],
    ['loadingLabel', loadingLabel, 'Trigger-2.json', 'Getting Trigger 2'],
    ['loadingLabel', loadingLabel, 'System.JSON', 'System.JSON'],
  ])('%s(%j)', (_name, fn, input, label) => {
    expect((fn as (name: string) => string)(input)).toBe(label);
  });

  it('outputLabel falls back to the position', () => {
    expect(outputLabel('  Fog ', 0)).toBe('Fog');
    expect(outputLabel('', 2)).toBe('Output 3');
    expect(outputLabel(undefined, 0)).toBe('Output 1');
  });

  it.each([
    [1, 0],
    ['3', 2],
    [0, undefined],
    [1.5, undefined],
    ['', undefined],
    [null, undefined],
    ['x', undefined],
  ])('trigger input %j is index %j', (input, index) => {
    expect(triggerIndexFromInput(input)).toBe(index);
  });
});

describe('controller descriptions', () => {
  const controller: ControllerConfig = {
    peripherals: {
      outputs: [{ id: '1', type: 'switching' }, { id: 2 }, { type: 'switching' }, { id: 'm1', type: 'motor' }],
      intputs: [{ id: 1 }],
      dmx: { channels: 512 },
      led: 0,
    },
  };

  it('lists outputs with ids and reads the ports', () => {
    expect(switchedOutputIds(controller)).toEqual([{ id: '1' }, { id: '2' }]);
    expect(controllerOutputIds(controller)).toEqual([{ id: '1' }, { id: '2' }, { id: 'm1' }]);
    expect(hasOutputList(controller.peripherals)).toBe(true);
    expect(hasOutputList({})).toBe(false);
    expect(inputCount(controller.peripherals)).toBe(1);
    expect(inputCount(undefined)).toBeUndefined();
    expect([hasDmx(controller), hasLed(controller), hasDmx(null)]).toEqual([true, false, false]);
  });
});

describe('findDeviceField', () => {
  const description = {
    model: 'brava',
    info: { Serial_Number: 'X1', firmware: '' },
    hw: { serial: 'deeper-but-later', firmware: '2.1' },
    serialNumber: '',
  };

  it.each([
    ['a nested key in any spelling', ['serial', 'serialNumber', 'serial_number'], 'X1'],
    ['the object order decides, not the order asked', ['serial_number', 'serial'], 'X1'],
    ['an empty value is skipped', ['firmware'], '2.1'],
    ['own keys come before nested ones', ['model', 'serial'], 'brava'],
    ['spaces and hyphens do not count', ['Serial-Number'], 'X1'],
    ['nothing found', ['timezone'], 'Unknown'],
  ])('%s', (_what, keys, value) => {
    expect(findDeviceField(description, ...keys)).toBe(value);
  });

  it('gives numbers as text, searches no lists, no records as values, and stops below depth 5', () => {
    expect(findDeviceField({ a: { serial: 42 } }, 'serial')).toBe('42');
    expect(findDeviceField({ list: [{ serial: 'x' }] }, 'serial')).toBe('Unknown');
    expect(findDeviceField({ serial: { value: 'v' } }, 'serial', 'value')).toBe('v');
    const nest = (depth: number): Record<string, unknown> => (depth === 0 ? { serial: 'deep' } : { n: nest(depth - 1) });
    expect(findDeviceField(nest(5), 'serial')).toBe('deep');
    expect(findDeviceField(nest(6), 'serial')).toBe('Unknown');
    expect(findDeviceField(null, 'serial')).toBe('Unknown');
  });
});

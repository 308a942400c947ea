// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  cloneShowResponse,
  documentText,
  hasUnsavedChanges,
  normalizeShowResponse,
  extraTriggerEntries,
  inputCount,
  parseBareTriggerJson,
  parseControllerJson,
  parseJsonObject,
  parseShowJson,
  parseShowOptions,
  parseTriggerFile,
  parseTriggerPolicy,
  switchedOutputs,
  toTriggerFile,
} from './index';

const json = (value: unknown) => JSON.stringify(value);

describe('text that is not a document', () => {
  it.each([
    ['empty', ''],
    ['blank', '   '],
    ['not JSON', '{shows:'],
    ['a list', '[{"shows":[]}]'],
    ['null', 'null'],
    ['a number', '7'],
  ])('%s reads as null everywhere', (_what, text) => {
    expect(parseJsonObject(text)).toBeNull();
    expect(parseShowJson(text)).toBeNull();
    expect(parseTriggerFile(text, 'trigger1.json', 2)).toBeNull();
    expect(parseBareTriggerJson(text)).toBeNull();
    expect(parseControllerJson(text)).toBeNull();
  });

  it('needs the list each reader is named for', () => {
    expect(parseShowJson('{"shows":{}}')).toBeNull();
    expect(parseBareTriggerJson('{"triggers":"x"}')).toBeNull();
    expect(parseBareTriggerJson('{"triggers":[],"k":1}')).toEqual({ triggers: [], k: 1 });
    expect(parseControllerJson('{"peripherals":null,"id":"c"}')).toBeNull();
  });
});

describe('parseTriggerFile', () => {
  it('reads an empty triggers list as one default manual show sized to the controller', () => {
    const response = parseTriggerFile('{"triggers":[]}', 'trigger3.json', 3)!;
    expect(response).toEqual({
      shows: [
        {
          id: 0,
          name: 'trigger3',
          duration: null,
          isEnabled: true,
          triggerType: 'manual',
          scheduleTime: null,
          outputs: ['output-1', 'output-2', 'output-3'].map((outputId, i) => ({
            outputId,
            name: `Output ${i + 1}`,
            enabled: true,
            programStart: null,
            programEnd: null,
            activationSequences: [],
          })),
          sounds: {
            ambient: { sequences: [], volume: 50 },
            trigger: { sequences: [], activationSequences: [], volume: 50, source: 'internal', file: null, enabled: false },
          },
        },
      ],
    });
    expect('policy' in response).toBe(false);
  });

  it('reads an entry as the controllers write it', () => {
    const text = json({
      enabled: false,
      retrigger_mode: 'restart',
      cooldown_ms: 250,
      triggers: [
        {
          id: 4,
          name: 'Porch',
          isEnabled: false,
          triggerType: 'strobe-cue',
          showDuration: '6000',
          scheduleTime: null,
          outputs: [{ outputId: 1, name: 'Fog', enabled: true, activationSequences: [], custom: 'kept' }],
          sounds: { trigger: { enabled: true, file: '/a.mp3', volume: 80, source: 'intflash', sequences: [{ id: 's', start: 1, duration: 1 }] } },
          dmx: [{ address: 1 }],
          motor: 'not a list',
          interruptible: true,
          interruptInputs: [0, 'x', 2],
          postDelay: ' 1500 ',
        },
      ],
    });
    const response = parseTriggerFile(text, 'trigger1.json', 1)!;
    const [show] = response.shows;
    expect(response.policy).toEqual({ enabled: false, retrigger_mode: 'restart', cooldown_ms: 250 });
    expect(show).toMatchObject({ id: 4, name: 'Porch', isEnabled: false, triggerType: 'strobe-cue', duration: '6000' });
    expect(show!.outputs).toEqual([{ outputId: 1, name: 'Fog', enabled: true, activationSequences: [], custom: 'kept' }]);
    expect(show!.sounds!.trigger).toEqual({
      enabled: true,
      file: '/a.mp3',
      volume: 80,
      source: 'external',
      sequences: [{ id: 's', start: 1, duration: 1 }],
      activationSequences: [{ id: 's', start: 1, duration: 1 }],
    });
    expect(show!.dmx).toEqual([{ address: 1 }]);
    expect('motor' in show!).toBe(false);
    expect(show).toMatchObject({ interruptible: true, interruptInputs: [0, 2], postDelay: 1500 });
    expect('postDelayEnabled' in show!).toBe(false);
  });

  it('prefers duration over showDuration and reads a number id only', () => {
    const [show] = parseTriggerFile(json({ triggers: [{ id: '7', duration: '9000', showDuration: '6000' }] }), 'a.json', 0)!.shows;
    expect(show).toMatchObject({ id: 0, duration: '9000', name: 'a' });
  });

  it('reads a file that is itself one entry', () => {
    const [show] = parseTriggerFile(json({ id: 2, name: 'Flat', triggerType: 'time' }), 't.json', 0)!.shows;
    expect(show).toMatchObject({ id: 2, name: 'Flat', triggerType: 'scheduled', scheduleTime: null });
  });

  it('reads a document-form file with its outputs sized and the top-level policy', () => {
    const text = json({ cooldown_ms: 5, shows: [{ id: 1, outputs: [{ outputId: 'a' }, { outputId: 'b' }, { outputId: 'c' }], sounds: { trigger: { sequences: [] } } }], extra: 1 });
    const response = parseTriggerFile(text, 'trigger1.json', 2)!;
    expect(response.policy).toEqual({ cooldown_ms: 5 });
    expect(response.extra).toBe(1);
    expect(response.shows[0]!.outputs!.map((o) => o.outputId)).toEqual(['a', 'b']);
    expect(response.shows[0]!.sounds!.trigger!.activationSequences).toEqual([]);
    const ownPolicy = parseTriggerFile(json({ policy: { retrigger_mode: 'restart', junk: 1 }, shows: [] }), 't.json', 0)!;
    expect(ownPolicy.policy).toEqual({ retrigger_mode: 'restart' });
  });

  it('gives no policy for invalid options, and the writer then writes the defaults', () => {
    const response = parseTriggerFile(json({ retrigger_mode: 'sometimes', cooldown_ms: '100', triggers: [] }), 't.json', 0)!;
    expect(response.policy).toBeUndefined();
    const file = toTriggerFile(response);
    expect(Object.keys(file)).toEqual(['enabled', 'retrigger_mode', 'cooldown_ms', 'triggers']);
    expect(file).toMatchObject({ enabled: true, retrigger_mode: 'none', cooldown_ms: 0 });
  });
});

describe('several entries in one trigger file', () => {
  const second = { id: 2, name: 'Second', outputs: [], unknown: { deep: [1, 2] } };
  const text = json({ enabled: true, triggers: [{ id: 1, name: 'First', outputs: [] }, second, 'odd'] });

  it('edit the first; the rest stay on the document, out of its JSON text', () => {
    const response = parseTriggerFile(text, 'trigger1.json', 1)!;
    expect(response.shows.map((s) => s.name)).toEqual(['First']);
    expect(extraTriggerEntries(response)).toEqual([second, 'odd']);
    expect(JSON.parse(JSON.stringify(response))).toEqual({ shows: response.shows, policy: { enabled: true } });
    expect(JSON.stringify(response)).not.toContain('Second');
  });

  it('are written back unchanged after the first, through edits and the editor copy', () => {
    const response = parseTriggerFile(text, 'trigger1.json', 1)!;
    const edited = cloneShowResponse({ ...response, shows: [{ ...response.shows[0]!, name: 'Renamed' }] });
    const file = toTriggerFile(edited);
    expect(file.triggers.map((t) => (typeof t === 'string' ? t : t.name))).toEqual(['Renamed', 'Second', 'odd']);
    expect(file.triggers[1]).toEqual(second);
    const reread = parseTriggerFile(JSON.stringify(file), 'trigger1.json', 1)!;
    expect(extraTriggerEntries(reread)).toEqual([second, 'odd']);
  });

  it('do not count as unsaved changes and do not reach library or show files', () => {
    const response = parseTriggerFile(text, 'trigger1.json', 1)!;
    const baseline = documentText(response);
    const copy = cloneShowResponse(response);
    expect(hasUnsavedChanges(copy, baseline)).toBe(false);
    expect(hasUnsavedChanges({ ...copy, shows: [] }, baseline)).toBe(true);
    const forDisk = JSON.stringify(normalizeShowResponse(copy));
    expect(forDisk).not.toContain('Second');
    expect(parseShowJson(forDisk)!.shows).toHaveLength(1);
  });

  it('are absent from a single-entry file', () => {
    const response = parseTriggerFile(json({ triggers: [{ id: 1 }] }), 'trigger1.json', 0)!;
    expect(extraTriggerEntries(response)).toEqual([]);
    expect(toTriggerFile(response).triggers).toHaveLength(1);
  });
});

describe('parseTriggerPolicy and parseShowOptions', () => {
  it.each([
    [{ enabled: false }, { enabled: false }],
    [{ enabled: 'yes', retrigger_mode: 'none', cooldown_ms: 10 }, { retrigger_mode: 'none', cooldown_ms: 10 }],
    [{ retrigger_mode: 'RESTART', cooldown_ms: null }, undefined],
    [{}, undefined],
    [null, undefined],
  ])('policy of %j', (object, policy) => {
    expect(parseTriggerPolicy(object)).toEqual(policy);
  });

  it.each([
    ['a padded numeric text', { postDelay: ' 1500 ' }, { postDelay: 1500 }],
    ['an empty text', { postDelay: '' }, {}],
    ['a word', { postDelay: 'soon' }, {}],
    ['a number', { postDelay: 0 }, { postDelay: 0 }],
    ['motor reset words', { motorReset: { enabled: 'true', direction: 'b', park: true } }, { motorReset: { enabled: false, direction: 'A', park: true } }],
    ['motor reset B', { motorReset: { enabled: true, direction: 'B' } }, { motorReset: { enabled: true, direction: 'B', park: false } }],
    ['wrong types', { interruptible: 1, postDelayEnabled: 'true', interruptInputs: 'all', motorReset: [] }, {}],
  ])('options: %s', (_what, entry, options) => {
    expect(parseShowOptions(entry)).toEqual(options);
  });
});

describe('parseShowJson', () => {
  it('keeps every key and normalises only trigger sounds', () => {
    const text = json({
      shows: [
        { id: 1, sounds: { trigger: { sequences: [{ id: 'a', start: 0, duration: 1 }], source: 'local' }, ambient: { volume: 3 } } },
        { id: 2, custom: true },
      ],
      policy: { enabled: false },
      other: [1],
    });
    const response = parseShowJson(text)!;
    expect(response.policy).toEqual({ enabled: false });
    expect(response.other).toEqual([1]);
    expect(response.shows[0]!.sounds).toEqual({
      trigger: { sequences: [{ id: 'a', start: 0, duration: 1 }], activationSequences: [{ id: 'a', start: 0, duration: 1 }], source: 'internal' },
      ambient: { volume: 3 },
    });
    expect(response.shows[1]).toEqual({ id: 2, custom: true });
  });

  it('drops show entries that are not records', () => {
    expect(parseShowJson('{"shows":[null,3,{"id":1}]}')!.shows).toEqual([{ id: 1 }]);
  });
});

describe('parseControllerJson', () => {
  it.each([
    ['inputs in place of intputs', { peripherals: { inputs: [{ id: 1 }, { id: 2 }] } }, 2],
    ['intputs wins', { peripherals: { intputs: [{ id: 1 }], inputs: [{}, {}] } }, 1],
    ['neither', { peripherals: { outputs: [] } }, undefined],
  ])('%s', (_what, controller, count) => {
    const parsed = parseControllerJson(json(controller))!;
    expect(inputCount(parsed.peripherals)).toBe(count);
    expect(Array.isArray(parsed.peripherals.outputs)).toBe(true);
  });

  it('keeps the whole object and counts only switched outputs', () => {
    const parsed = parseControllerJson(
      json({ id: 'c1', peripherals: { outputs: [{ id: '1', type: 'switching' }, { id: 'm', type: 'motor' }, { id: '2' }] } }),
    )!;
    expect(parsed.id).toBe('c1');
    expect(switchedOutputs(parsed.peripherals).map((o) => o.id)).toEqual(['1', '2']);
  });
});

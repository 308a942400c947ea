// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { setOutputEnabled, showDurationSeconds, updateClip, type ControllerConfig } from '../../model';
import { fixture, output, seq, show } from '../../testing/showFixtures';
import {
  CONTROLLER_NOT_READ,
  buildTimelineLanes,
  clipGeometry,
  controllerOutputCount,
  newLaneCache,
  noOutputsListReason,
  scrollContentMinWidthPx,
  secondsText,
  timelineMarkers,
  zoomFactor,
  zoomPercentText,
} from './timelineModel';

const controller = (outputs: Array<{ id: string; type?: string }>, extra: Partial<ControllerConfig['peripherals']> = {}): ControllerConfig => ({
  peripherals: { outputs, ...extra },
});

describe('timeline length', () => {
  it.each([
    ['duration 30000 with an event ending at 32 s', show({ duration: '30000', outputs: [output(1, [seq('a', 30, 2)])] }), 32],
    ['no duration, no events', show({ duration: null, outputs: [output(1)] }), 10],
    ['duration 200, no events', show({ duration: '200', outputs: [output(1)] }), 0.5],
    ['no duration, a DMX event ending at 14 s', show({ duration: null, dmx: [fixture(1, { strobeSequences: [seq('s', 12, 2)] })] }), 14],
    ['no show', null, 10],
  ])('%s', (_case, value, seconds) => {
    expect(showDurationSeconds(value)).toBe(seconds);
  });
});

describe('ruler markers', () => {
  it.each([
    [12, [0, 3, 6, 9, 12]],
    [12.1, [0, 2, 4, 6.1, 8.1, 10.1, 12.1]],
    [0.5, [0, 0.3, 0.5, 0.8, 1]],
  ])('%s s → %j', (length, markers) => {
    expect(timelineMarkers(length)).toEqual(markers);
  });

  it('labels markers and events to one decimal', () => {
    expect(timelineMarkers(12).map(secondsText)).toEqual(['0.0s', '3.0s', '6.0s', '9.0s', '12.0s']);
    expect(secondsText(7.5)).toBe('7.5s');
  });
});

describe('zoom and geometry', () => {
  it('steps through 50 … 400 % and falls back to 100 % out of range', () => {
    expect([0, 1, 2, 3, 4, 5, 6, 7].map((i) => zoomPercentText(zoomFactor(i)))).toEqual([
      '50%', '75%', '100%', '125%', '150%', '200%', '300%', '400%',
    ]);
    expect(zoomFactor(9)).toBe(1);
  });

  it.each([
    // factor, view width, expected content width
    [0.5, 600, 500], // never narrower than the label column plus the minimum track
    [1, 1000, 1000],
    [2, 1000, 1820], // the label column keeps its 180 px while the track doubles
    [4, 600, 1860],
  ])('at %s× a %s px view holds %s px of content', (factor, view, width) => {
    expect(scrollContentMinWidthPx(factor, view)).toBe(width);
  });

  it('places an event by percent of the length, its width never negative', () => {
    expect(clipGeometry(5, 2.5, 10)).toEqual({ left: 'calc(50% + 1px)', width: 'max(calc(25% - 2px), 0px)' });
    expect(clipGeometry(30, 1, 10).left).toBe('calc(100% + 1px)');
  });
});

describe('output count', () => {
  const withMotor = controller([{ id: '1' }, { id: '2' }, { id: '3', type: 'motor' }, { id: '4' }]);

  it.each([
    ['four outputs, one a motor', 'dev', withMotor, undefined, 3],
    ['no device: the show’s own list', null, undefined, undefined, 2],
  ])('%s → %s lanes', (_case, deviceId, config, payload, count) => {
    expect(controllerOutputCount({ deviceId, controller: config, controllerPayload: payload, show: show() })).toEqual({
      count,
      known: true,
      blockReason: null,
    });
  });

  it('is unknown until controller.json is read, and names what a description without outputs has', () => {
    expect(controllerOutputCount({ deviceId: 'dev', controller: undefined, show: show() })).toEqual({
      count: undefined,
      known: false,
      blockReason: CONTROLLER_NOT_READ,
    });
    // The parser fills in an empty outputs list, so the payload as read decides,
    // whether the store holds it parsed (as the loaders file it) or as text.
    const parsed = controller([], { dmx: { channels: 512 }, audio: [] });
    const raw = { peripherals: { dmx: { channels: 512 }, audio: [] } };
    for (const controllerPayload of [raw, JSON.stringify(raw)]) {
      const result = controllerOutputCount({ deviceId: 'dev', controller: parsed, controllerPayload, show: show() });
      expect(result.known).toBe(false);
      expect(result.blockReason).toBe(noOutputsListReason(['dmx', 'audio']));
    }
    expect(noOutputsListReason([])).toContain('(it has: none)');
    expect(controllerOutputCount({ deviceId: null, controller: undefined, show: show({ outputs: undefined }) }).known).toBe(false);
  });
});

describe('lanes', () => {
  const document = show({
    id: 7,
    outputs: [output(1, [seq('b', 4, 1), seq('a', 1, 2)]), output(2, [], { name: '  ', pwmFreqHz: 40, enabled: false })],
    dmx: [fixture(12, { name: 'Spot', redSequences: [seq('r', 0, 1)] })],
    sounds: { trigger: { file: '/sd/media/scream.mp3', enabled: false, activationSequences: [seq('t', 2, 1)], sequences: [] } },
  });

  it('lists outputs padded to the count, five lanes per fixture, then trigger audio', () => {
    const lanes = buildTimelineLanes(document, 3);
    expect(lanes.map((lane) => [lane.id, lane.label, lane.note, lane.enabled, lane.tone])).toEqual([
      ['output-1', 'Output 1', '', true, 'output'],
      ['output-2', 'Output 2', '', false, 'output-pwm'],
      ['output-3', 'Output 3', '', true, 'output'],
      ['red-12', 'Red', 'Spot', true, 'dmx-red'],
      ['green-12', 'Green', 'Spot', true, 'dmx-green'],
      ['blue-12', 'Blue', 'Spot', true, 'dmx-blue'],
      ['white-12', 'White', 'Spot', true, 'dmx-white'],
      ['strobe-12', 'Strobe', 'Spot', true, 'dmx-strobe'],
      ['trigger-7', 'Trigger Audio', 'scream.mp3', false, 'trigger'],
    ]);
    expect(lanes[2]!.padded).toBe(true);
    expect(lanes[0]!.clips.map((clip) => [clip.id, clip.start, clip.label])).toEqual([
      ['output:output-1:a', 1, '2.0s'],
      ['output:output-1:b', 4, '1.0s'],
    ]);
    expect(lanes[8]!.clips.map((clip) => clip.id)).toEqual(['trigger:t']);
  });

  it('cuts the outputs to the count and has none while the count is unknown', () => {
    expect(buildTimelineLanes(document, 1).filter((lane) => lane.target.kind === 'output')).toHaveLength(1);
    expect(buildTimelineLanes(document, undefined)).toEqual([]);
    expect(buildTimelineLanes(null, 3)).toEqual([]);
  });

  it('reads a trigger sound without activationSequences from its sequences, and "Not set" without a file', () => {
    const lanes = buildTimelineLanes(show({ sounds: { trigger: { sequences: [seq('x', 1, 1)] } } }), 0);
    expect(lanes[0]).toMatchObject({ note: 'Not set', enabled: true });
    expect(lanes[0]!.clips.map((clip) => clip.id)).toEqual(['trigger:x']);
  });

  it('hands out the same lane for an unchanged record, so an edit redraws only its own lane', () => {
    const cache = newLaneCache();
    const before = buildTimelineLanes(document, 3, cache);
    const after = buildTimelineLanes(setOutputEnabled(document, 'output-1', false), 3, cache);
    expect(after[0]).not.toBe(before[0]);
    expect(after[0]!.enabled).toBe(false);
    for (let i = 1; i < before.length; i += 1) expect(after[i]).toBe(before[i]);
  });

  it('keeps the clip records of a lane’s unchanged events, so a drag redraws only the clip it moves', () => {
    const cache = newLaneCache();
    const before = buildTimelineLanes(document, 3, cache)[0]!;
    const moved = updateClip(document, { kind: 'output', outputId: 'output-1', sequenceId: 'b' }, 4.5, 1);
    const after = buildTimelineLanes(moved, 3, cache)[0]!;
    expect(after.clips[0]).toBe(before.clips[0]);
    expect(after.clips[1]).not.toBe(before.clips[1]);
    expect(after.clips[1]!.start).toBe(4.5);
  });
});

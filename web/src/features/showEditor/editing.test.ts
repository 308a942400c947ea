// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { applyClipDrag, laneEvents, type ClipDrag, type ClipSource, type ShowResponse } from '../../model';
import { fixture, output, seq, show } from '../../testing/showFixtures';
import {
  ADJUSTED_MESSAGE,
  DURATION_ERROR,
  NO_ROOM_MESSAGE,
  OUTPUT_NAME_REQUIRED,
  START_ERROR,
  addEventAt,
  clipEditorFor,
  contextMenuPosition,
  dragDelta,
  notInFileMessage,
  overlapMessage,
  saveClipEditor,
  saveOutputName,
  trackTime,
  type ClipEditorRecord,
} from './editing';
import { buildTimelineLanes } from './timelineModel';

const firstOutput: ClipSource = { kind: 'output', outputId: 'output-1', sequenceId: 'b' };
const twoEvents = () => show({ duration: '10000', outputs: [output(1, [seq('a', 1, 2), seq('b', 5, 1)]), output(2)] });
const laneOf = (value: ReturnType<typeof show>, index = 0) => buildTimelineLanes(value, 2)[index]!;
const editorFor = (fields: Partial<ClipEditorRecord>): ClipEditorRecord => ({
  source: firstOutput,
  laneLabel: 'Output 1',
  tone: 'output',
  startInput: '5',
  durationInput: '1',
  ...fields,
});

describe('adding by double-click', () => {
  it('maps the pointer to a time on the track, clamped to it', () => {
    expect(trackTime(150, 100, 400, 10)).toBe(1.25);
    expect(trackTime(50, 100, 400, 10)).toBe(0);
    expect(trackTime(900, 100, 400, 10)).toBe(10);
    expect(trackTime(120, 100, 0, 10)).toBe(0);
  });

  it('refuses an event that would run into the next one', () => {
    // 0.5 s before "b" at 5 s: the new 1 s event would overlap it.
    expect(addEventAt(twoEvents(), laneOf(twoEvents()), 4.5, () => 'n')).toEqual({ refused: overlapMessage('Output 1') });
    expect(overlapMessage('Output 1')).toBe('Cannot add an overlapping event on Output 1.');
  });

  it('adds a 1 s event at the far right and lengthens the show', () => {
    const outcome = addEventAt(twoEvents(), laneOf(twoEvents()), 10, () => 'n');
    if (!('show' in outcome)) throw new Error('not added');
    expect(outcome.clipId).toBe('output:output-1:n');
    expect(laneEvents(outcome.show, { kind: 'output', outputId: 'output-1' })?.map((e) => e.id)).toEqual(['a', 'b', 'n']);
    expect(outcome.show.duration).toBe('11000');
  });

  it('adds nothing on a padded lane, which has no output in the document', () => {
    const document = show({ outputs: [output(1)] });
    const padded = buildTimelineLanes(document, 2)[1]!;
    expect(padded.padded).toBe(true);
    expect(addEventAt(document, padded, 2, () => 'n')).toEqual({ ignored: true });
  });
});

describe('dragging', () => {
  const drag = (mode: ClipDrag['mode'], id = 'b'): ClipDrag => ({
    pointerId: 1,
    clipId: `output:output-1:${id}`,
    showId: 1,
    mode,
    source: { kind: 'output', outputId: 'output-1', sequenceId: id },
    originClientX: 100,
    trackWidth: 500,
    timelineDurationSeconds: 10,
    initialStart: id === 'b' ? 5 : 1,
    initialDuration: id === 'b' ? 1 : 2,
  });
  const document = (): ShowResponse => ({ shows: [twoEvents()] });
  const eventAfter = (d: ClipDrag, pointerX: number) => {
    const delta = dragDelta(pointerX, d.originClientX, d.trackWidth, d.timelineDurationSeconds);
    const next = applyClipDrag(document(), d, delta);
    return laneEvents(next.shows[0]!, d.source)!.find((e) => e.id === d.source.sequenceId)!;
  };

  it('turns pixels into seconds from the origin, 0 on a track of no width', () => {
    expect(dragDelta(150, 100, 500, 10)).toBe(1);
    expect(dragDelta(99.97, 100, 500, 10)).toBe(-0.001);
    expect(dragDelta(400, 100, 0, 10)).toBe(0);
  });

  it.each([
    ['move right stops before nothing but the show limit', 'move', 'b', 350, { start: 10, duration: 1 }],
    ['move left stops at the end of the event before', 'move', 'b', 0, { start: 3, duration: 1 }],
    ['move of the first event right stops at the next start', 'move', 'a', 400, { start: 3, duration: 2 }],
    ['start resize stops at the previous end', 'resize-start', 'b', 0, { start: 3, duration: 3 }],
    ['start resize stops 0.25 s before its own end', 'resize-start', 'b', 200, { start: 5.75, duration: 0.25 }],
    ['end resize stops at the next start', 'resize-end', 'a', 400, { start: 1, duration: 4 }],
    ['end resize stops 0.25 s after its own start', 'resize-end', 'a', 0, { start: 1, duration: 0.25 }],
    ['end resize of the last event reaches twice the length', 'resize-end', 'b', 5000, { start: 5, duration: 15 }],
  ] as const)('%s', (_case, mode, id, pointerX, expected) => {
    expect(eventAfter(drag(mode, id), pointerX)).toMatchObject(expected);
  });
});

describe('context menu', () => {
  it.each([
    [[300, 200], [300, 200]],
    [[2, 3], [8, 8]],
    [[1000, 780], [844, 720]],
  ])('at %j in a 1024 × 800 window opens at %j', ([x, y], expected) => {
    expect(contextMenuPosition(x!, y!, 1024, 800)).toEqual({ x: expected[0], y: expected[1] });
  });
});

describe('event editor', () => {
  it('opens with rounded times without trailing zeros, and a strobe speed (0 when unset)', () => {
    const strobeShow = show({ dmx: [fixture(3, { strobeSequences: [seq('s', 1.23456, 0.5, { speed: 40 }), seq('t', 3, 1)] })] });
    const lanes = buildTimelineLanes(strobeShow, 0);
    const strobe = lanes.find((lane) => lane.id === 'strobe-3')!;
    expect(clipEditorFor(strobeShow, strobe.clips[0]!, strobe)).toMatchObject({ startInput: '1.235', durationInput: '0.5', speedInput: '40' });
    expect(clipEditorFor(strobeShow, strobe.clips[1]!, strobe).speedInput).toBe('0');
    const outputLane = laneOf(twoEvents());
    expect(clipEditorFor(twoEvents(), outputLane.clips[0]!, outputLane)).not.toHaveProperty('speedInput');
  });

  it.each([
    ['-1', '1', START_ERROR],
    ['', '1', START_ERROR],
    ['abc', '1', START_ERROR],
    ['5', '0.2', DURATION_ERROR],
    ['5', '', DURATION_ERROR],
  ])('start %j, duration %j: %s', (startInput, durationInput, error) => {
    expect(saveClipEditor(twoEvents(), editorFor({ startInput, durationInput }))).toEqual({ error });
  });

  it('accepts 0.25 s and fits a start inside the event before to its end', () => {
    const accepted = saveClipEditor(twoEvents(), editorFor({ durationInput: '0.25' }));
    expect(accepted).toMatchObject({ adjusted: false });
    const moved = saveClipEditor(twoEvents(), editorFor({ startInput: '2' }));
    if (!('show' in moved)) throw new Error(moved.error);
    expect(moved.adjusted).toBe(true);
    expect(laneEvents(moved.show, firstOutput)!.find((e) => e.id === 'b')).toMatchObject({ start: 3, duration: 1 });
    expect(ADJUSTED_MESSAGE).toBe('Adjusted the event to fit between adjacent events.');
  });

  it('refuses a timing that still overlaps after fitting', () => {
    // A file can hold an event shorter than the editor allows, in a gap shorter than that.
    const source: ClipSource = { kind: 'dmx-strobe', address: 3, sequenceId: 'm' };
    const tight = show({ dmx: [fixture(3, { strobeSequences: [seq('a', 0, 1), seq('m', 1, 0.1), seq('b', 1.1, 1)] })] });
    const record = editorFor({ source, tone: 'dmx-strobe', startInput: '1.05', durationInput: '0.25', speedInput: '90' });
    expect(saveClipEditor(tight, record)).toEqual({ error: NO_ROOM_MESSAGE });
    // Even at its own start, the shortest event the editor allows does not fit the gap.
    expect(saveClipEditor(tight, { ...record, startInput: '1' })).toEqual({ error: NO_ROOM_MESSAGE });
  });

  it('stores a strobe speed of 300 as 255 and removes it at 0', () => {
    const strobeShow = show({ dmx: [fixture(3, { strobeSequences: [seq('s', 1, 1, { speed: 40 })] })] });
    const source: ClipSource = { kind: 'dmx-strobe', address: 3, sequenceId: 's' };
    const save = (speedInput: string) => {
      const outcome = saveClipEditor(strobeShow, editorFor({ source, tone: 'dmx-strobe', startInput: '1', durationInput: '1', speedInput }));
      if (!('show' in outcome)) throw new Error(outcome.error);
      return laneEvents(outcome.show, source)![0]!;
    };
    expect(save('300').speed).toBe(255);
    expect(save('0')).not.toHaveProperty('speed');
    expect(save('12.6').speed).toBe(13);
  });
});

describe('output name', () => {
  it('requires a name and renames with the persist hint', () => {
    const record = { outputId: 'output-1', outputLabel: 'Output 1', nameInput: '   ' };
    expect(saveOutputName(twoEvents(), record)).toEqual({ error: OUTPUT_NAME_REQUIRED });
    const saved = saveOutputName(twoEvents(), { ...record, nameInput: ' Fog ' });
    if (!('show' in saved)) throw new Error(saved.error);
    expect(saved.show.outputs![0]!.name).toBe('Fog');
    expect(saved.message).toBe('Renamed Output 1 to Fog in the show editor. Save to persist.');
  });

  it('refuses to rename an output the trigger file does not list (a padded lane)', () => {
    const record = { outputId: 'output-3', outputLabel: 'Output 3', nameInput: 'Pump' };
    expect(saveOutputName(twoEvents(), record)).toEqual({ error: notInFileMessage('Output 3') });
    expect(notInFileMessage('Output 3')).toBe("Output 3 is not listed in this trigger file, so it can't be changed here.");
  });
});

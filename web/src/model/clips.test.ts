// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { fixture, output, seq, show } from '../testing/showFixtures';
import {
  addClip,
  applyClipDrag,
  clipKey,
  deleteClip,
  fitClip,
  laneEvents,
  newSequenceId,
  roundTime,
  sameClip,
  secondsLabel,
  updateClip,
  type ClipDrag,
  type ClipSource,
  type LaneTarget,
  type ShowResponse,
  type TimelineShow,
} from './index';

const lanes: Array<[string, LaneTarget]> = [
  ['output', { kind: 'output', outputId: 'output-1' }],
  ['dmx-red', { kind: 'dmx-red', address: 5 }],
  ['dmx-green', { kind: 'dmx-green', address: 5 }],
  ['dmx-blue', { kind: 'dmx-blue', address: 5 }],
  ['dmx-white', { kind: 'dmx-white', address: 5 }],
  ['dmx-strobe', { kind: 'dmx-strobe', address: 5 }],
  ['trigger', { kind: 'trigger' }],
  ['ambient', { kind: 'ambient' }],
];

const base = () => show({ outputs: [output(1), output(2)], dmx: [fixture(5)] });
const at = (target: LaneTarget, sequenceId: string): ClipSource => ({ ...target, sequenceId });

describe('every lane', () => {
  it.each(lanes)('%s: add, update, delete, each ending with the length synced', (_kind, target) => {
    const added = addClip(base(), target, seq('a', 9.5, 1));
    expect(laneEvents(added, target)).toEqual([seq('a', 9.5, 1)]);
    expect(added.duration).toBe('10500');
    const moved = updateClip(added, at(target, 'a'), 20, 2);
    expect(laneEvents(moved, target)).toEqual([seq('a', 20, 2)]);
    expect(moved.duration).toBe('22000');
    const removed = deleteClip(moved, at(target, 'a'));
    expect(laneEvents(removed, target)).toEqual([]);
    expect(deleteClip(removed, at(target, 'a'))).toBe(removed);
  });

  it('the trigger sound keeps both lists equal', () => {
    const target: LaneTarget = { kind: 'trigger' };
    const added = addClip(show({ sounds: {} }), target, seq('t', 1, 1));
    expect(added.sounds!.trigger).toMatchObject({ activationSequences: [seq('t', 1, 1)], sequences: [seq('t', 1, 1)] });
    const removed = deleteClip(added, at(target, 't'));
    expect(removed.sounds!.trigger).toMatchObject({ activationSequences: [], sequences: [] });
  });

  it('an ambient sound is created from the default record', () => {
    const added = addClip(show({ sounds: undefined }), { kind: 'ambient' }, seq('a', 1, 1));
    expect(added.sounds!.ambient).toMatchObject({ volume: 50, source: 'internal', enabled: false, sequences: [seq('a', 1, 1)] });
  });

  it('copies only the records on the path to the change', () => {
    const before = base();
    const after = addClip(before, { kind: 'output', outputId: 'output-2' }, seq('a', 1, 1));
    expect(after.outputs![0]).toBe(before.outputs![0]);
    expect(after.sounds).toBe(before.sounds);
    expect(after.dmx).toBe(before.dmx);
    expect(before.outputs![1]!.activationSequences).toEqual([]);
  });
});

describe('addClip', () => {
  const lane: LaneTarget = { kind: 'output', outputId: 'output-1' };
  const held = addClip(base(), lane, seq('held', 1, 1));

  it.each([
    ['touching after', seq('n', 2, 1), true],
    ['touching before', seq('n', 0, 1), true],
    ['overlapping the end', seq('n', 1.5, 1), false],
    ['inside', seq('n', 1.25, 0.25), false],
    ['covering', seq('n', 0, 5), false],
    ['the same id replaces', seq('held', 1.5, 1), true],
  ])('%s', (_what, event, accepted) => {
    const out = addClip(held, lane, event);
    if (accepted) {
      expect(laneEvents(out, lane)).toContainEqual(event);
    } else {
      expect(out).toBe(held);
    }
  });

  it('keeps the lane sorted by start, then length', () => {
    let s = base();
    for (const event of [seq('c', 5, 1), seq('a', 0, 0.5), seq('b', 0.5, 1)]) s = addClip(s, lane, event);
    expect(laneEvents(s, lane)!.map((e) => e.id)).toEqual(['a', 'b', 'c']);
  });

  it('refuses a lane the show does not have', () => {
    const s = base();
    expect(addClip(s, { kind: 'output', outputId: 'output-9' }, seq('x', 0, 1))).toBe(s);
    expect(addClip(s, { kind: 'dmx-red', address: 6 }, seq('x', 0, 1))).toBe(s);
  });
});

describe('fitClip', () => {
  const events = [seq('before', 1, 2), seq('me', 3.5, 1), seq('after', 5, 1)];

  it.each([
    ['fits as given', 3.2, 1, { start: 3.2, duration: 1, adjusted: false }],
    ['squeezed against the next event', 4.9, 1, { start: 4.75, duration: 0.25, adjusted: true }],
    ['stopped at the previous end', 2, 1, { start: 3, duration: 1, adjusted: true }],
    ['shortened to the gap', 3, 5, { start: 3, duration: 2, adjusted: true }],
    ['never shorter than the shortest clip', 3.5, 0.1, { start: 3.5, duration: 0.25, adjusted: true }],
    ['rounded', 3.12345, 1.00049, { start: 3.123, duration: 1, adjusted: true }],
  ])('%s', (_what, start, duration, fitted) => {
    expect(fitClip(events, 'me', start, duration)).toEqual(fitted);
  });

  it('bounds the last event only from below, and an unknown id from 0', () => {
    expect(fitClip(events, 'after', 2, 9)).toEqual({ start: 4.5, duration: 9, adjusted: true });
    expect(fitClip(events, 'nobody', -3, 1)).toEqual({ start: 0, duration: 1, adjusted: true });
  });

  it('sorts the events before finding the neighbours', () => {
    expect(fitClip([...events].reverse(), 'me', 4.9, 1).start).toBe(4.75);
  });
});

describe('updateClip', () => {
  const lane: LaneTarget = { kind: 'output', outputId: 'output-1' };
  const s = show({ outputs: [output(1, [seq('a', 0, 1), seq('b', 3, 1), seq('c', 5, 1)])] });

  it('fits the event into its gap and never past its neighbours', () => {
    expect(laneEvents(updateClip(s, at(lane, 'b'), 4.9, 1), lane)).toEqual([seq('a', 0, 1), seq('b', 4.75, 0.25), seq('c', 5, 1)]);
    expect(laneEvents(updateClip(s, at(lane, 'b'), 9, 1), lane)![1]!.start).toBe(4.75);
    expect(laneEvents(updateClip(s, at(lane, 'b'), -9, 1), lane)![1]!.start).toBe(1);
  });

  it('returns the same show for no change, an unknown id or a missing lane', () => {
    expect(updateClip(s, at(lane, 'b'), 3, 1)).toBe(s);
    expect(updateClip(s, at(lane, 'zz'), 3, 1)).toBe(s);
    expect(updateClip(s, at({ kind: 'dmx-red', address: 1 }, 'b'), 3, 1)).toBe(s);
  });

  it('refuses a fit that still overlaps, as between events recorded closer than the shortest clip', () => {
    const recorded = show({ outputs: [output(1, [seq('a', 0, 0.05), seq('b', 0.1, 0.05), seq('c', 0.2, 0.05)])] });
    expect(updateClip(recorded, at(lane, 'b'), 0.1, 0.5)).toBe(recorded);
  });

  it('sets and removes a strobe speed', () => {
    const strobe: LaneTarget = { kind: 'dmx-strobe', address: 1 };
    const f = show({ dmx: [fixture(1, { strobeSequences: [seq('s', 1, 1, { speed: 40 })] })] });
    const faster = updateClip(f, at(strobe, 's'), 1, 1, 200);
    expect(laneEvents(faster, strobe)).toEqual([seq('s', 1, 1, { speed: 200 })]);
    const dropped = updateClip(f, at(strobe, 's'), 1, 1, 0);
    expect(laneEvents(dropped, strobe)).toEqual([seq('s', 1, 1)]);
    expect(updateClip(dropped, at(strobe, 's'), 1, 1, 0)).toBe(dropped);
    expect(updateClip(f, at(strobe, 's'), 1, 1, 40)).toBe(f);
    const red = show({ dmx: [fixture(1, { redSequences: [seq('r', 1, 1)] })] });
    expect(updateClip(red, at({ kind: 'dmx-red', address: 1 }, 'r'), 1, 1, 9)).toBe(red);
  });
});

describe('applyClipDrag', () => {
  const lane: LaneTarget = { kind: 'output', outputId: 'output-1' };
  const document = (events = [seq('a', 0, 1), seq('b', 3, 1), seq('c', 5, 1)], duration = '16000'): ShowResponse => ({
    shows: [show({ id: 7, duration, outputs: [output(1, events)] })],
  });
  const drag = (mode: ClipDrag['mode'], id: string, initialStart: number, initialDuration: number, timelineDurationSeconds = 16): ClipDrag => ({
    pointerId: 1,
    clipId: id,
    showId: 7,
    mode,
    source: at(lane, id),
    originClientX: 0,
    trackWidth: 800,
    timelineDurationSeconds,
    initialStart,
    initialDuration,
  });
  const eventsOf = (d: ShowResponse) => laneEvents(d.shows[0] as TimelineShow, lane)!;
  const find = (d: ShowResponse, id: string) => eventsOf(d).find((e) => e.id === id)!;

  it.each([
    ['move within the gap', 'move', 0.5, { start: 3.5, duration: 1 }],
    ['move stops at the next event', 'move', 5, { start: 4, duration: 1 }],
    ['move stops at the previous event', 'move', -5, { start: 1, duration: 1 }],
    ['resize-start stops 0.25 s before the end', 'resize-start', 5, { start: 3.75, duration: 0.25 }],
    ['resize-start stops at the previous event', 'resize-start', -9, { start: 1, duration: 3 }],
    ['resize-end stops at the next event', 'resize-end', 9, { start: 3, duration: 2 }],
    ['resize-end keeps the shortest clip', 'resize-end', -9, { start: 3, duration: 0.25 }],
  ] as const)('%s', (_what, mode, delta, expected) => {
    expect(find(applyClipDrag(document(), drag(mode, 'b', 3, 1), delta), 'b')).toMatchObject(expected);
  });

  it('starts again from the initial values at every step', () => {
    const d = drag('move', 'b', 3, 1);
    let doc = document();
    for (const delta of [0.1, 0.2, 0.3, 0.4, 0.2]) doc = applyClipDrag(doc, d, delta);
    expect(find(doc, 'b').start).toBe(3.2);
    expect(find(applyClipDrag(doc, d, 0.3333333), 'b').start).toBe(3.333);
  });

  it('moves the last event of a 16 s show no further than 32 s minus its length', () => {
    const moved = applyClipDrag(document(), drag('move', 'c', 5, 1), 100);
    expect(find(moved, 'c')).toMatchObject({ start: 31, duration: 1 });
    expect(moved.shows[0]!.duration).toBe('32000');
  });

  it('resizes the last event\'s end to the same limit, at least 10 s', () => {
    const resized = applyClipDrag(document(), drag('resize-end', 'c', 5, 1), 100);
    expect(find(resized, 'c').duration).toBe(27);
    const short = applyClipDrag(document([seq('c', 1, 1)], '2000'), drag('resize-end', 'c', 1, 1, 2), 100);
    expect(find(short, 'c').duration).toBe(9);
  });

  it('returns the same document when nothing moves or the show is not there', () => {
    const doc = document();
    expect(applyClipDrag(doc, drag('move', 'b', 3, 1), 0)).toBe(doc);
    expect(applyClipDrag(doc, drag('move', 'b', 3, 1), 0.0004)).toBe(doc);
    expect(applyClipDrag(doc, { ...drag('move', 'b', 3, 1), showId: 99 }, 1)).toBe(doc);
    expect(find(applyClipDrag(doc, { ...drag('move', 'b', 3, 1), showId: '7' }, 0.5), 'b').start).toBe(3.5);
    expect(applyClipDrag(doc, drag('move', 'gone', 3, 1), 1)).toBe(doc);
  });

  it('replaces only the dragged show', () => {
    const doc: ShowResponse = { shows: [show({ id: 1 }), document().shows[0]!], extra: 'kept' };
    const out = applyClipDrag(doc, drag('move', 'b', 3, 1), 0.5);
    expect(out.shows[0]).toBe(doc.shows[0]);
    expect(out.extra).toBe('kept');
  });
});

describe('clip names and small helpers', () => {
  it.each([
    [at({ kind: 'output', outputId: 'output-2' }, 's1'), 'output:output-2:s1'],
    [at({ kind: 'dmx-strobe', address: 12 }, 's1'), 'dmx-strobe:12:s1'],
    [at({ kind: 'trigger' }, 's1'), 'trigger:s1'],
    [at({ kind: 'ambient' }, 's1'), 'ambient:s1'],
  ])('clipKey %j', (source, key) => {
    expect(clipKey(source)).toBe(key);
  });

  it('sameClip compares kind, then output or address, then id', () => {
    const a = at({ kind: 'dmx-red', address: 1 }, 'x');
    expect(sameClip(a, at({ kind: 'dmx-red', address: 1 }, 'x'))).toBe(true);
    expect(sameClip(a, at({ kind: 'dmx-red', address: 2 }, 'x'))).toBe(false);
    expect(sameClip(a, at({ kind: 'dmx-blue', address: 1 }, 'x'))).toBe(false);
    expect(sameClip(at({ kind: 'output', outputId: 1 }, 'x'), at({ kind: 'output', outputId: '1' }, 'x'))).toBe(true);
    expect(sameClip(at({ kind: 'output', outputId: 1 }, 'x'), at({ kind: 'output', outputId: 2 }, 'x'))).toBe(false);
    expect(sameClip(a, null)).toBe(false);
  });

  it('rounds times and labels them without trailing zeros', () => {
    expect([roundTime(1.23456), roundTime(2.0005), roundTime(-0.0001)]).toEqual([1.235, 2.001, -0]);
    expect([secondsLabel(1.5), secondsLabel(2), secondsLabel(1.23456), secondsLabel(-0.0001)]).toEqual(['1.5', '2', '1.235', '0']);
  });

  it('makes ids of the time in base 36 and six random characters', () => {
    expect(newSequenceId(1_700_000_000_000, () => 0.123456789)).toBe(`seq-${(1_700_000_000_000).toString(36)}-4fzzzx`);
    expect(newSequenceId(0, () => 0.5)).toBe('seq-0-i00000');
    expect(newSequenceId()).toMatch(/^seq-[0-9a-z]+-[0-9a-z]{6}$/);
  });
});

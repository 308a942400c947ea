import type { ActivationSequence, DmxFixture, ShowOutput, TimelineShow } from '../model';

export const seq = (id: string, start: number, duration: number, extra: Partial<ActivationSequence> = {}): ActivationSequence => ({
  id,
  start,
  duration,
  ...extra,
});

export function output(n: number, events: ActivationSequence[] = [], extra: Partial<ShowOutput> = {}): ShowOutput {
  return {
    outputId: `output-${n}`,
    name: `Output ${n}`,
    enabled: true,
    programStart: null,
    programEnd: null,
    activationSequences: events,
    ...extra,
  };
}

export function fixture(address: number, lanes: Partial<DmxFixture> = {}): DmxFixture {
  return {
    address,
    name: `Fixture ${address}`,
    hasWhite: false,
    redSequences: [],
    greenSequences: [],
    blueSequences: [],
    whiteSequences: [],
    strobeSequences: [],
    ...lanes,
  };
}

export function show(extra: Partial<TimelineShow> = {}): TimelineShow {
  return {
    id: 1,
    name: 'Trigger1',
    duration: '10000',
    isEnabled: true,
    triggerType: 'manual',
    scheduleTime: null,
    outputs: [output(1), output(2)],
    sounds: {
      ambient: { sequences: [], volume: 50, source: 'internal', gain: 1 },
      trigger: { sequences: [], activationSequences: [], volume: 50, source: 'internal' },
    },
    ...extra,
  };
}

/** A sequence of numbers in [0, 1) that repeats from a seed (mulberry32). */
export function seededRandom(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

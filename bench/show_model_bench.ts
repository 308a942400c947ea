// Times the show model's editing operations on a large show: 3,000 events over
// outputs, DMX lanes and the trigger sound, and a 6,000-point motor curve.
// Each operation must stay under 2 ms (median of the runs; p95 shown) so that
// pointer moves and the unsaved-changes pill keep up with the display.
// Run from web/: npx vite-node ../bench/show_model_bench.ts
import {
  addClip,
  applyClipDrag,
  documentText,
  hasUnsavedChanges,
  updateClip,
  type ActivationSequence,
  type ClipDrag,
  type DmxFixture,
  type ShowOutput,
  type ShowResponse,
  type TimelineShow,
} from '../web/src/model';

const LIMIT_MS = 2;
const WARMUP = 200;
const RUNS = 2000;

function lane(prefix: string, count: number): ActivationSequence[] {
  return Array.from({ length: count }, (_, i) => ({ id: `${prefix}-${i}`, start: i * 2, duration: 1 }));
}

function largeShow(): TimelineShow {
  const outputs: ShowOutput[] = Array.from({ length: 8 }, (_, o) => ({
    outputId: `output-${o + 1}`,
    name: `Output ${o + 1}`,
    enabled: true,
    programStart: null,
    programEnd: null,
    activationSequences: lane(`o${o}`, 300),
  }));
  const dmx: DmxFixture[] = Array.from({ length: 2 }, (_, f) => ({
    address: f * 8 + 1,
    name: `Fixture ${f * 8 + 1}`,
    hasWhite: true,
    redSequences: lane(`r${f}`, 50),
    greenSequences: lane(`g${f}`, 50),
    blueSequences: lane(`b${f}`, 50),
    whiteSequences: lane(`w${f}`, 50),
    strobeSequences: lane(`s${f}`, 50),
  }));
  const trigger = lane('t', 100);
  return {
    id: 1,
    name: 'Large',
    duration: '600000',
    isEnabled: true,
    triggerType: 'manual',
    scheduleTime: null,
    outputs,
    sounds: { ambient: { sequences: [], volume: 50, gain: 1, source: 'internal' }, trigger: { activationSequences: trigger, sequences: trigger, volume: 50, source: 'internal' } },
    dmx,
    motor: [{ start: 0, interval_ms: 100, speeds: Array.from({ length: 6000 }, (_, i) => Math.round(Math.sin(i / 50) * 100)) }],
  };
}

/** Times `body` on the input `prepare` makes for each run; preparing is not timed. */
function measure<T>(name: string, body: (input: T) => unknown, prepare: (i: number) => T): boolean {
  let sink = 0;
  for (let i = 0; i < WARMUP; i += 1) sink += body(prepare(i)) ? 1 : 0;
  const samples: number[] = [];
  for (let i = 0; i < RUNS; i += 1) {
    const input = prepare(i);
    const t0 = performance.now();
    sink += body(input) ? 1 : 0;
    samples.push(performance.now() - t0);
  }
  samples.sort((a, b) => a - b);
  const at = (q: number) => samples[Math.min(samples.length - 1, Math.floor(q * samples.length))]!;
  const median = at(0.5);
  const ok = median < LIMIT_MS;
  console.log(
    `[bench] ${name.padEnd(30)} median ${median.toFixed(3)} ms  p95 ${at(0.95).toFixed(3)} ms  limit ${LIMIT_MS} ms  ${ok ? 'ok' : 'OVER'}`,
  );
  return ok || sink < 0;
}

const document: ShowResponse = { shows: [largeShow()] };
const baseline = documentText(document);
const show = document.shows[0]!;
const events = show.outputs!.reduce((n, o) => n + o.activationSequences.length, 0) + 10 * 50 + 100;
console.log(`[bench] show model: ${events} events, ${show.motor![0]!.speeds.length} motor points, ${baseline.length} bytes of JSON`);

const target = { kind: 'output', outputId: 'output-4' } as const;
const drag: ClipDrag = {
  pointerId: 1,
  clipId: 'o3-150',
  showId: 1,
  mode: 'move',
  source: { ...target, sequenceId: 'o3-150' },
  originClientX: 0,
  trackWidth: 1200,
  timelineDurationSeconds: 600,
  initialStart: 300,
  initialDuration: 1,
};

const step = (i: number) => ((i % 9) - 4) * 0.1 + 0.05;
const results = [
  measure('add an event', (i: number) => addClip(show, target, { id: 'new', start: 599 + (i % 2) * 0.5, duration: 0.25 }), (i) => i),
  measure('update an event', (i: number) => updateClip(show, { ...target, sequenceId: 'o3-150' }, 300 + (i % 4) * 0.1, 0.75), (i) => i),
  measure('drag step', (i: number) => applyClipDrag(document, drag, step(i)), (i) => i),
  measure('unsaved test, unchanged', (edited: ShowResponse) => hasUnsavedChanges(edited, baseline), () => document),
  // A document no test has seen yet, as after every edit.
  measure('unsaved test after a drag step', (edited: ShowResponse) => hasUnsavedChanges(edited, baseline), (i) =>
    applyClipDrag(document, drag, step(i)),
  ),
];
if (!results.every(Boolean)) {
  // An uncaught error makes vite-node exit with a failure.
  throw new Error('[bench] show model: an operation is over its limit');
}

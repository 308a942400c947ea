import { listOf } from './sequences';
import type { ActivationSequence, DmxFixture, ShowOutput, TimelineShow } from './types';

const UNSET_SHOW_SECONDS = 10;
const SHORTEST_SHOW_SECONDS = 0.5;

export const DMX_LANE_KEYS = [
  'redSequences',
  'greenSequences',
  'blueSequences',
  'whiteSequences',
  'strobeSequences',
] as const satisfies ReadonlyArray<keyof DmxFixture>;

function latestEnd(events: unknown, from: number): number {
  let end = from;
  for (const event of listOf<ActivationSequence>(events)) {
    const value = event.start + event.duration;
    if (Number.isFinite(value) && value > end) end = value;
  }
  return end;
}

/** The end of the show's last event in seconds, 0 without events; the motor track does not count. */
export function lastEventEnd(show: TimelineShow): number {
  let end = 0;
  for (const output of listOf<ShowOutput>(show.outputs)) end = latestEnd(output?.activationSequences, end);
  end = latestEnd(show.sounds?.ambient?.sequences, end);
  end = latestEnd(show.sounds?.trigger?.activationSequences, end);
  for (const fixture of listOf<DmxFixture>(show.dmx)) {
    for (const key of DMX_LANE_KEYS) end = latestEnd(fixture?.[key], end);
  }
  return end;
}

/** Seconds: a set duration grows with the events, an unset one is at least 10 s. */
export function showDurationSeconds(show: TimelineShow | null | undefined): number {
  if (!show) return UNSET_SHOW_SECONDS;
  const raw = Number(show.duration ?? 0) / 1000;
  const set = Number.isFinite(raw) && raw > 0 ? raw : 0;
  const end = lastEventEnd(show);
  return set > 0 ? Math.max(SHORTEST_SHOW_SECONDS, set, end) : Math.max(UNSET_SHOW_SECONDS, end);
}

export function durationText(show: TimelineShow): string {
  return String(Math.round(showDurationSeconds(show) * 1000));
}

export function syncShowDuration(show: TimelineShow): TimelineShow {
  const text = durationText(show);
  return show.duration === text ? show : { ...show, duration: text };
}

/** The program's run time in milliseconds, its post delay included. */
export function showRunMilliseconds(show: TimelineShow | null | undefined): number {
  if (!show) return 0;
  const delay = typeof show.postDelay === 'number' && Number.isFinite(show.postDelay) && show.postDelay > 0 ? show.postDelay : 0;
  return Math.round(showDurationSeconds(show) * 1000) + delay;
}

export function paddedOutput(k: number): ShowOutput {
  return {
    outputId: `output-${k}`,
    name: `Output ${k}`,
    enabled: true,
    programStart: null,
    programEnd: null,
    activationSequences: [],
  };
}

/** The list cut or padded to the controller's output count; the same list when it fits. */
export function resizeOutputs(outputs: unknown, count: number): ShowOutput[] {
  const list = listOf<ShowOutput>(outputs);
  const wanted = Math.max(0, Math.floor(count));
  if (list.length === wanted) return list;
  if (list.length > wanted) return list.slice(0, wanted);
  const padded = [...list];
  for (let k = list.length + 1; k <= wanted; k += 1) padded.push(paddedOutput(k));
  return padded;
}

export function sameOutputId(a: unknown, b: unknown): boolean {
  return String(a) === String(b);
}

/** The show with one output replaced; the same show when the change function returns the output itself. */
export function updateOutput(
  show: TimelineShow,
  outputId: string | number,
  change: (output: ShowOutput) => ShowOutput,
): TimelineShow {
  const outputs = listOf<ShowOutput>(show.outputs);
  const index = outputs.findIndex((output) => sameOutputId(output?.outputId, outputId));
  if (index < 0) return show;
  const next = change(outputs[index]!);
  if (next === outputs[index]) return show;
  const copy = [...outputs];
  copy[index] = next;
  return { ...show, outputs: copy };
}

export function setOutputEnabled(show: TimelineShow, outputId: string | number, enabled: boolean): TimelineShow {
  return updateOutput(show, outputId, (output) => (output.enabled === enabled ? output : { ...output, enabled }));
}

export function renameOutput(show: TimelineShow, outputId: string | number, name: string): TimelineShow {
  return updateOutput(show, outputId, (output) => (output.name === name ? output : { ...output, name }));
}

/** Always a new show, so that choosing the same frequency again still counts as an edit. */
export function setOutputPwm(show: TimelineShow, outputId: string | number, hz: number): TimelineShow {
  const outputs = listOf<ShowOutput>(show.outputs).map((output) =>
    sameOutputId(output?.outputId, outputId) ? { ...output, pwmFreqHz: hz } : output,
  );
  return { ...show, outputs };
}

// Live recording of output presses: armed, the first key starts it; keys 1–9
// and 0 hold outputs 1–10 on and become timeline events as they are released.
// The recorder keeps time by the clock at each key event, never by the
// device's answers.

import { addClip, listOf, newSequenceId, roundTime, showDurationSeconds, type ShowOutput, type TimelineShow } from '../../model';

export type RecorderPhase = 'idle' | 'armed' | 'recording';

export const SHORTEST_RECORDED_SECONDS = 0.05;
export const RECORD_STOP_MARGIN_MS = 250;

/** Keys that leave the recorder armed: modifiers, locks and keys that type nothing yet. */
export const NON_STARTING_KEYS: ReadonlySet<string> = new Set([
  'Shift',
  'Control',
  'Alt',
  'AltGraph',
  'Meta',
  'CapsLock',
  'NumLock',
  'ScrollLock',
  'Fn',
  'FnLock',
  'Tab',
  'Dead',
  'Unidentified',
]);

/** The output number a key holds: "1" … "9" → 1 … 9, "0" → 10. */
export function keyOutputNumber(key: string): number | null {
  if (key.length !== 1 || key < '0' || key > '9') return null;
  return key === '0' ? 10 : Number(key);
}

/** The show's output for output number n: the first of "output<n>" and "output-<n>" it lists. */
export function recordedOutput(show: TimelineShow, n: number): ShowOutput | null {
  const outputs = listOf<ShowOutput>(show.outputs);
  for (const id of [`output${n}`, `output-${n}`]) {
    const found = outputs.find((output) => String(output?.outputId) === id);
    if (found) return found;
  }
  return null;
}

/** The show with every enabled output's events removed; disabled outputs keep theirs. */
export function clearEnabledOutputs(show: TimelineShow): TimelineShow {
  const outputs = listOf<ShowOutput>(show.outputs);
  if (!outputs.some((output) => output?.enabled && listOf(output.activationSequences).length > 0)) return show;
  return {
    ...show,
    outputs: outputs.map((output) =>
      output?.enabled && listOf(output.activationSequences).length > 0 ? { ...output, activationSequences: [] } : output,
    ),
  };
}

/** The auto-stop: the timeline's length plus a quarter second. */
export const autoStopMs = (show: TimelineShow | null) => Math.round(showDurationSeconds(show) * 1000) + RECORD_STOP_MARGIN_MS;

export interface RecorderHost {
  /** The selected show of the latest working copy. */
  show(): TimelineShow | null;
  /** Changes the selected show; applied only from `began` on, while the recording owns the screen. */
  update(change: (show: TimelineShow) => TimelineShow): void;
  /** A device is open and a show selected. */
  canStart(): boolean;
  switchOutput(outputId: string, on: boolean): void;
  /** The recording began at `startMs`: play the trigger sound, start the motor capture. */
  began(startMs: number): void;
  /** Ends the motor capture, when one runs: its curve is committed and the motor stopped. */
  endCapture(): void;
  /** The Show Editor's Stop. */
  stopShow(): void;
  phaseChanged(phase: RecorderPhase): void;
}

interface HeldKey {
  outputId: string;
  sequenceId: string;
  /** Seconds since the start. */
  start: number;
}

export class ShowRecorder {
  private phaseNow: RecorderPhase = 'idle';
  private startMs = 0;
  private readonly held = new Map<string, HeldKey>();
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly host: RecorderHost,
    private readonly now: () => number = Date.now,
  ) {}

  get phase(): RecorderPhase {
    return this.phaseNow;
  }

  get startTime(): number {
    return this.startMs;
  }

  /** The Record button: stops a recording, else arms or disarms. */
  toggle(): void {
    if (this.phaseNow === 'recording') this.stop();
    else this.setPhase(this.phaseNow === 'armed' ? 'idle' : 'armed');
  }

  disarm(): void {
    if (this.phaseNow === 'armed') this.setPhase('idle');
  }

  /**
   * A key went down outside text fields; true when its default action is to be prevented.
   * `key` is its text, which chooses the output; `code` names the physical key
   * that is held, since a modifier pressed mid-hold changes the text of its release.
   */
  keyDown(key: string, repeat: boolean, code: string = key): boolean {
    if (this.phaseNow === 'armed') {
      if (key === 'Escape') {
        this.setPhase('idle');
        return true;
      }
      if (repeat || NON_STARTING_KEYS.has(key)) return false;
      this.start();
      return true;
    }
    if (this.phaseNow !== 'recording' || repeat || this.held.has(code)) return false;
    const n = keyOutputNumber(key);
    const show = this.host.show();
    const output = n === null || !show ? null : recordedOutput(show, n);
    if (!output || !output.enabled) return false;
    const outputId = String(output.outputId);
    this.held.set(code, { outputId, sequenceId: newSequenceId(), start: this.elapsedSeconds() });
    this.host.switchOutput(outputId, true);
    return true;
  }

  /** A key came up (`code` as given to `keyDown`); true when it ended a held output. */
  keyUp(code: string): boolean {
    return this.close(code);
  }

  /**
   * Ends every held output as if its key were released now: the window lost
   * the keyboard, so the release would never be seen.
   */
  releaseAll(): void {
    for (const key of [...this.held.keys()]) this.close(key);
  }

  stop(): void {
    if (this.phaseNow !== 'recording') return;
    this.clearTimer();
    this.host.endCapture();
    this.releaseAll();
    this.host.stopShow();
    this.setPhase('idle');
  }

  /** The screen closes or another device opens: a recording ends as on Stop, so nothing is left on or playing. */
  dispose(): void {
    this.clearTimer();
    this.stop();
    this.setPhase('idle');
  }

  private start(): void {
    if (!this.host.canStart()) {
      this.setPhase('idle');
      return;
    }
    this.held.clear();
    this.startMs = this.now();
    this.setPhase('recording');
    this.host.began(this.startMs);
    // Once the recording is the screen's own: a change before that is not applied.
    this.host.update(clearEnabledOutputs);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.stop();
    }, autoStopMs(this.host.show()));
  }

  private close(key: string): boolean {
    const held = this.held.get(key);
    if (!held) return false;
    this.held.delete(key);
    const duration = Math.max(SHORTEST_RECORDED_SECONDS, this.elapsedSeconds() - held.start);
    const event = { id: held.sequenceId, start: roundTime(held.start), duration: roundTime(duration) };
    this.host.update((show) => addClip(show, { kind: 'output', outputId: held.outputId }, event));
    this.host.switchOutput(held.outputId, false);
    return true;
  }

  private elapsedSeconds(): number {
    return (this.now() - this.startMs) / 1000;
  }

  private clearTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private setPhase(phase: RecorderPhase): void {
    if (phase === this.phaseNow) return;
    this.phaseNow = phase;
    this.host.phaseChanged(phase);
  }
}

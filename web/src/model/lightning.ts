import { newSequenceId, roundTime, sortSequences } from './sequences';
import type { ActivationSequence } from './types';

export interface LightningLanes {
  redSequences: ActivationSequence[];
  greenSequences: ActivationSequence[];
  blueSequences: ActivationSequence[];
  strobeSequences: ActivationSequence[];
}

type Strike = 'sheet' | 'multi' | 'single';

/**
 * A random lightning pattern for a fixture's colour lanes over the show's
 * length. Intensity 1–10: higher gives shorter gaps and more multi-flash
 * strikes. `random` draws uniformly from [0, 1).
 */
export function generateLightning(
  durationSeconds: number,
  intensity = 5,
  random: () => number = Math.random,
  newId: () => string = () => newSequenceId(),
): LightningLanes {
  const d = Math.min(1, Math.max(0.1, intensity / 10));
  const minGap = 0.4 + (1 - d) * 4;
  const maxGap = 4 + (1 - d) * 20;
  const multiShare = 0.15 + d * 0.65;
  const mostExtras = Math.round(1 + d * 4);
  const flashes: Array<{ start: number; duration: number }> = [];
  let t = roundTime(0.5 + random() * maxGap * 0.4);
  const flash = (length: number) => {
    if (t + length <= durationSeconds) flashes.push({ start: t, duration: length });
    t = roundTime(t + length);
  };
  while (t < durationSeconds - 0.05) {
    const strike: Strike = random() < 0.12 ? 'sheet' : random() < multiShare ? 'multi' : 'single';
    if (strike === 'sheet') {
      flash(roundTime(0.15 + random() * 0.35));
    } else if (strike === 'multi') {
      flash(roundTime(0.08 + random() * 0.12));
      const extras = 1 + Math.floor(random() * mostExtras);
      for (let i = 0; i < extras; i += 1) {
        t = roundTime(t + roundTime(0.04 + random() * 0.04));
        if (t >= durationSeconds - 0.03) break;
        flash(roundTime(0.02 + random() * 0.04));
      }
    } else {
      flash(roundTime(0.04 + random() * 0.11));
    }
    t = roundTime(t + roundTime(minGap + random() ** 1.5 * (maxGap - minGap)));
  }
  const lane = () => sortSequences(flashes.map((f) => ({ id: newId(), ...f })));
  return { redSequences: lane(), greenSequences: lane(), blueSequences: lane(), strobeSequences: [] };
}

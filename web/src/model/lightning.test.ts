// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { seededRandom } from '../testing/showFixtures';
import { generateLightning, sequenceEnd, type ActivationSequence } from './index';

const EPS = 1e-9;
const times = (lane: ActivationSequence[]) => lane.map((e) => [e.start, e.duration]);

/** Gaps between the end of one flash and the start of the next. */
function spacings(lane: ActivationSequence[]): number[] {
  return lane.slice(1).map((event, i) => event.start - sequenceEnd(lane[i]!));
}

// Flashes of one multi-flash strike follow each other after 0.04–0.08 s; a new
// strike comes after the gap of the intensity.
const STRIKE_SPACING: [number, number] = [0.04, 0.08];

describe('generateLightning', () => {
  it.each([
    [10, 30, 0.4, 4],
    [1, 30, 4, 22],
    [5, 60, 2.4, 14],
    [0, 45, 4, 22],
    [99, 20, 0.4, 4],
  ])('intensity %i over %i s: gaps between strikes of %d to %d s', (intensity, length, minGap, maxGap) => {
    for (let seed = 1; seed <= 40; seed += 1) {
      const { redSequences: red, greenSequences: green, blueSequences: blue, strobeSequences } = generateLightning(
        length,
        intensity,
        seededRandom(seed),
      );
      expect(red.length).toBeGreaterThan(0);
      expect(strobeSequences).toEqual([]);
      expect(times(green)).toEqual(times(red));
      expect(times(blue)).toEqual(times(red));
      const ids = new Set([...red, ...green, ...blue].map((e) => e.id));
      expect(ids.size).toBe(red.length * 3);
      expect(red[0]!.start).toBeGreaterThanOrEqual(0.5);
      expect(red[0]!.start).toBeLessThan(0.5 + maxGap * 0.4 + EPS);
      for (const event of red) {
        expect(sequenceEnd(event)).toBeLessThanOrEqual(length + EPS);
        expect(event.duration).toBeGreaterThanOrEqual(0.02);
        expect(event.duration).toBeLessThanOrEqual(0.5 + EPS);
        expect(Math.round(event.start * 1000) / 1000).toBe(event.start);
      }
      for (const gap of spacings(red)) {
        const inStrike = gap >= STRIKE_SPACING[0] - EPS && gap <= STRIKE_SPACING[1] + EPS;
        const betweenStrikes = gap >= minGap - 0.001 && gap <= maxGap + 0.001;
        expect(inStrike || betweenStrikes, `gap ${gap} (seed ${seed})`).toBe(true);
      }
    }
  });

  it('strikes more often at a higher intensity', () => {
    const count = (intensity: number) =>
      Array.from({ length: 20 }, (_, seed) => generateLightning(120, intensity, seededRandom(seed + 1)).redSequences.length).reduce(
        (a, b) => a + b,
      );
    expect(count(10)).toBeGreaterThan(count(1) * 3);
  });

  it('repeats with the same source and gives nothing when the show is too short', () => {
    expect(times(generateLightning(30, 5, seededRandom(7)).redSequences)).toEqual(times(generateLightning(30, 5, seededRandom(7)).redSequences));
    expect(generateLightning(0.5, 10, () => 0.99).redSequences).toEqual([]);
  });
});

// The motor program of a show as the motor lane draws it: one signed speed per
// 100 ms from the show's start, full forward at the top of the lane and full
// reverse at the bottom.

import type { MotorTrack } from '../model';

export const MOTOR_INTERVAL_MS = 100;
export const MOTOR_SPEED_LIMIT = 100;
/** The height of the drawing surface's coordinate space: 0 is full forward, 200 full reverse. */
export const CURVE_HEIGHT = 200;

const clampSpeed = (value: number) => Math.min(MOTOR_SPEED_LIMIT, Math.max(-MOTOR_SPEED_LIMIT, value));
const clamp01 = (value: number) => Math.min(1, Math.max(0, value));

/** Points of a curve for a timeline of `seconds`: one per 100 ms, at least two. */
export function curvePointCount(seconds: number): number {
  return Math.max(2, Math.round((seconds * 1000) / MOTOR_INTERVAL_MS));
}

/** The stored speeds fitted to `count` points: each rounded and clamped, cut or padded with 0. */
export function workingSpeeds(stored: readonly unknown[] | undefined, count: number): number[] {
  const speeds = new Array<number>(count).fill(0);
  const list = Array.isArray(stored) ? stored : [];
  for (let i = 0; i < count && i < list.length; i += 1) {
    const value = Number(list[i]);
    speeds[i] = Number.isFinite(value) ? clampSpeed(Math.round(value)) : 0;
  }
  return speeds;
}

/** The speeds of the show's first motor program, or none. */
export function storedSpeeds(motor: readonly MotorTrack[] | undefined): readonly unknown[] | undefined {
  const first = Array.isArray(motor) ? motor[0] : undefined;
  return Array.isArray(first?.speeds) ? first.speeds : undefined;
}

export interface SurfaceRect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface CurvePoint {
  index: number;
  speed: number;
}

/** The point under a pointer position; none when the surface has no width. */
export function pointAt(x: number, y: number, rect: SurfaceRect, count: number): CurvePoint | null {
  if (!(rect.width > 0)) return null;
  const fx = clamp01((x - rect.left) / rect.width);
  const fy = rect.height > 0 ? clamp01((y - rect.top) / rect.height) : 0.5;
  return {
    index: Math.round(fx * (count - 1)),
    speed: clampSpeed(Math.round((0.5 - fy) * CURVE_HEIGHT)),
  };
}

/**
 * Sets the point in `speeds` (changed in place). After a previous point at
 * another index every index between the two is set on the straight line
 * between their speeds, so a fast stroke leaves no gaps.
 */
export function applyPoint(speeds: number[], point: CurvePoint, previous: CurvePoint | null): void {
  if (!previous || previous.index === point.index) {
    speeds[point.index] = point.speed;
    return;
  }
  const step = point.index > previous.index ? 1 : -1;
  const span = point.index - previous.index;
  for (let i = previous.index; i !== point.index + step; i += step) {
    speeds[i] = Math.round(previous.speed + ((point.speed - previous.speed) * (i - previous.index)) / span);
  }
}

/** The show's `motor` for a whole curve: one program, or none when the motor never moves. */
export function motorFromSpeeds(speeds: readonly number[]): MotorTrack[] {
  if (speeds.every((speed) => speed === 0)) return [];
  return [{ start: 0, interval_ms: MOTOR_INTERVAL_MS, speeds: [...speeds] }];
}

export interface MotorSample {
  /** Seconds since the recording started. */
  t: number;
  /** Signed: negative is reverse. */
  speed: number;
}

/**
 * A recorded motor as a curve of `count` points: point i (at i × 0.1 s) takes
 * the latest sample at or before its time, 0 before the first sample.
 */
export function resampleCapture(samples: readonly MotorSample[], count: number): number[] {
  const sorted = [...samples].sort((a, b) => a.t - b.t);
  const speeds = new Array<number>(count).fill(0);
  let next = 0;
  let current = 0;
  for (let i = 0; i < count; i += 1) {
    // Compared in whole milliseconds so that 0.3 s and a sample at 0.3 s agree.
    const at = i * MOTOR_INTERVAL_MS;
    for (let sample = sorted[next]; sample && Math.round(sample.t * 1000) <= at; sample = sorted[next]) {
      current = sample.speed;
      next += 1;
    }
    speeds[i] = current;
  }
  return speeds;
}

/** The signed sample speed of a status: 0 … 100, negated for reverse. */
export function signedSpeed(speed: number, direction: string): number {
  const magnitude = Math.min(MOTOR_SPEED_LIMIT, Math.max(0, Math.round(speed)));
  return direction === 'reverse' && magnitude !== 0 ? -magnitude : magnitude;
}

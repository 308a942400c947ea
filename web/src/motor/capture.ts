// The motor's own dial recorded into a show: while a recording runs over
// Bluetooth the motor follows its dial and its status is sampled every 100 ms;
// at the end the samples become the show's curve and the motor is stopped.

import type { MotorStatus } from '../bridge/types';
import { curvePointCount, resampleCapture, signedSpeed, type MotorSample } from './curve';

export const CAPTURE_PERIOD_MS = 100;

export interface CaptureMotor {
  setEnable(enable: boolean): Promise<unknown>;
  setPotMode(enable: boolean): Promise<unknown>;
  setSpeed(speed: number): Promise<unknown>;
  getStatus(): Promise<MotorStatus | undefined>;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const ignore = () => undefined;

export class MotorCapture {
  private running = false;
  private samples: MotorSample[] = [];
  private startMs = 0;

  constructor(
    private readonly motor: CaptureMotor,
    private readonly now: () => number = Date.now,
  ) {}

  get active(): boolean {
    return this.running;
  }

  /** Arms the motor on its dial and samples it until `end`. */
  async start(startMs: number): Promise<void> {
    this.samples = [];
    this.startMs = startMs;
    this.running = true;
    try {
      // An end that came while arming has sent the closing commands: nothing follows them.
      await this.motor.setEnable(true);
      if (!this.running) return;
      await this.motor.setPotMode(true);
    } catch (error) {
      console.error('[motor-record] failed to arm motor', error);
    }
    while (this.running) {
      const passStart = this.now();
      await this.sample();
      const rest = CAPTURE_PERIOD_MS - (this.now() - passStart);
      if (this.running && rest > 0) await sleep(rest);
    }
  }

  /**
   * Ends the capture: the samples as a curve for a show of `seconds`, and the
   * motor stopped, off its dial and disabled. The three are handed to the
   * motor one after the other without waiting for their answers (the motor
   * keeps them in order); nothing more is sampled.
   */
  end(seconds: number): number[] {
    this.running = false;
    const speeds = resampleCapture(this.samples, curvePointCount(seconds));
    this.motor.setSpeed(0).catch(ignore);
    this.motor.setPotMode(false).catch(ignore);
    this.motor.setEnable(false).catch(ignore);
    return speeds;
  }

  private async sample(): Promise<void> {
    let status: MotorStatus | undefined;
    try {
      status = await this.motor.getStatus();
    } catch {
      return;
    }
    if (!status || !this.running) return;
    if (status.fault) this.motor.setSpeed(0).catch(ignore);
    this.samples.push({ t: (this.now() - this.startMs) / 1000, speed: signedSpeed(status.speed, status.direction) });
  }
}

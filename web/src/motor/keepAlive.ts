// Runs a motor over a LAN route: the run command is re-sent on an interval for
// as long as the motor should turn, so the controller stops it by itself when
// the re-sends stop. Never two runs in flight; a Stop is never undone by a run
// that was still on its way when it was pressed.

import { MOTOR_KEEPALIVE_MS } from '../routes/deviceClient';

export type MotorDirection = 'forward' | 'reverse';

export interface MotorRunSender {
  run(speed: number, direction: MotorDirection): Promise<unknown>;
  stop(): Promise<unknown>;
}

export class MotorKeepAlive {
  private timer: ReturnType<typeof setInterval> | null = null;
  private inFlight = false;
  // A commit that came while a run was in flight: sent as soon as it is answered.
  private pending = false;
  private stops = 0;
  private running = false;
  private speed = 50;
  private direction: MotorDirection = 'forward';

  constructor(
    private readonly sender: MotorRunSender,
    private readonly onError: (error: unknown) => void,
    private readonly intervalMs = MOTOR_KEEPALIVE_MS,
  ) {}

  get isRunning(): boolean {
    return this.running;
  }

  /** The speed and direction the next run carries; sent at once while running. */
  commit(speed: number, direction: MotorDirection): void {
    this.speed = speed;
    this.direction = direction;
    if (this.running) this.sendRun(true);
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    this.sendRun(true);
    this.timer = setInterval(() => this.sendRun(false), this.intervalMs);
  }

  /** Stops the re-sends and sends stop at once; `quiet` drops its failure (closing). */
  stop(quiet = false): Promise<void> {
    this.running = false;
    this.pending = false;
    this.stops += 1;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    return this.sender.stop().then(
      () => undefined,
      (error: unknown) => {
        if (!quiet) this.onError(error);
      },
    );
  }

  private sendRun(urgent: boolean): void {
    if (!this.running) return;
    if (this.inFlight) {
      if (urgent) this.pending = true;
      return;
    }
    this.inFlight = true;
    const stopsAtSend = this.stops;
    this.sender
      .run(this.speed, this.direction)
      .catch((error: unknown) => {
        if (this.running) this.onError(error);
      })
      .finally(() => {
        this.inFlight = false;
        if (this.stops !== stopsAtSend && !this.running) {
          // The run reached the controller after the stop did: stop it again.
          this.sender.stop().catch(() => undefined);
          return;
        }
        if (this.pending) {
          this.pending = false;
          this.sendRun(true);
        }
      });
  }
}

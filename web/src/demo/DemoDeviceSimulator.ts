// The demo controller: a small in-memory controller that answers the LAN calls
// addressed to "zelvo-demo" inside the front end. Nothing reaches the native side.

import { DEMO_DEVICE_ID, type DemoLanSimulator } from '../bridge/demoHook';
import type { LanCommandReply } from '../bridge/types';
import { parseShowJson, ambientSoundOf } from '../model';
import { useLiveOutputStore } from '../stores/liveOutputStore';
import {
  DEMO_BUILD_INFO,
  DEMO_DIAGNOSTICS,
  DEMO_OUTPUT_AMPERAGE,
  DEMO_STORAGE,
  initialDemoFiles,
} from './demoFiles';
import { activeAt, loadProgram, PLAYBACK_TICK_MS, type PlaybackProgram } from './demoPlayback';
import { demoSound } from './demoSound';

export const DEMO_LATENCY_MS = 45;

const NOT_ON_DEMO = 'not available on the demo device';
const NO_MOTOR = 'this controller has no motor driver';
const notInFolder = (file: string) => `${file} is not in the music folder chosen on this computer`;
const NO_AMBIENT = 'show.json declares no ambient program';

const withoutLeadingSlashes = (name: unknown) => (typeof name === 'string' ? name.replace(/^\/+/, '') : '');
const clone = <T,>(value: T): T => structuredClone(value);

/** "output3", "Output-3" and "3" are all "output-3"; anything else is no output. */
export function normalizeOutputId(output: unknown): string | null {
  const rest = String(output ?? '').replace(/^output-?/i, '');
  return /^\d+$/.test(rest) ? `output-${rest}` : null;
}

class Failure {
  constructor(readonly detail: string) {}
}

export class DemoDeviceSimulator implements DemoLanSimulator {
  private readonly files = initialDemoFiles();
  private readonly held: string[] = [];
  private ambient = false;
  /** The last volume the screens set: a preview with none of its own plays at it, as a controller would. */
  private volume: number | undefined;
  private playback: { timer: ReturnType<typeof setInterval>; program: PlaybackProgram } | null = null;
  private replies = 0;

  async sendCommand(command: string, args: Record<string, unknown>): Promise<LanCommandReply> {
    await this.latency();
    try {
      const data = this.answer(command, args ?? {});
      const reply: LanCommandReply = { id: this.nextId(), status: 'ok', detail: null };
      if (data !== undefined) reply.data = data;
      return reply;
    } catch (error) {
      if (!(error instanceof Failure)) throw error;
      return { id: this.nextId(), status: 'error', detail: error.detail };
    }
  }

  liveOutput(output: string, state: boolean): void {
    this.switchOutput(output, state);
  }

  async writeFileStaged(file: string, content: string): Promise<{ size: number }> {
    await this.latency();
    this.files.set(withoutLeadingSlashes(file), content);
    return { size: content.length };
  }

  private latency(): Promise<void> {
    return new Promise((resolve) => setTimeout(resolve, DEMO_LATENCY_MS));
  }

  private nextId(): string {
    this.replies += 1;
    return `demo-${this.replies}`;
  }

  /** The reply's data (undefined for none); a Failure for a refusal. */
  private answer(command: string, args: Record<string, unknown>): unknown {
    switch (command) {
      case 'read_file':
        return this.files.get(withoutLeadingSlashes(args.file)) ?? '';
      case 'list_files':
        return {
          storage: 'SPIFFS',
          path: '/',
          files: [...this.files].map(([name, text]) => ({ name, size: text.length, type: 'file' })),
        };
      case 'get_storage':
        return clone(DEMO_STORAGE);
      case 'get_build_info':
        return clone(DEMO_BUILD_INFO);
      case 'get_diagnostics':
        return clone(DEMO_DIAGNOSTICS);
      case 'get_output_amperage':
        return clone(DEMO_OUTPUT_AMPERAGE);
      case 'write_file': {
        const name = withoutLeadingSlashes(args.file);
        if (name === '') throw new Failure('no file specified');
        const content =
          typeof args.content === 'string' ? args.content : args.content === undefined || args.content === null ? '' : JSON.stringify(args.content);
        this.files.set(name, content);
        return { size: content.length };
      }
      case 'delete_file':
      case 'delete_media':
        this.files.delete(withoutLeadingSlashes(args.file));
        return undefined;
      case 'run_trigger':
        this.runTrigger(args);
        return undefined;
      case 'run_show':
        if (!this.declaresAmbient()) throw new Failure(NO_AMBIENT);
        this.setAmbient(true);
        return undefined;
      case 'stop_show':
      case 'stop_all':
      case 'reboot':
        this.stopEverything();
        return undefined;
      case 'audio_control':
        // What the screens play here plays on this computer: a stop stops all of it, a volume reaches it.
        if (args.action === 'stop') {
          this.setAmbient(false);
          demoSound().stopAll();
        }
        if (args.action === 'volume' && typeof args.value === 'number') {
          this.volume = args.value;
          demoSound().setVolume(args.value);
        }
        return undefined;
      case 'play_audio': {
        const file = typeof args.file === 'string' ? args.file.trim() : '';
        if (file === '') throw new Failure('no file specified');
        // A preview that plays nothing must not be answered as playing.
        if (!demoSound().preview(file, typeof args.volume === 'number' ? args.volume : this.volume)) throw new Failure(notInFolder(file));
        return undefined;
      }
      case 'set_output':
        this.switchOutput(args.output, args.state === 'on' || args.state === true || args.on === true);
        return undefined;
      case 'get_motor_status':
        // The controller reports no motor.
        return null;
      case 'download_file':
      case 'download_status':
      case 'ota_begin_url':
      case 'ota_status':
        throw new Failure(NOT_ON_DEMO);
      case 'motor_control':
      case 'motor_amp':
      case 'motor_pot_mode':
        throw new Failure(NO_MOTOR);
      default:
        // identify, set_led, clear_fault, ack_faults, reset_fault_counts, request_telemetry and the rest.
        return undefined;
    }
  }

  private runTrigger(args: Record<string, unknown>): void {
    const given = args.trigger ?? args.input ?? args.n ?? 0;
    const index = Number(given);
    if (!Number.isInteger(index) || index < 0) throw new Failure(`bad trigger input: ${String(given)}`);
    const fileName = `trigger${index + 1}.json`;
    const program = loadProgram(fileName, this.files.get(fileName));
    if (!program) throw new Failure(`failed to load config /${fileName}`);
    this.startPlayback(program);
  }

  private firstShowAmbient() {
    const show = parseShowJson(this.files.get('show.json'))?.shows[0];
    return show ? ambientSoundOf(show) : null;
  }

  private declaresAmbient(): boolean {
    const ambient = this.firstShowAmbient();
    return ambient !== null && ambient.enabled !== false;
  }

  private setAmbient(on: boolean): void {
    this.ambient = on;
    if (on) {
      const ambient = this.firstShowAmbient();
      const file = typeof ambient?.file === 'string' && ambient.file !== '' ? ambient.file : null;
      demoSound().startAmbient(file, typeof ambient?.volume === 'number' ? ambient.volume : undefined);
    } else {
      demoSound().stopAmbient();
    }
    if (!this.playback) this.publishResting();
  }

  private switchOutput(output: unknown, on: boolean): void {
    const id = normalizeOutputId(output);
    if (id === null) return;
    const at = this.held.indexOf(id);
    if (on && at < 0) this.held.push(id);
    if (!on && at >= 0) this.held.splice(at, 1);
    if (!this.playback) this.publishResting();
  }

  private publishResting(): void {
    useLiveOutputStore.getState().publish(DEMO_DEVICE_ID, {
      active: [...this.held],
      position: null,
      duration: null,
      program: null,
      ambient: this.ambient,
      source: 'simulated',
    });
  }

  private startPlayback(program: PlaybackProgram): void {
    this.stopPlayback();
    const startedAt = Date.now();
    const tick = () => {
      const t = (Date.now() - startedAt) / 1000;
      if (t >= program.length) {
        this.stopPlayback();
        return;
      }
      useLiveOutputStore.getState().publish(DEMO_DEVICE_ID, {
        active: activeAt(program.clips, t),
        position: t,
        duration: program.length,
        program: program.fileName,
        ambient: this.ambient,
        source: 'simulated',
      });
    };
    this.playback = { timer: setInterval(tick, PLAYBACK_TICK_MS), program };
    tick();
    if (this.playback) demoSound().scheduleTrigger(program.sound.file, program.sound.events, program.sound.volume);
  }

  private stopPlayback(): void {
    if (!this.playback) return;
    clearInterval(this.playback.timer);
    this.playback = null;
    demoSound().stopTrigger();
    useLiveOutputStore.getState().reset(DEMO_DEVICE_ID);
  }

  private stopEverything(): void {
    this.stopPlayback();
    demoSound().stopAll();
    this.held.length = 0;
    this.ambient = false;
    this.publishResting();
  }
}

// The show document as the editor holds it and the files it is read from and
// written to. Every record keeps the keys it was read with: the index
// signatures carry keys this front end does not know through every edit.

export type JsonObject = Record<string, unknown>;

export interface ActivationSequence {
  id: string;
  /** Seconds from the program start. */
  start: number;
  /** Seconds. */
  duration: number;
  /** DMX strobe events only, 1–255; absent means the fixture's default speed. */
  speed?: number;
  [key: string]: unknown;
}

export interface ShowOutput {
  outputId: string | number;
  name: string;
  enabled: boolean;
  programStart: unknown;
  programEnd: unknown;
  activationSequences: ActivationSequence[];
  /** Above 0 marks a PWM output. */
  pwmFreqHz?: number;
  [key: string]: unknown;
}

export type SoundSource = 'internal' | 'external';

export interface SoundConfig {
  /** Only false disables. */
  enabled?: boolean;
  /** "internal" or "external" once normalised; the editor may hold "local" until then. */
  source?: string;
  file?: string | null;
  directory?: string | null;
  mode?: string | null;
  order?: string[] | null;
  volume?: number;
  bass?: number;
  treble?: number;
  gain?: number | null;
  sequences?: ActivationSequence[];
  /** Trigger sound only; kept equal to `sequences`. */
  activationSequences?: ActivationSequence[];
  [key: string]: unknown;
}

export interface ShowSounds {
  ambient?: SoundConfig;
  trigger?: SoundConfig;
  [key: string]: unknown;
}

export type DmxChannelKey = 'red' | 'green' | 'blue' | 'white' | 'dimmer' | 'strobe' | 'speed';

export interface DmxFixture {
  /** 1–512, unique within the show. */
  address: number;
  name: string;
  hasWhite: boolean;
  channelMap?: Partial<Record<DmxChannelKey, number>>;
  redSequences?: ActivationSequence[];
  greenSequences?: ActivationSequence[];
  blueSequences?: ActivationSequence[];
  whiteSequences?: ActivationSequence[];
  strobeSequences?: ActivationSequence[];
  [key: string]: unknown;
}

export interface MotorTrack {
  start: number;
  interval_ms: number;
  /** −100…100 percent per interval; negative is reverse. */
  speeds: number[];
  [key: string]: unknown;
}

export interface MotorReset {
  enabled: boolean;
  direction: 'A' | 'B';
  park: boolean;
}

export interface TimelineShow {
  id: number | string;
  name: string;
  /** Milliseconds as a decimal text (a number as some files hold it); null when not set. */
  duration?: string | number | null;
  isEnabled: boolean;
  /** "manual", "scheduled", or any other text as read. */
  triggerType: string;
  /** Device-local wall time YYYY-MM-DDTHH:MM. */
  scheduleTime?: string | null;
  /** Absent only on shows read from show.json before they are sized to a controller. */
  outputs?: ShowOutput[];
  sounds?: ShowSounds;
  dmx?: DmxFixture[];
  motor?: MotorTrack[];
  interruptible?: boolean;
  /** Zero-based input indexes, ascending; empty means any input. */
  interruptInputs?: number[];
  postDelayEnabled?: boolean;
  /** Milliseconds. */
  postDelay?: number;
  motorReset?: MotorReset;
  [key: string]: unknown;
}

export type RetriggerMode = 'restart' | 'none';

export interface TriggerPolicy {
  enabled?: boolean;
  retrigger_mode?: RetriggerMode;
  cooldown_ms?: number;
}

/** Entries of a trigger file's list after the first, kept as read (see readers). */
export const EXTRA_TRIGGER_ENTRIES: unique symbol = Symbol('extraTriggerEntries');

export interface ShowResponse {
  shows: TimelineShow[];
  policy?: TriggerPolicy;
  /**
   * Symbol-keyed so that it survives object spreads yet stays out of every JSON
   * text of the document: the editor's unsaved-changes test, library files and
   * show files on the computer.
   */
  [EXTRA_TRIGGER_ENTRIES]?: readonly unknown[];
  [key: string]: unknown;
}

export interface UtcSchedule {
  /** "HH:MM:00" in UTC. */
  scheduleTime: string;
  scheduleYear: number;
  /** 1–12. */
  scheduleMonth: number;
  scheduleDay: number;
}

export interface TriggerSoundEntry {
  trigger: SoundConfig;
}

export interface TriggerEntry {
  id: number | string;
  name: string;
  isEnabled: boolean;
  triggerType: string;
  duration: string;
  showDuration: string;
  scheduleTime?: string;
  scheduleYear?: number;
  scheduleMonth?: number;
  scheduleDay?: number;
  preDelay: string;
  postDelay: string;
  interruptible?: boolean;
  interruptInputs?: number[];
  postDelayEnabled?: boolean;
  motorReset?: MotorReset;
  outputs: ShowOutput[];
  sounds: TriggerSoundEntry;
  dmx?: DmxFixture[];
  motor?: MotorTrack[];
}

export interface TriggerFile {
  enabled?: boolean;
  retrigger_mode?: RetriggerMode;
  cooldown_ms?: number;
  /** One entry per show; entries carried from the file that was read follow as read. */
  triggers: TriggerEntry[];
}

export interface ControllerOutput {
  id?: string | number;
  type?: string;
  sensing?: { model?: string; [key: string]: unknown };
  [key: string]: unknown;
}

export interface ControllerPeripherals {
  outputs: ControllerOutput[];
  /** The input list, spelled so by the firmware. */
  intputs?: Array<{ id?: unknown; [key: string]: unknown }>;
  inputs?: unknown;
  dmx?: unknown;
  led?: unknown;
  audio?: Array<{ id?: unknown; power?: unknown; [key: string]: unknown }>;
  [key: string]: unknown;
}

export interface ControllerConfig {
  peripherals: ControllerPeripherals;
  modules?: { rtc?: boolean | string; lora?: boolean | string; motor?: boolean | string; [key: string]: unknown };
  memory?: { flash?: string; psram?: string; extflash?: string; [key: string]: unknown };
  id?: unknown;
  name?: unknown;
  firmware?: unknown;
  [key: string]: unknown;
}

export type SystemConfig = JsonObject;

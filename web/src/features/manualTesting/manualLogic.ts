// The pure rules of the Manual Testing tab: which outputs and sub-tabs a
// controller has, which key holds which output, the amplifier modes and the
// equaliser presets.

import { outputNumber } from '../../bridge/models';
import { hasDmx, hasLed, hasMotor, switchedOutputIds } from '../../model/controller';
import type { ControllerConfig } from '../../model/types';

export type ManualSubTab = 'outputs' | 'audio' | 'led' | 'dmx' | 'motor' | 'mesh';

export interface ManualOutput {
  id: string;
  /** The number the device's output commands take. */
  number: string;
  label: string;
}

export function manualOutputs(controller: ControllerConfig | null | undefined): ManualOutput[] {
  return switchedOutputIds(controller).map(({ id }) => {
    const number = outputNumber(id);
    return { id, number, label: `Output ${number}` };
  });
}

/** The list position a number key holds: "1"–"9" the first nine, "0" the tenth. */
export function keyOutputIndex(key: string): number | null {
  if (key.length !== 1 || key < '0' || key > '9') return null;
  return key === '0' ? 9 : Number(key) - 1;
}

/** Keys typed into a field belong to the field, not to the outputs. */
export function isTypingTarget(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).tagName !== 'string') return false;
  const element = target as HTMLElement;
  const tag = element.tagName.toLowerCase();
  return tag === 'input' || tag === 'textarea' || tag === 'select' || element.isContentEditable;
}

/** The PWM field's text as a frequency: not a number gives 0, below 0 gives 0. */
export function pwmFrequency(text: string): number {
  const value = Number(text);
  return Number.isFinite(value) ? Math.max(0, Math.round(value)) : 0;
}

export type AmpChannel = 'LEFT' | 'RIGHT';
export type AmpMode = 'BTL' | 'PBTL_LEFT' | 'PBTL_RIGHT';

/** Bridged (boost) mode drives one channel; off, both channels run plain. */
export function ampMode(boost: boolean, channel: AmpChannel): AmpMode {
  if (!boost) return 'BTL';
  return channel === 'RIGHT' ? 'PBTL_RIGHT' : 'PBTL_LEFT';
}

export interface EqPreset {
  name: string;
  bass: number;
  treble: number;
}

export const EQ_PRESETS: readonly EqPreset[] = [
  { name: 'Flat', bass: 0, treble: 0 },
  { name: 'Bass Boost', bass: 8, treble: -2 },
  { name: 'Treble Boost', bass: -2, treble: 8 },
  { name: 'V-Shape', bass: 6, treble: 6 },
];

const signed = (value: number) => (value >= 0 ? `+${value}` : `${value}`);

export const presetValues = (preset: EqPreset) => `B:${signed(preset.bass)} T:${signed(preset.treble)}`;

/** "+3 dB" above zero, "0 dB" and "-3 dB" otherwise. */
export const toneText = (value: number) => (value > 0 ? `+${value} dB` : `${value} dB`);

export { hasMotor };

export interface SubTabAvailability {
  led: boolean;
  dmx: boolean;
  motor: boolean;
}

export function subTabAvailability(controller: ControllerConfig | null | undefined, buildInfo: unknown): SubTabAvailability {
  return { led: hasLed(controller), dmx: hasDmx(controller), motor: hasMotor(controller, buildInfo) };
}

/** The sub-tab to show: one the device lacks falls back to the outputs. */
export function shownSubTab(active: string, available: SubTabAvailability): ManualSubTab {
  if (active === 'audio' || active === 'outputs') return active;
  if ((active === 'led' || active === 'dmx' || active === 'motor') && available[active]) return active;
  return 'outputs';
}

/** The reading without the output's value: once the output is off, its last draw is no longer what it draws. */
export function withoutOutputReading(reading: Readonly<Record<string, number | null>>, outputId: string): Record<string, number | null> {
  const n = outputNumber(outputId);
  const keys = new Set([outputId, n, `output${n}`, `output-${n}`]);
  if (!Object.keys(reading).some((key) => keys.has(key))) return reading as Record<string, number | null>;
  return Object.fromEntries(Object.entries(reading).filter(([key]) => !keys.has(key)));
}

/** Whether a reading holds a value for any output (a reply of only empty entries reports nothing). */
export const readingHasValues = (reading: Readonly<Record<string, number | null>>) =>
  Object.values(reading).some((value) => typeof value === 'number');

// What the output options dialog reads, checks and writes: the per-output
// overcurrent thresholds, the live test's current reading, and the PWM field.

import { DEFAULT_AMP_THRESHOLD, OUTPUT_SETTINGS_PATH, parseAmpThresholds, withAmpThreshold } from '../../../bridge/ble';
import { errorText } from '../../../bridge/errors';
import type { AmperageReading } from '../../../faults/amperage';

export const PWM_MAX = 100;
export const THRESHOLD_MAX = 10;

export const THRESHOLD_RANGE_ERROR = 'Must be 0–10 A (0 = disabled).';
export const NO_THRESHOLDS = 'The device did not return its thresholds.';
export const READ_FAILED = 'Could not read the thresholds.';
export const SAVED_OVER_WIFI = 'Saved. Over WiFi this takes effect after the device restarts.';
export const SAVED_FOR_RESTART = 'Saved. This takes effect after the device restarts.';
export const NO_READING = 'The device did not return a reading.';
export const NO_CURRENT_FOR_OUTPUT = 'This device does not report current for this output.';
export const CURRENT_NEEDS_ROUTE = 'Current can only be read over Bluetooth or WiFi — switch the Connection type.';

/** The field's text for the output at `index`: its threshold to two decimals, the default beyond the list. */
export function thresholdText(thresholds: readonly number[], index: number): string {
  return (thresholds[index] ?? DEFAULT_AMP_THRESHOLD).toFixed(2);
}

/** The typed threshold in amperes, or the range error. An empty field is no number. */
export function parseThreshold(text: string): { value: number } | { error: string } {
  const trimmed = text.trim();
  const value = trimmed === '' ? Number.NaN : Number(trimmed);
  if (!Number.isFinite(value) || value < 0 || value > THRESHOLD_MAX) return { error: THRESHOLD_RANGE_ERROR };
  return { value };
}

/** The whole list to write: the list as read, padded with the default up to the output, with the output's value set. */
export const thresholdsToWrite = (thresholds: readonly number[], index: number, value: number) =>
  withAmpThreshold(thresholds, index, value);

/** A read whose outcome the field shows: the list, or the error that blocks Apply. */
export type ThresholdRead = { thresholds: number[] } | { error: string };

// The device answers a read of a file it does not hold with "not_found": it
// then keeps no thresholds of its own, which is the empty list.
const FILE_MISSING = /\bnot_found\b|file not found/i;

/**
 * The outcome of reading "/output_settings.json" over WiFi. An ok reply with no
 * content is the empty list, and so is a device that holds no such file; any
 * other refusal or a transport failure is an error, so nothing is written over
 * thresholds that could not be read.
 */
export function wifiThresholdRead(reply: { text: string } | { failure: string }): ThresholdRead {
  if ('failure' in reply) return FILE_MISSING.test(reply.failure) ? { thresholds: [] } : { error: reply.failure };
  if (reply.text.trim() === '') return { thresholds: [] };
  const thresholds = parseAmpThresholds(reply.text);
  return thresholds ? { thresholds } : { error: NO_THRESHOLDS };
}

/** The settings file's JSON, the same text SET_OUTPUT_SETTINGS carries: ids are the 1-based positions. */
export const outputSettingsJson = (thresholds: readonly number[]) =>
  JSON.stringify({ outputs: thresholds.map((amp, i) => ({ id: String(i + 1), amp_threshold: amp })) });

// A sealed frame carries 224 bytes of plaintext; a request spends two on its
// version and opcode and three on the body record's tag and length.
const SEALED_BODY_MAX = 224 - 5;

/** Whether a request body fits one sealed frame of the secure protocol. */
export const fitsOneSealedFrame = (body: string) => new TextEncoder().encode(body).length <= SEALED_BODY_MAX;

/** A refusal to seal the settings command: the frame was over the limit after all. */
export const isSealLimitFailure = (message: string) => /^could not seal SET_OUTPUT_SETTINGS\b.*sealed limit/.test(message);

/**
 * The Bluetooth write of the thresholds. The command that sets them takes one
 * frame, and the protocol has no multi-frame form of it; on the secure protocol
 * seven or more outputs do not fit, so the same JSON is written as the settings
 * file with the staged upload, which the device reads when it starts.
 */
export function bleThresholdWrite(thresholds: readonly number[], secure: boolean): { commandText: string; afterRestart: boolean } {
  const body = outputSettingsJson(thresholds);
  if (secure && !fitsOneSealedFrame(body)) return { commandText: settingsFileText(body), afterRestart: true };
  return { commandText: `SET_OUTPUT_SETTINGS:${body}`, afterRestart: false };
}

/** The staged upload of the settings file. */
export const settingsFileText = (body: string) => `SAVE_FILE:${OUTPUT_SETTINGS_PATH}:${body}`;

/**
 * Writes the thresholds over Bluetooth with `send` (one command text, its
 * failure thrown); answers whether they take effect only after a restart. A
 * refusal to seal the command (a device that takes more than its session
 * said) is met with the file write too, never shown as it is.
 */
export async function writeThresholdsOverBle(
  thresholds: readonly number[],
  secure: boolean,
  send: (commandText: string) => Promise<unknown>,
): Promise<{ afterRestart: boolean }> {
  const write = bleThresholdWrite(thresholds, secure);
  try {
    await send(write.commandText);
  } catch (failure) {
    if (write.afterRestart || !isSealLimitFailure(errorText(failure))) throw failure;
    await send(settingsFileText(outputSettingsJson(thresholds)));
    return { afterRestart: true };
  }
  return { afterRestart: write.afterRestart };
}

/** The outcome of GET_OUTPUT_SETTINGS: the reply as read by the Bluetooth wrapper. */
export const bleThresholdRead = (thresholds: number[] | undefined): ThresholdRead =>
  thresholds ? { thresholds } : { error: NO_THRESHOLDS };

const bareId = (outputId: string) => outputId.replace(/^output-?/i, '');

/** The key an output is switched by in the live test: "output<n>". */
export const liveOutputKey = (outputId: string) => `output${bareId(outputId)}`;

/** The output's current in the reading: by its id, its bare number, then "output<n>" and "output-<n>". */
export function readingFor(reading: AmperageReading, outputId: string): number | null {
  const bare = bareId(outputId);
  const n = Number.parseInt(bare, 10);
  const keys = [outputId, bare, ...(Number.isFinite(n) ? [`output${n}`, `output-${n}`] : [])];
  for (const key of keys) {
    const value = reading[key];
    if (typeof value === 'number') return value;
  }
  return null;
}

/** The PWM value after an arrow press: one step, kept within 0…100. */
export const pwmStep = (value: number, delta: 1 | -1) => Math.min(PWM_MAX, Math.max(0, value + delta));

/** A typed PWM value, taken as it is when it is a finite number of at least 0; otherwise nothing changes. */
export function typedPwm(text: string): number | null {
  if (text.trim() === '') return null;
  const value = Number(text);
  return Number.isFinite(value) && value >= 0 ? value : null;
}

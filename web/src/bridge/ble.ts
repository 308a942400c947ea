import { callCommand } from './native';
import { commandNameOf } from './commandText';
import type { BleScanSnapshot, MotorStatus, SentCommand, SentSnapshot } from './types';

const PREVIEW_LIMIT = 120;
// WiFi passwords travel in this command's argument.
const REDACTED_COMMANDS = new Set(['SET_WIFI']);

/** The payload part of the "[ble-send]" line. */
export function sendPreview(commandText: string): string {
  const colon = commandText.indexOf(':');
  if (colon < 0) return '(none)';
  if (REDACTED_COMMANDS.has(commandText.slice(0, colon))) return '<redacted>';
  const payload = commandText.slice(colon + 1);
  return payload.length > PREVIEW_LIMIT ? `${payload.slice(0, PREVIEW_LIMIT)}…` : payload;
}

export function sendBleCommand(deviceId: string, commandText: string): Promise<SentSnapshot> {
  console.info(`[ble-send] → ${commandNameOf(commandText)} to ${deviceId} | payload: ${sendPreview(commandText)}`);
  return callCommand<SentSnapshot>('send_ble_command', { deviceId, commandText });
}

/** One write without waiting for the device: momentary output presses. */
export function sendBleCommandQuick(deviceId: string, commandText: string): Promise<SentCommand | null> {
  return callCommand<SentCommand | null>('send_ble_command_quick', { deviceId, commandText });
}

/**
 * The reply to a command, as JSON text, when the device's session in the
 * snapshot last answered that command; undefined otherwise.
 */
export function replyFromSnapshot(
  snapshot: BleScanSnapshot | null | undefined,
  deviceId: string,
  commandText: string,
): string | undefined {
  const session = snapshot?.discoveredDevices.find((s) => s.deviceId === deviceId);
  if (!session || session.lastResponseCommand !== commandNameOf(commandText)) return undefined;
  return session.lastResponsePayload ?? undefined;
}

/** A reply as a JSON object: texts are parsed; arrays, null and unreadable texts give nothing. */
export function readReplyObject(reply: unknown): Record<string, unknown> | undefined {
  let value = reply;
  if (typeof reply === 'string') {
    const text = reply.trim();
    if (text === '') return undefined;
    try {
      value = JSON.parse(text);
    } catch {
      return undefined;
    }
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return undefined;
  return value as Record<string, unknown>;
}

function numberOr(value: unknown, fallback: number): number {
  return typeof value === 'number' ? value : fallback;
}

export function parseMotorStatus(reply: unknown): MotorStatus | undefined {
  const o = readReplyObject(reply);
  if (!o || typeof o.enabled !== 'boolean' || typeof o.speed !== 'number') return undefined;
  return {
    enabled: o.enabled,
    speed: o.speed,
    direction: o.direction === 'reverse' ? 'reverse' : 'forward',
    fault: o.fault === true,
    potMode: o.pot_mode === true,
    potMv: numberOr(o.pot_mv, 0),
    amps: numberOr(o.amps, 0),
    ampLimit: numberOr(o.amp_limit, 0),
    faultLatched: o.fault_latched === true,
    debounceMs: numberOr(o.debounce_ms, 200),
    maxTrips: numberOr(o.max_trips, 6),
    tripMode: o.trip_mode === 'count' ? 'count' : 'window',
    windowMs: numberOr(o.window_ms, 10000),
  };
}

export const DEFAULT_AMP_THRESHOLD = 1.4;
export const OUTPUT_SETTINGS_PATH = '/output_settings.json';

export function parseAmpThresholds(reply: unknown): number[] | undefined {
  const o = readReplyObject(reply);
  if (!o || !Array.isArray(o.outputs)) return undefined;
  return o.outputs.map((entry: unknown) => {
    const threshold = entry !== null && typeof entry === 'object' ? (entry as { amp_threshold?: unknown }).amp_threshold : undefined;
    return typeof threshold === 'number' ? threshold : DEFAULT_AMP_THRESHOLD;
  });
}

/** A copy of the list with output index `index` set, padded with the default. */
export function withAmpThreshold(thresholds: readonly number[], index: number, value: number): number[] {
  const next = thresholds.slice();
  while (next.length <= index) next.push(DEFAULT_AMP_THRESHOLD);
  next[index] = value;
  return next;
}


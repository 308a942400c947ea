// The output currents a controller reports in its reply to an output-current
// read, keyed so that an output id of any form ("3", "output3", "output-3")
// finds its value.

import { readReplyObject } from '../bridge/ble';

/** Output key → amps; null when the device gave no number. */
export type AmperageReading = Record<string, number | null>;

const ampsOf = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);

// A flat reply names its outputs by its member names; the reply to an output-current
// read is also a status report, so its report members (a fault sequence of 0, a
// boot of 1) are no currents and must not pass for a reading.
const NOT_OUTPUTS = new Set(['count', 'boot', 'up', 'fault_seq', 'show', 'faults']);

export function readAmperageReading(reply: unknown): AmperageReading | undefined {
  const o = readReplyObject(reply);
  if (!o) return undefined;
  const list = Array.isArray(o.outputs) ? o.outputs : Array.isArray(o.relays) ? o.relays : undefined;
  const reading: AmperageReading = {};
  if (list) {
    for (const element of list) {
      if (element === null || typeof element !== 'object') continue;
      const { id, amps } = element as { id?: unknown; amps?: unknown };
      if (typeof id !== 'number' || !Number.isFinite(id)) continue;
      const value = ampsOf(amps);
      reading[String(id)] = value;
      reading[`output${id}`] = value;
      reading[`output-${id}`] = value;
    }
    return reading;
  }
  for (const [key, value] of Object.entries(o)) if (!NOT_OUTPUTS.has(key)) reading[key] = ampsOf(value);
  return reading;
}

/** "0.50 A", or "—" when the reading holds no number for the output. */
export function amperageText(reading: AmperageReading, outputId: string): string {
  const value = reading[outputId];
  return typeof value === 'number' ? `${value.toFixed(2)} A` : '—';
}

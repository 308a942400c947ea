// The status report a controller sends by itself over the LAN, and the payload
// of its reply to an output-current read: its boot, uptime, show state and the
// outputs it has cut or counted trips on since it booted.

import { readReplyObject } from '../bridge/ble';

export const FAULT_SEVERITIES = ['info', 'warn', 'error', 'critical'] as const;
export type FaultSeverity = (typeof FAULT_SEVERITIES)[number];

export const OVERCURRENT = 'OUTPUT_OVERCURRENT';
export const OPEN_CIRCUIT = 'OUTPUT_OPEN_CIRCUIT';

export interface OutputFault {
  outputId: string;
  code: string;
  severity: FaultSeverity;
  /** Amps measured at the trip. */
  measured: number;
  /** The limit in amps. */
  threshold: number;
  /** Controller uptime in milliseconds at the trip. */
  at: number;
  /** Trips of this output since boot. */
  count: number;
  /** The output is cut now; otherwise the fault has cleared. */
  active: boolean;
}

export interface ShowRunState {
  running: boolean;
  /** 0-based index of the running trigger, or null for none. */
  trigger: number | null;
  ambient: boolean;
  triggerAudio: boolean;
}

export interface StatusReport {
  boot: string;
  /** Controller uptime in milliseconds when the report was made. */
  up: number;
  show: ShowRunState | null;
  faults: OutputFault[];
}

const isNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);
const numberOr = (value: unknown, fallback: number) => (isNumber(value) ? value : fallback);

function faultCode(o: Record<string, unknown>): string {
  if (typeof o.code === 'string' && o.code !== '') return o.code;
  if (typeof o.kind === 'string') {
    if (o.kind === 'over') return OVERCURRENT;
    if (o.kind === 'under') return OPEN_CIRCUIT;
    return o.kind.toUpperCase();
  }
  return 'UNKNOWN';
}

function faultSeverity(value: unknown, code: string): FaultSeverity {
  if ((FAULT_SEVERITIES as readonly unknown[]).includes(value)) return value as FaultSeverity;
  return code === OVERCURRENT ? 'error' : 'warn';
}

function readFault(value: unknown): OutputFault | undefined {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return undefined;
  const o = value as Record<string, unknown>;
  let outputId: string;
  if (typeof o.id === 'string') outputId = o.id;
  else if (isNumber(o.id)) outputId = `output${o.id}`;
  else return undefined;
  const code = faultCode(o);
  return {
    outputId,
    code,
    severity: faultSeverity(o.sev, code),
    measured: numberOr(o.measured, 0),
    threshold: numberOr(o.threshold, 0),
    at: isNumber(o.at) ? o.at : numberOr(o.at_ms, 0),
    count: numberOr(o.count, 0),
    active: o.active === true,
  };
}

function readShow(value: unknown): ShowRunState | null {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const o = value as Record<string, unknown>;
  if (typeof o.running !== 'boolean') return null;
  return {
    running: o.running,
    trigger: isNumber(o.trigger) && o.trigger >= 0 ? o.trigger : null,
    ambient: o.ambient === true,
    triggerAudio: o.trigger_audio === true,
  };
}

/**
 * A payload (JSON text or parsed object) as a status report; undefined when it
 * is no object or carries no numeric `fault_seq`, as a plain reply does.
 */
export function readStatusReport(payload: unknown): StatusReport | undefined {
  const o = readReplyObject(payload);
  if (!o || !isNumber(o.fault_seq)) return undefined;
  const faults = Array.isArray(o.faults) ? o.faults.map(readFault).filter((f): f is OutputFault => f !== undefined) : [];
  return {
    // Some controllers number their boots: the number names the boot as well as a text.
    boot: typeof o.boot === 'string' ? o.boot : isNumber(o.boot) ? String(o.boot) : '',
    up: numberOr(o.up, 0),
    show: readShow(o.show),
    faults,
  };
}

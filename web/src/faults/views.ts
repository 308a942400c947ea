// What the screens show of a device's faults: its summary, the groups and the
// texts of each fault. Pure functions of a report, with hooks that follow the store.

import { useFaultStore, totalTrips, type FaultAck } from './faultStore';
import { OPEN_CIRCUIT, OVERCURRENT, type OutputFault, type ShowRunState, type StatusReport } from './report';

export type FaultTone = 'high' | 'low';
export type FaultState = 'active' | 'history';

export interface FaultSummary {
  active: OutputFault[];
  history: OutputFault[];
  state: FaultState | null;
  tone: FaultTone | null;
  up: number;
}

export interface FaultGroup {
  code: string;
  label: string;
  tone: FaultTone;
  faults: OutputFault[];
}

export function isHigh(fault: OutputFault): boolean {
  if (fault.code === OVERCURRENT) return true;
  if (fault.code === OPEN_CIRCUIT) return false;
  return fault.severity === 'error' || fault.severity === 'critical';
}

const toneOf = (fault: OutputFault): FaultTone => (isHigh(fault) ? 'high' : 'low');

export function faultSummary(report: StatusReport | undefined): FaultSummary {
  const faults = report?.faults ?? [];
  const active = faults.filter((f) => f.active);
  const history = faults.filter((f) => !f.active && f.count > 0);
  const state: FaultState | null = active.length > 0 ? 'active' : history.length > 0 ? 'history' : null;
  const current = state === 'active' ? active : history;
  const tone: FaultTone | null = current.some(isHigh) ? 'high' : current.length > 0 ? 'low' : null;
  return { active, history, state, tone, up: report?.up ?? 0 };
}

const bareOutputId = (id: string) => id.replace(/^output-?/i, '').trim();

/** The report's faults of one output; ids match with or without the "output" word. */
export function outputFaults(report: StatusReport | undefined, outputId: string): OutputFault[] {
  const wanted = bareOutputId(outputId);
  if (wanted === '' || !report) return [];
  return report.faults.filter((fault) => bareOutputId(fault.outputId) === wanted);
}

/** The 1-based number of the running trigger, or null. */
export function triggerNumber(show: ShowRunState | null | undefined): number | null {
  const index = show?.trigger;
  if (index === null || index === undefined || index < 0 || !Number.isInteger(index)) return null;
  return index + 1;
}

export function hasUnacknowledged(report: StatusReport | undefined, ack: FaultAck | undefined): boolean {
  if (!report) return false;
  if (report.faults.some((f) => f.active)) return true;
  const total = totalTrips(report);
  if (total === 0) return false;
  if (!ack) return true;
  return report.boot !== ack.boot || total > ack.total;
}

export function faultOutputLabel(outputId: string): string {
  if (!/^output/i.test(outputId)) return outputId;
  const rest = outputId.replace(/^output-?/i, '');
  return rest === '' ? outputId : `Output ${rest}`;
}

const GROUP_LABELS: Readonly<Record<string, string>> = { [OVERCURRENT]: 'High current', [OPEN_CIRCUIT]: 'Low current' };

/** Groups by code in the order codes first occur, high groups first. */
export function groupFaults(faults: readonly OutputFault[]): FaultGroup[] {
  const groups: FaultGroup[] = [];
  for (const fault of faults) {
    const group = groups.find((g) => g.code === fault.code);
    if (group) group.faults.push(fault);
    else groups.push({ code: fault.code, label: GROUP_LABELS[fault.code] ?? fault.code, tone: toneOf(fault), faults: [fault] });
  }
  // Array sort is stable, so groups of one tone keep their order.
  return groups.sort((a, b) => (a.tone === b.tone ? 0 : a.tone === 'high' ? -1 : 1));
}

const amps = (value: number) => value.toFixed(2);

export function readingText(fault: OutputFault): string {
  const base = `${amps(fault.measured)} A`;
  if (fault.code === OVERCURRENT) return `${base} against a ${amps(fault.threshold)} A limit`;
  if (fault.code === OPEN_CIRCUIT) return `${base} drawn`;
  return base;
}

const counted = (n: number, unit: string) => `${n} ${unit}${n === 1 ? '' : 's'} ago`;

/** How long ago the fault tripped, by the report's uptime; null when that cannot be told. */
export function ageText(fault: OutputFault, up: number): string | null {
  if (up === 0 || fault.at <= 0 || fault.at > up) return null;
  const s = Math.round((up - fault.at) / 1000);
  if (s < 10) return 'just now';
  if (s < 60) return `${s} seconds ago`;
  const m = Math.round(s / 60);
  if (m < 60) return counted(m, 'minute');
  return counted(Math.round(m / 60), 'hour');
}

export function metaText(fault: OutputFault, up: number): string {
  const parts: string[] = [];
  if (!fault.active) parts.push('cleared');
  if (fault.count > 1) parts.push(`${fault.count} trips`);
  const age = ageText(fault, up);
  if (age) parts.push(age);
  return parts.join(' · ');
}

/** "<label> — <reading>", with the meta text after " · " when there is one. */
export function faultLine(fault: OutputFault, up: number): string {
  const meta = metaText(fault, up);
  return `${faultOutputLabel(fault.outputId)} — ${readingText(fault)}${meta ? ` · ${meta}` : ''}`;
}

function description(fault: OutputFault): string {
  if (fault.code === OVERCURRENT) return `over current — ${amps(fault.measured)} A against a ${amps(fault.threshold)} A limit`;
  if (fault.code === OPEN_CIRCUIT) return `open circuit — energised but drawing ${amps(fault.measured)} A`;
  return `fault (${fault.code}) — ${amps(fault.measured)} A`;
}

export function faultSentence(fault: OutputFault, up: number): string {
  let text = `${faultOutputLabel(fault.outputId)} ${description(fault)}`;
  if (!fault.active) text += ' (cleared)';
  if (fault.count > 1) text += `, ${fault.count} trips this session`;
  const age = ageText(fault, up);
  if (age) text += `, ${age}`;
  return text;
}

export function summaryText(summary: FaultSummary): string {
  return [...summary.active, ...summary.history].map((fault) => faultSentence(fault, summary.up)).join('\n');
}

export const useFaultReport = (deviceId: string | null | undefined) =>
  useFaultStore((s) => (deviceId ? s.reportByDevice[deviceId] : undefined));

export function useFaultSummary(deviceId: string | null | undefined): FaultSummary {
  return faultSummary(useFaultReport(deviceId));
}

export function useOutputFaults(deviceId: string | null | undefined, outputId: string): OutputFault[] {
  return outputFaults(useFaultReport(deviceId), outputId);
}

export function useShowRunState(deviceId: string | null | undefined): ShowRunState | null {
  return useFaultReport(deviceId)?.show ?? null;
}

export function useUnacknowledgedFaults(deviceId: string | null | undefined): boolean {
  const report = useFaultReport(deviceId);
  const ack = useFaultStore((s) => (deviceId ? s.ackByDevice[deviceId] : undefined));
  return hasUnacknowledged(report, ack);
}

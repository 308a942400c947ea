// What an output lane's alert button and the output alerts dialog show of the
// device's fault report.

import { faultOutputLabel, isHigh, type FaultTone, type OutputFault } from '../../../faults';

export interface AlertButtonState {
  tone: FaultTone;
  live: boolean;
  total: number;
  tooltip: string;
  /** The count beside the sign; null for a single trip. */
  badge: number | null;
}

/** The button of an output whose faults are active or counted; null when it has none. */
export function alertButtonState(faults: readonly OutputFault[]): AlertButtonState | null {
  const shown = faults.filter((fault) => fault.active || fault.count > 0);
  if (shown.length === 0) return null;
  const live = shown.some((fault) => fault.active);
  const total = shown.reduce((sum, fault) => sum + fault.count, 0);
  return {
    tone: shown.some(isHigh) ? 'high' : 'low',
    live,
    total,
    tooltip: live ? 'Output fault — click for detail' : `${total} ${total === 1 ? 'trip' : 'trips'} this session — click for detail`,
    badge: total > 1 ? total : null,
  };
}

const bare = (id: string) => id.replace(/^output-?/i, '');

/** The hint under the alerts dialog's actions, naming the device's other faulted outputs. */
export function deviceWideHint(allFaults: readonly OutputFault[], outputId: string): string {
  const others: string[] = [];
  for (const fault of allFaults) {
    if (bare(fault.outputId) === bare(outputId)) continue;
    if (!fault.active && fault.count <= 0) continue;
    const label = faultOutputLabel(fault.outputId.startsWith('output') ? fault.outputId : `output${fault.outputId}`);
    if (!others.includes(label)) others.push(label);
  }
  return `Both actions apply to the whole device${others.length > 0 ? `, including ${others.join(', ')}` : ''}. Dismiss clears the alert and keeps the counts; Reset counters clears the counts too.`;
}

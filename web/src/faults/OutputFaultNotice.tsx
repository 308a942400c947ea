import { useState } from 'react';
import { errorText } from '../bridge/errors';
import { dismissFaults, resetFaultCounters } from './actions';
import type { OutputFault } from './report';
import { faultLine, groupFaults, useFaultSummary } from './views';
import './faults.css';

export const ACTIVE_HINT =
  'The device cut the output itself. It clears on its own once the condition is gone; Dismiss just acknowledges it and leaves the trip counts intact.';
export const HISTORY_HINT =
  'Already cleared. The trip counts are kept so a repeatedly failing output stays visible — Reset counters is the only thing that clears them short of a reboot.';

export function FaultGroupList({ faults, up }: { faults: readonly OutputFault[]; up: number }) {
  return (
    <div className="fault-groups">
      {groupFaults(faults).map((group) => (
        <div key={group.code} className={`fault-group tone-${group.tone}`}>
          <div className="fault-group-label">{group.label}</div>
          <ul>
            {group.faults.map((fault, i) => (
              <li key={`${fault.outputId}-${i}`}>{faultLine(fault, up)}</li>
            ))}
          </ul>
        </div>
      ))}
    </div>
  );
}

type Running = 'dismiss' | 'reset' | null;

/** The open device's output faults, with the two things a user can do about them. */
export function OutputFaultNotice({ deviceId }: { deviceId: string }) {
  const summary = useFaultSummary(deviceId);
  const [running, setRunning] = useState<Running>(null);
  const [failure, setFailure] = useState<string | null>(null);
  if (!summary.state) return null;

  const run = async (which: Exclude<Running, null>) => {
    if (running) return;
    setFailure(null);
    setRunning(which);
    try {
      await (which === 'dismiss' ? dismissFaults(deviceId) : resetFaultCounters(deviceId));
    } catch (error) {
      setFailure(`Failed: ${errorText(error)}`);
    } finally {
      setRunning(null);
    }
  };

  const hasActive = summary.active.length > 0;
  return (
    <div className={`output-fault-notice ${summary.state} tone-${summary.tone ?? 'low'}`} role="status">
      <div className="output-fault-head">
        <h3>{hasActive ? 'Output fault' : 'Output fault history'}</h3>
        <div className="output-fault-actions">
          <button type="button" disabled={running !== null} onClick={() => void run('dismiss')}>
            {running === 'dismiss' ? 'Dismissing…' : 'Dismiss'}
          </button>
          <button type="button" disabled={running !== null} onClick={() => void run('reset')}>
            {running === 'reset' ? 'Resetting…' : 'Reset counters'}
          </button>
        </div>
      </div>
      {hasActive ? <FaultGroupList faults={summary.active} up={summary.up} /> : null}
      {summary.history.length > 0 ? (
        <>
          <h4>This session</h4>
          <FaultGroupList faults={summary.history} up={summary.up} />
        </>
      ) : null}
      <p className="output-fault-hint">{hasActive ? ACTIVE_HINT : HISTORY_HINT}</p>
      {failure ? <p className="output-fault-error">{failure}</p> : null}
    </div>
  );
}

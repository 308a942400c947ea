import { useState } from 'react';
import { errorText } from '../../../bridge/errors';
import { Dialog } from '../../../components/Dialog';
import {
  ageText,
  dismissFaults,
  groupFaults,
  outputFaults,
  readingText,
  resetFaultCounters,
  useFaultReport,
  useOutputFaults,
} from '../../../faults';
import { alertButtonState, deviceWideHint } from './alerts';
import { ErrorLine } from './ErrorLine';

export function OutputAlertButton({ deviceId, outputId, onOpen }: { deviceId: string | null; outputId: string; onOpen(): void }) {
  const state = alertButtonState(useOutputFaults(deviceId, outputId));
  if (!state) return null;
  return (
    <button
      type="button"
      className={`tl-alert tone-${state.tone}${state.live ? ' live' : ''}`}
      title={state.tooltip}
      aria-label={state.tooltip}
      onClick={onOpen}
    >
      <span aria-hidden="true">⚠</span>
      {state.badge !== null ? <span className="tl-alert-count">{state.badge}</span> : null}
    </button>
  );
}

export interface OutputAlertsDialogProps {
  deviceId: string | null;
  outputId: string;
  outputLabel: string;
  onClose(): void;
  canControl: boolean;
}

export function OutputAlertsDialog({ deviceId, outputId, outputLabel, onClose, canControl }: OutputAlertsDialogProps) {
  const report = useFaultReport(deviceId);
  const faults = outputFaults(report, outputId).filter((fault) => fault.active || fault.count > 0);
  const [busy, setBusy] = useState<'dismiss' | 'reset' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const up = report?.up ?? 0;

  const run = async (which: 'dismiss' | 'reset') => {
    if (!deviceId) return;
    setBusy(which);
    setError(null);
    try {
      await (which === 'dismiss' ? dismissFaults(deviceId) : resetFaultCounters(deviceId));
    } catch (failure) {
      setError(`Failed: ${errorText(failure)}`);
    } finally {
      setBusy(null);
    }
  };
  const disabled = !canControl || busy !== null || faults.length === 0;

  return (
    <Dialog
      eyebrow="Output alerts"
      title={outputLabel}
      onClose={onClose}
      className="se-alerts-dialog"
      actions={
        <>
          <button type="button" disabled={disabled} onClick={() => void run('dismiss')}>
            {busy === 'dismiss' ? 'Dismissing…' : 'Dismiss alert'}
          </button>
          <button type="button" disabled={disabled} onClick={() => void run('reset')}>
            {busy === 'reset' ? 'Resetting…' : 'Reset counters'}
          </button>
        </>
      }
    >
      {faults.length === 0 ? (
        <p>No faults recorded for this output.</p>
      ) : (
        groupFaults(faults).map((group) => (
          <section key={group.code} className={`se-alert-group tone-${group.tone}`}>
            <h3>{group.label}</h3>
            {group.faults.map((fault, index) => {
              const age = ageText(fault, up);
              return (
                <dl key={index} className="se-alert-fault">
                  <dt>State</dt>
                  <dd>{fault.active ? 'Faulted now' : 'Cleared'}</dd>
                  <dt>Reading</dt>
                  <dd>{readingText(fault)}</dd>
                  <dt>Trips this session</dt>
                  <dd>
                    {fault.count}
                    {fault.count > 1 ? ' — this output keeps failing' : ''}
                  </dd>
                  {age ? (
                    <>
                      <dt>Last trip</dt>
                      <dd>{age}</dd>
                    </>
                  ) : null}
                </dl>
              );
            })}
          </section>
        ))
      )}
      <p className="se-hint">
        {faults.some((fault) => fault.active)
          ? 'The device cut the output itself. It clears on its own once the condition is gone.'
          : 'Trip counts are kept so a repeatedly failing output stays visible. They reset on reboot, or with Reset counters.'}
      </p>
      <ErrorLine text={error} />
      <p className="se-hint">{canControl ? deviceWideHint(report?.faults ?? [], outputId) : 'Connect to the device to change anything here.'}</p>
    </Dialog>
  );
}

import { useEffect, useMemo, useRef, useSyncExternalStore } from 'react';
import { amperageText } from '../../faults/amperage';
import { OutputFaultNotice } from '../../faults/OutputFaultNotice';
import { OutputHolds } from './holds';
import { isTypingTarget, keyOutputIndex, pwmFrequency, type ManualOutput } from './manualLogic';
import type { ManualTestingState } from './useManualTestingState';
import { SwitchingOff } from '../../components/SwitchingOff';
import { outputControl } from '../../routes/channel';

/**
 * Holds for the outputs table. Mounted only while the outputs can be driven,
 * so its end (sub-tab change, control lost, device change, panel closed) ends
 * every hold; so do the window losing focus and the page being hidden, where
 * a key or pointer release would never reach the page.
 */
/** A held key is the physical key: its text at the press chose the output, its release may read differently. */
const heldKeySource = (event: KeyboardEvent) => `key:${event.code || event.key}`;

function useOutputHolds(deviceId: string, outputs: readonly ManualOutput[], liveOutput: ManualTestingState['client']['liveOutput']) {
  const holds = useMemo(() => new OutputHolds((outputId, on) => liveOutput(outputId, on)), [liveOutput]);
  const outputsRef = useRef(outputs);
  outputsRef.current = outputs;

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.repeat || isTypingTarget(event.target)) return;
      const index = keyOutputIndex(event.key);
      const output = index === null ? undefined : outputsRef.current[index];
      if (!output) return;
      const source = heldKeySource(event);
      if (holds.holds(source)) return;
      holds.press(source, output.id);
      event.preventDefault();
    };
    // A held key is released wherever the focus went meanwhile, and whatever
    // its text became: Shift pressed mid-hold turns the release of "1" into "!".
    const onKeyUp = (event: KeyboardEvent) => {
      if (holds.release(heldKeySource(event))) event.preventDefault();
    };
    const releaseAll = () => holds.releaseAll();
    const onVisibility = () => {
      if (document.visibilityState === 'hidden') holds.releaseAll();
    };
    window.addEventListener('keydown', onKeyDown);
    window.addEventListener('keyup', onKeyUp);
    window.addEventListener('blur', releaseAll);
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      window.removeEventListener('keydown', onKeyDown);
      window.removeEventListener('keyup', onKeyUp);
      window.removeEventListener('blur', releaseAll);
      document.removeEventListener('visibilitychange', onVisibility);
      holds.releaseAll();
    };
  }, [holds, deviceId]);

  return holds;
}

export function OutputsPanel({ deviceId, outputs, state }: { deviceId: string; outputs: ManualOutput[]; state: ManualTestingState }) {
  const holds = useOutputHolds(deviceId, outputs, state.client.liveOutput);
  // A held output is on while held, without becoming the state Turn ON / Turn OFF set,
  // and after its release until the off has ended: it may still be on.
  const held = useSyncExternalStore(holds.subscribe, holds.heldOutputs);
  if (outputs.length === 0) return <p className="mt-empty">No outputs found in controller configuration.</p>;

  return (
    <div className="mt-outputs">
      <OutputFaultNotice deviceId={deviceId} />
      <div className="mt-toolbar">
        <button type="button" disabled={state.manualOutputAmperageLoading} onClick={() => void state.handleGetOutputAmperage()}>
          {state.manualOutputAmperageLoading ? 'Reading…' : '⚡ Refresh Amperage'}
        </button>
        <span className="muted mt-toolbar-hint">Hold keys 1–9 and 0 to hold the first ten outputs on.</span>
      </div>
      <table className="mt-output-table">
        <thead>
          <tr>
            <th aria-label="State indicator" />
            <th scope="col">Output</th>
            <th scope="col">State</th>
            <th scope="col">Action</th>
            <th scope="col">PWM Hz (0=off)</th>
            <th scope="col">Amperage</th>
          </tr>
        </thead>
        <tbody>
          {outputs.map((output) => {
            const on = state.manualOutputStates[output.id] === 'on';
            const lit = on || held.has(output.id) || state.readsOn(output.id);
            // A row that reads ON offers its off, also one an earlier run left on or whose off is owed;
            // a held output is the hold's until it is released.
            const offered = on || (state.readsOn(output.id) && !held.has(output.id));
            const armed = state.manualOutputPwmMode[output.id] === true;
            const source = `pointer:${output.id}`;
            const release = () => holds.release(source);
            return (
              <tr key={output.id} className={armed ? 'pwm-armed' : undefined} data-output-id={output.id}>
                <td>
                  <span className={`mt-dot ${lit ? 'on' : 'off'}`} aria-hidden="true" />
                </td>
                <th scope="row">{output.label}</th>
                <td className="mt-state">
                  {lit ? 'ON' : 'OFF'}
                  <SwitchingOff deviceId={deviceId} control={outputControl(output.id)} />
                </td>
                <td>
                  <div className="mt-actions">
                    {offered ? (
                      <button type="button" onClick={() => void state.handleManualOutputOff(output.id)}>
                        Turn OFF
                      </button>
                    ) : (
                      <button type="button" className="primary" onClick={() => void state.handleManualOutputOn(output.id)}>
                        Turn ON
                      </button>
                    )}
                    <button
                      type="button"
                      className="mt-momentary"
                      aria-label={`Momentary ${output.label}`}
                      onPointerDown={(event) => {
                        if (event.button !== 0) return;
                        event.currentTarget.setPointerCapture?.(event.pointerId);
                        holds.press(source, output.id);
                      }}
                      onPointerUp={release}
                      onPointerCancel={release}
                      onLostPointerCapture={release}
                    >
                      Momentary
                    </button>
                  </div>
                </td>
                <td>
                  <input
                    type="number"
                    min={0}
                    max={10000}
                    step={1}
                    aria-label={`PWM frequency of ${output.label}`}
                    value={state.manualOutputPwmFreq[output.id] ?? 0}
                    onChange={(event) => state.handleManualPwmChange(output.id, pwmFrequency(event.target.value))}
                  />{' '}
                  Hz
                </td>
                <td className="mt-amps">{amperageText(state.manualOutputAmperage, output.id)}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

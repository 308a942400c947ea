import { OverloadForm, OverloadHint, twoDecimals } from '../../motor';
import { MotorDirectionButtons, MotorSpeedSlider } from './MotorControls';
import { useMotorBle } from './useMotorBle';
import { SwitchingOff } from '../../components/SwitchingOff';

interface Props {
  deviceId: string | null;
  enabled: boolean;
}

/** The motor driver over Bluetooth: enable, dial mode, speed, direction and the overload settings. */
export function MotorBlePanel({ deviceId, enabled }: Props) {
  const motor = useMotorBle(deviceId, enabled);
  const { status, busy } = motor;

  if (!enabled) return <p className="mt-empty">Connect to a device to control the motor.</p>;
  if (motor.detected === 'no') {
    return (
      <div className="motor-panel">
        <p className="mt-empty">No motor controller detected on this device.</p>
        <div>
          <button type="button" disabled={busy} onClick={() => void motor.refresh()}>
            {busy ? 'Detecting…' : '↺ Retry'}
          </button>
        </div>
        {motor.error ? <p className="motor-error" role="alert">{motor.error}</p> : null}
      </div>
    );
  }
  if (!status) return <p className="mt-empty">{busy ? 'Detecting motor…' : 'Probing…'}</p>;

  const dial = status.potMode;
  const dialNote = dial ? ' (dial-controlled)' : '';
  const limit = status.ampLimit > 0 ? `${twoDecimals(status.ampLimit)} A` : 'limit disabled';
  const speed = motor.speedOverride ?? status.speed ?? 0;
  return (
    <div className="motor-panel">
      <div className="motor-row">
        <button type="button" className={status.enabled ? undefined : 'primary'} disabled={busy && !status.enabled} onClick={() => void motor.toggleEnable()}>
          {status.enabled ? 'Disable' : 'Enable'}
        </button>
        <span className="motor-status" role="status">
          {status.enabled ? 'Running' : 'Stopped'} · {Math.round(status.speed)}% · {status.direction} · {twoDecimals(status.amps)} A
          {status.ampLimit > 0 ? ` / ${twoDecimals(status.ampLimit)} A limit` : ''}
        </span>
        <SwitchingOff deviceId={deviceId} control="motor" />
        {status.faultLatched ? (
          <>
            <span className="motor-badge">⚠ OVER-CURRENT</span>
            <button type="button" disabled={busy} onClick={() => void motor.reenable()}>
              Re-enable
            </button>
          </>
        ) : status.fault ? (
          <>
            <span className="motor-badge">⚠ FAULT</span>
            <button type="button" disabled={busy} onClick={() => void motor.reenable()}>
              Reset Fault
            </button>
          </>
        ) : null}
        <button type="button" disabled={busy} onClick={() => void motor.refresh()}>
          ↺ Refresh
        </button>
      </div>

      <div className="motor-row">
        <label className="motor-check">
          <input type="checkbox" checked={dial} disabled={busy} onChange={(event) => void motor.setDial(event.target.checked)} />
          Enable Dial (pot throttle)
        </label>
        {dial ? <span>Dial: {Math.round(status.potMv)} mV</span> : null}
        {dial && !status.enabled ? <span className="motor-hint">Enable the motor for the dial to drive.</span> : null}
      </div>

      <MotorSpeedSlider
        label={`Speed${dialNote}`}
        value={speed}
        disabled={busy || dial}
        onDrag={motor.setSpeedOverride}
        onRelease={(value) => void motor.commitSpeed(value)}
      />
      <MotorDirectionButtons
        label={`Direction${dialNote}`}
        current={status.direction}
        disabled={busy || dial}
        onChoose={(direction) => void motor.setDirection(direction)}
      />

      <h4 className="motor-subheading">Overload Protection</h4>
      <OverloadForm fields={motor.fields} disabled={busy} onChange={motor.setFields} onApply={() => void motor.applyOverload()} />
      <p className="motor-active">
        Active: {limit} · {Math.round(status.debounceMs)} ms · {Math.round(status.maxTrips)} trips ({status.tripMode}
        {status.tripMode === 'window' ? ` / ${Math.round(status.windowMs)} ms` : ''}) · now {twoDecimals(status.amps)} A
      </p>
      <OverloadHint lead="Software current limit (persisted on the device)." subject="motor output" />
      {motor.error ? <p className="motor-error" role="alert">{motor.error}</p> : null}
    </div>
  );
}

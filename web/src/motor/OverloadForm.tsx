import { useEffect, useId, useState } from 'react';
import type { MotorStatus } from '../bridge/types';
import { ampLimitValid, DEFAULT_OVERLOAD_FIELDS, overloadFieldsOf, overloadKey, type OverloadFields } from './protection';

/** The overload fields, refilled from the status whenever its settings change. */
export function useOverloadFields(status: MotorStatus | null) {
  const [fields, setFields] = useState<OverloadFields>(DEFAULT_OVERLOAD_FIELDS);
  const key = overloadKey(status);
  useEffect(() => {
    if (status) setFields(overloadFieldsOf(status));
    // The key names everything the fields are made of.
  }, [key]);
  return [fields, setFields] as const;
}

interface FieldProps {
  label: string;
  value: string;
  min: number;
  step: number;
  disabled: boolean;
  onChange(value: string): void;
}

function NumberField({ label, value, min, step, disabled, onChange }: FieldProps) {
  const id = useId();
  return (
    <div className="motor-field">
      <label htmlFor={id}>{label}</label>
      <input id={id} type="number" min={min} step={step} value={value} disabled={disabled} onChange={(event) => onChange(event.target.value)} />
    </div>
  );
}

interface OverloadFormProps {
  fields: OverloadFields;
  disabled: boolean;
  onChange(fields: OverloadFields): void;
  onApply(): void;
}

/** Amp limit, response time, trips, trip mode and window, with Apply. */
export function OverloadForm({ fields, disabled, onChange, onApply }: OverloadFormProps) {
  const set = (part: Partial<OverloadFields>) => onChange({ ...fields, ...part });
  return (
    <div className="motor-overload-form">
      <div className="motor-fields">
        <NumberField label="Amp limit (A, 0 = off)" value={fields.ampLimit} min={0} step={0.1} disabled={disabled} onChange={(v) => set({ ampLimit: v })} />
        <NumberField label="Response time (ms)" value={fields.debounceMs} min={0} step={10} disabled={disabled} onChange={(v) => set({ debounceMs: v })} />
        <NumberField label="Trips before latch" value={fields.maxTrips} min={1} step={1} disabled={disabled} onChange={(v) => set({ maxTrips: v })} />
        <div className="motor-field">
          <span>Trip mode</span>
          <div className="motor-buttons" role="group" aria-label="Trip mode">
            {(['count', 'window'] as const).map((mode) => (
              <button
                key={mode}
                type="button"
                aria-pressed={fields.tripMode === mode}
                className={fields.tripMode === mode ? 'active' : undefined}
                disabled={disabled}
                onClick={() => set({ tripMode: mode })}
              >
                {mode === 'count' ? 'Count' : 'Window'}
              </button>
            ))}
          </div>
        </div>
        {fields.tripMode === 'window' ? (
          <NumberField label="Window (ms)" value={fields.windowMs} min={0} step={100} disabled={disabled} onChange={(v) => set({ windowMs: v })} />
        ) : null}
      </div>
      <button type="button" className="primary" disabled={disabled || !ampLimitValid(fields.ampLimit)} onClick={onApply}>
        Apply
      </button>
    </div>
  );
}

/** The protection hint, with its two trip modes emphasised. */
export function OverloadHint({ lead, subject }: { lead: string; subject: string }) {
  return (
    <p className="motor-hint">
      {lead} When current stays above the limit for the response time it counts a trip; after the trips-before-latch count the{' '}
      {subject} latches over-current — press Re-enable to clear. <strong>Count</strong> = cumulative trips until re-enable;{' '}
      <strong>Window</strong> = max trips within the window. Hardware VDS protection always applies. Defaults: 6 A / 200 ms / 6 trips /
      window / 10000 ms.
    </p>
  );
}

import { Dialog } from '../../components/Dialog';
import type { MotorReset } from '../../model';
import { MotorProtectionPanel } from '../../motor';
import { Switch } from './Timeline';

interface Props {
  motorReset: MotorReset | undefined;
  postDelayEnabled: boolean;
  deviceId: string | null;
  canControl: boolean;
  onChange(fields: Partial<MotorReset>): void;
  onClose(): void;
}

const ON_OFF: [string, string] = ['On', 'Off'];

/** The show's reset-to-start behaviour of the motor, and the device's overload protection. */
export function MotorOptionsDialog({ motorReset, postDelayEnabled, deviceId, canControl, onChange, onClose }: Props) {
  const reset = { enabled: false, direction: 'A' as const, park: false, ...motorReset };
  return (
    <Dialog
      eyebrow="Motor options"
      title="Reset to start"
      onClose={onClose}
      className="motor-options-dialog"
      actions={
        <button type="button" className="primary" onClick={onClose}>
          Done
        </button>
      }
    >
      <div className="motor-options-line">
        <span>Reset to start</span>
        <Switch on={reset.enabled} label="Reset to start" texts={ON_OFF} onToggle={() => onChange({ enabled: !reset.enabled })} />
      </div>
      {reset.enabled ? (
        <>
          <div className="motor-options-line">
            <span>Direction</span>
            <div className="motor-buttons" role="group" aria-label="Direction">
              {(['A', 'B'] as const).map((direction) => (
                <button
                  key={direction}
                  type="button"
                  aria-pressed={reset.direction === direction}
                  className={reset.direction === direction ? 'primary' : undefined}
                  onClick={() => onChange({ direction })}
                >
                  Direction {direction}
                </button>
              ))}
            </div>
          </div>
          <div className="motor-options-line">
            <span>Park at limit switch</span>
            <Switch on={reset.park} label="Park at limit switch" texts={ON_OFF} onToggle={() => onChange({ park: !reset.park })} />
          </div>
          <p className="motor-hint">
            With Park on, the motor stops as soon as its limit switch is reached instead of running the full post-delay window. Requires a motor
            fitted with a park/limit switch.
          </p>
        </>
      ) : null}
      <p className="motor-hint">
        After the trigger ends, the motor runs in the selected direction during the post-delay cooldown to return to its start position.
        {reset.enabled && !postDelayEnabled ? ' Enable the Post-delay cooldown in Trigger Options for this to run.' : ''}
      </p>
      <div className="app-dialog-eyebrow motor-options-eyebrow">Overload protection (device setting)</div>
      <MotorProtectionPanel deviceId={deviceId} disabled={!canControl} />
    </Dialog>
  );
}

import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../bridge/errors';
import type { MotorStatus } from '../bridge/types';
import { effectiveRoute } from '../routes/connectionRoutes';
import { motorAmpLimit, motorControl, motorGetStatus, motorPotMode, RouteUnsupportedError } from '../routes/deviceClient';
import { channelOf, type JobContext } from '../routes/channel';
import { inMotorOrder } from './order';
import { useRouteStore } from '../stores/routeStore';
import { OverloadForm, OverloadHint, useOverloadFields } from './OverloadForm';
import { pollOneAtATime } from './poll';
import { ampLimitSettings, twoDecimals } from './protection';
import './motor.css';

export const PROTECTION_POLL_MS = 1000;

type Presence = 'unknown' | 'present' | 'absent' | 'unavailable';

interface Props {
  deviceId: string | null;
  disabled: boolean;
}

/** The motor's overload protection, a setting of the device shared by every show. */
export function MotorProtectionPanel({ deviceId, disabled }: Props) {
  const route = useRouteStore((s) => (deviceId ? effectiveRoute(s.routeByDevice, deviceId) : null));
  const [presence, setPresence] = useState<Presence>('unknown');
  const [status, setStatus] = useState<MotorStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [fields, setFields] = useOverloadFields(status);
  // Answers for a device or route the panel has left are dropped.
  const epoch = useRef(0);

  useEffect(() => {
    epoch.current += 1;
    setPresence('unknown');
    setStatus(null);
    setError(null);
  }, [deviceId, route]);

  const read = useCallback(async () => {
    const mine = epoch.current;
    try {
      const next = await channelOf(deviceId).run({ label: 'motor status', kind: 'read', control: 'motor:status', replaceable: true }, (ctx) =>
        motorGetStatus(ctx),
      );
      if (mine !== epoch.current) return;
      if (next) {
        setStatus(next);
        setPresence('present');
      } else {
        setPresence((old) => (old === 'present' ? old : 'absent'));
      }
    } catch (failure) {
      if (mine !== epoch.current) return;
      if (failure instanceof RouteUnsupportedError) setPresence('unavailable');
      setError(errorText(failure));
    }
  }, [deviceId]);

  const polling = !disabled && deviceId !== null && presence !== 'absent' && presence !== 'unavailable';
  useEffect(() => {
    if (!polling) return undefined;
    return pollOneAtATime(read, PROTECTION_POLL_MS);
  }, [polling, read]);

  // Each action is one job bound to the device and its route, in the motor's order with every other motor step.
  const act = async (action: (ctx: JobContext) => Promise<unknown>) => {
    if (!deviceId) return;
    setBusy(true);
    setError(null);
    try {
      await inMotorOrder(deviceId, () => channelOf(deviceId).run({ label: 'motor protection', control: 'motor' }, action));
      await read();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const apply = () => act((ctx) => motorAmpLimit(ctx, { ...ampLimitSettings(fields) }));
  const reenable = () =>
    act(async (ctx) => {
      if (status?.potMode) await motorPotMode(ctx, false);
      await motorControl(ctx, { action: 'run', speed: 0 });
    });

  let body;
  if (!deviceId) body = <p className="muted">Connect to the device to change motor limits.</p>;
  else if (presence === 'unavailable')
    body = <p className="muted">Motor current cannot be read over this connection — switch the Connection type to Bluetooth or WiFi.</p>;
  else if (presence === 'absent') body = <p className="muted">No motor controller detected on this device.</p>;
  else if (!status) body = <p className="muted">Reading motor status…</p>;
  else {
    const off = disabled || busy;
    body = (
      <>
        <div className="motor-row">
          <span className={status.enabled ? undefined : 'muted'}>
            {twoDecimals(status.amps)} A now{status.ampLimit > 0 ? ` / ${twoDecimals(status.ampLimit)} A limit` : ' / limit off'}
          </span>
          {status.fault || status.faultLatched ? (
            <>
              <span className="motor-badge">{status.faultLatched ? '⚠ OVER-CURRENT' : '⚠ FAULT'}</span>
              <button type="button" disabled={off} onClick={() => void reenable()}>
                {status.faultLatched ? 'Re-enable' : 'Reset Fault'}
              </button>
            </>
          ) : null}
        </div>
        <OverloadForm fields={fields} disabled={off} onChange={setFields} onApply={() => void apply()} />
        <OverloadHint lead="Device-global current limit (persisted on the device, shared across shows)." subject="output" />
      </>
    );
  }

  return (
    <div className="motor-protection">
      {body}
      {error ? (
        <p className="motor-error" role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}

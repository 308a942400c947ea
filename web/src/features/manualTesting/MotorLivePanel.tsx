import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../bridge/errors';
import { MotorKeepAlive, MotorProtectionPanel, type MotorDirection } from '../../motor';
import { routeWord } from '../../routes/connectionRoutes';
import { useOffLedger } from '../../routes/offLedger';
import { SwitchingOff } from '../../components/SwitchingOff';
import { useDeviceClient } from '../../routes/useDeviceClient';
import { MotorDirectionButtons, MotorSpeedSlider } from './MotorControls';

interface Props {
  deviceId: string | null;
  controllable: boolean;
}

const clampSpeed = (value: number) => Math.min(100, Math.max(0, Math.round(value)));

/** The motor over a LAN route: run and stop, with the run re-sent while it turns. */
export function MotorLivePanel({ deviceId, controllable }: Props) {
  const client = useDeviceClient();
  const clientRef = useRef(client);
  clientRef.current = client;
  const [running, setRunning] = useState(false);
  const [speed, setSpeed] = useState(50);
  const [override, setOverride] = useState<number | null>(null);
  const [direction, setDirection] = useState<MotorDirection>('forward');
  const [error, setError] = useState<string | null>(null);
  // The motor reads as running while the ledger holds it (an enable from the Bluetooth panel too), until its
  // stop has gone; one stopped whose disable is still owed over Bluetooth stands.
  const held = useOffLedger((s) => (deviceId ? s.byDevice[deviceId]?.motor : undefined));
  const shownRunning = running || (held !== undefined && held.stoppedOnly !== true);

  const [keepAlive] = useState(
    () =>
      new MotorKeepAlive(
        {
          run: (s, d) => clientRef.current.motorControl({ action: 'run', speed: s, direction: d }),
          stop: () => clientRef.current.motorControl({ action: 'stop', speed: 0 }),
        },
        (failure) => setError(errorText(failure)),
      ),
  );

  // Closing the panel while the motor turns stops it.
  useEffect(() => () => void keepAlive.stop(true), [keepAlive]);

  const stop = () => {
    setRunning(false);
    // Also for a motor not run from here, or one whose stop is owed: the stop is asked again.
    void keepAlive.stop();
  };

  useEffect(() => {
    if (!controllable && keepAlive.isRunning) stop();
    // Only the device's reach decides here.
  }, [controllable]);

  const run = () => {
    setError(null);
    setRunning(true);
    keepAlive.commit(speed, direction);
    keepAlive.start();
  };

  const commitSpeed = (value: number) => {
    const next = clampSpeed(value);
    setSpeed(next);
    setOverride(null);
    keepAlive.commit(next, direction);
  };

  const chooseDirection = (next: MotorDirection) => {
    setDirection(next);
    keepAlive.commit(speed, next);
  };

  if (!deviceId || !controllable) {
    return (
      <div className="motor-panel">
        <p className="mt-empty">Connect to a device to control the motor.</p>
      </div>
    );
  }

  return (
    <div className="motor-panel">
      <div className="motor-row">
        <button type="button" className={shownRunning ? undefined : 'primary'} onClick={shownRunning ? stop : run}>
          {shownRunning ? 'Stop' : 'Run'}
        </button>
        <span className="motor-status" role="status">
          {shownRunning ? 'Running' : 'Stopped'} · {speed}% · {direction} · {routeWord(client.route)}
        </span>
        <SwitchingOff deviceId={deviceId} control="motor" />
      </div>
      <MotorSpeedSlider label="Speed" value={override ?? speed} disabled={false} onDrag={setOverride} onRelease={commitSpeed} />
      <MotorDirectionButtons label="Direction" current={direction} disabled={false} onChoose={chooseDirection} />
      <p className="motor-hint">
        Live control over WiFi. While running, the app re-sends the run command every 500 ms; if it stops (app closed, network lost) the motor
        auto-stops within 1.5 s. Dial (pot) mode is available over Bluetooth.
      </p>
      <h4 className="motor-subheading">Overload Protection</h4>
      <MotorProtectionPanel deviceId={deviceId} disabled={!controllable} />
      {error ? <p className="motor-error" role="alert">{error}</p> : null}
    </div>
  );
}

import { useOpenDeviceControl } from '../../routes/routeHooks';
import { MotorBlePanel } from './MotorBlePanel';
import { MotorLivePanel } from './MotorLivePanel';
import '../../motor/motor.css';

export const MOTOR_HEADING = 'Motor Controller (DRV8705S-Q1)';

/** The Motor sub-tab: the Bluetooth driver panel, or live control over a LAN route. */
export function MotorPanel() {
  const { timelineDeviceId, route, canControlTimelineDevice } = useOpenDeviceControl();
  const enabled = timelineDeviceId !== null && canControlTimelineDevice;
  return (
    <section className="mt-card motor-card" aria-labelledby="motor-heading">
      <h3 id="motor-heading" className="motor-heading">
        {MOTOR_HEADING}
      </h3>
      {/* A new route is a new panel: the old one runs its closing steps. */}
      {route === 'ble' ? (
        <MotorBlePanel key={`ble:${timelineDeviceId}`} deviceId={timelineDeviceId} enabled={enabled} />
      ) : (
        <MotorLivePanel key={`lan:${timelineDeviceId}`} deviceId={timelineDeviceId} controllable={enabled} />
      )}
    </section>
  );
}

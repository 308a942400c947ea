// Places on the Show Editor whose contents come from elsewhere in the
// application: the motor lane of a controller with a motor, and the firmware
// update notice above the timeline.

import { hasMotor } from '../../model';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { useShowEditor } from '../../stores/ShowEditorProvider';
import { MotorLaneRow } from './MotorLane';

export { FirmwareUpdateNotice } from '../../components/FirmwareUpdateNotice';

/** The motor row's place in the main timeline, for devices with a motor. */
export function MotorLaneSlot({ show, geometry, update, canControl }: Omit<Parameters<typeof MotorLaneRow>[0], 'deviceId'>) {
  const { timelineDeviceId } = useShowEditor();
  const motor = useDeviceDataStore((s) =>
    timelineDeviceId ? hasMotor(s.controllerByDevice[timelineDeviceId], s.buildInfoByDevice[timelineDeviceId]) : false,
  );
  if (!motor) return null;
  return <MotorLaneRow show={show} geometry={geometry} deviceId={timelineDeviceId} canControl={canControl} update={update} />;
}

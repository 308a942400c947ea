// Places on the Show Editor whose contents come from elsewhere in the
// application: the motor lane of a controller with a motor, and the firmware
// update notice above the timeline.

import { hasMotor } from '../../model';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { useShownDeviceData } from '../../stores/frozenFiles';
import { useShowEditor } from '../../stores/ShowEditorProvider';
import { MotorLaneRow } from './MotorLane';

export { FirmwareUpdateNotice } from '../../components/FirmwareUpdateNotice';

/** The motor row's place in the main timeline, for devices with a motor. */
export function MotorLaneSlot({ show, geometry, update, canControl }: Omit<Parameters<typeof MotorLaneRow>[0], 'deviceId'>) {
  const { timelineDeviceId } = useShowEditor();
  const controller = useShownDeviceData((s) => (timelineDeviceId ? s.controllerByDevice[timelineDeviceId] : undefined));
  const buildInfo = useDeviceDataStore((s) => (timelineDeviceId ? s.buildInfoByDevice[timelineDeviceId] : undefined));
  const motor = timelineDeviceId ? hasMotor(controller, buildInfo) : false;
  if (!motor) return null;
  return <MotorLaneRow show={show} geometry={geometry} deviceId={timelineDeviceId} canControl={canControl} update={update} />;
}

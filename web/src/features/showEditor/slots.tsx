// Places on the Show Editor whose contents come with other parts of the
// application. Each says plainly that it is not part of this build.

import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { useShowEditor } from '../../stores/ShowEditorProvider';

export { FirmwareUpdateNotice } from '../about/FirmwareUpdateNotice';

export function AmbientAudioPanel() {
  return <p className="se-unavailable">The Ambient Audio panel is not available in this build.</p>;
}

function deviceHasMotor(buildInfo: unknown, controller: { modules?: { motor?: unknown } } | undefined): boolean {
  const caps = (buildInfo as { caps?: { motor?: unknown } } | null | undefined)?.caps;
  return caps?.motor === true || controller?.modules?.motor === true;
}

/** The motor row's place in the main timeline, for devices with a motor. */
export function MotorLaneSlot({ gridTemplateColumns }: { gridTemplateColumns: string }) {
  const { timelineDeviceId } = useShowEditor();
  const hasMotor = useDeviceDataStore((s) =>
    timelineDeviceId ? deviceHasMotor(s.buildInfoByDevice[timelineDeviceId], s.controllerByDevice[timelineDeviceId]) : false,
  );
  if (!hasMotor) return null;
  return (
    <div className="tl-row" style={{ gridTemplateColumns }}>
      <div className="tl-label">
        <strong>Motor</strong>
      </div>
      <div className="tl-track">
        <span className="tl-empty">The motor lane is not available in this build.</span>
      </div>
    </div>
  );
}

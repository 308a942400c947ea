import { useCallback, useState } from 'react';
import { useOpenDeviceControl } from '../../../routes/routeHooks';
import { notInFileMessage } from '../editing';
import type { TimelineLane } from '../timelineModel';
import { OutputAlertsDialog } from './OutputAlerts';
import { OutputOptionsDialog } from './OutputOptionsDialog';

/** Which output lane's options or alerts dialog is open, by lane id. */
export function useOutputDialogs() {
  const [open, setOpen] = useState<{ kind: 'options' | 'alerts'; laneId: string } | null>(null);
  const openOptions = useCallback((lane: TimelineLane) => setOpen({ kind: 'options', laneId: lane.id }), []);
  const openAlerts = useCallback((lane: TimelineLane) => setOpen({ kind: 'alerts', laneId: lane.id }), []);
  const close = useCallback(() => setOpen(null), []);
  return { open, openOptions, openAlerts, close };
}

const labelOf = (lane: TimelineLane) => lane.label || String(lane.target.kind === 'output' ? lane.target.outputId : lane.id);

/** The Show Editor's output options and output alerts dialogs, for the lane that opened one. */
export function OutputDialogs({
  dialogs,
  lanes,
  onPwmFreqChange,
}: {
  dialogs: ReturnType<typeof useOutputDialogs>;
  lanes: readonly TimelineLane[];
  onPwmFreqChange(outputId: string | number, hz: number): void;
}) {
  const control = useOpenDeviceControl();
  const lane = dialogs.open ? lanes.find((entry) => entry.id === dialogs.open!.laneId) : undefined;
  if (!dialogs.open || !lane || lane.target.kind !== 'output') return null;
  const outputId = lane.target.outputId;
  if (dialogs.open.kind === 'alerts') {
    return (
      <OutputAlertsDialog
        deviceId={control.timelineDeviceId}
        outputId={String(outputId)}
        outputLabel={labelOf(lane)}
        onClose={dialogs.close}
        canControl={control.canControlTimelineDevice}
      />
    );
  }
  return (
    <OutputOptionsDialog
      outputLabel={labelOf(lane)}
      pwmFreqHz={lane.pwmFreqHz ?? 0}
      {...(lane.padded ? { pwmRefusal: notInFileMessage(labelOf(lane)) } : {})}
      onPwmFreqChange={(hz) => onPwmFreqChange(outputId, hz)}
      onClose={dialogs.close}
      deviceId={control.timelineDeviceId}
      outputIndex={lane.position ?? 0}
      outputId={String(outputId)}
      canControl={control.canControlTimelineDevice}
    />
  );
}

import { useCallback, useEffect, useRef, useState } from 'react';
import { hasMark, useDeviceMarks } from '../../stores/deviceMarks';
import { useDeviceClient, type DeviceClient } from '../../routes/useDeviceClient';
import { channelOf } from '../../routes/channel';
import { useAppStore } from '../../stores/appStore';
import { currentPlace, placeFor, type StatusPlace } from '../../stores/statusPlace';
import { SHOW_EDITOR_SCREEN } from '../../stores/constants';
import { useShowEditor } from '../../stores/ShowEditorProvider';
import {
  PLAYING_TOOLTIP,
  playHighlightMs,
  playTooltip,
  playTriggerNumber,
  stopTooltip,
  transportBlockReason,
} from './transport';
import type { ShowEditorProps } from './types';
import type { TimelineModel } from './useTimelineModel';
import { failedText } from '../../routes/refusal';
import { deviceLabel } from '../../audio/deviceNow';

export interface StopTarget {
  deviceId: string;
  ble: boolean;
  client: Pick<DeviceClient, 'stopShow'>;
}

type Inputs = Pick<ShowEditorProps, 'activeTab' | 'sendingCommandDeviceId' | 'runTriggerCommand' | 'stopAllCommand' | 'handleSendCommand' | 'reload'>;

/** Play and Stop of the Show Editor, with the Play highlight and the transport message line. */
export function useTransport(props: Inputs, model: Pick<TimelineModel, 'selectedTimelineShow' | 'canControlTimelineDevice' | 'route' | 'isBleRoute'>) {
  const { timelineDeviceId, savingShowDeviceId } = useShowEditor();
  const client = useDeviceClient();
  const savingOpen = useDeviceMarks((s) => hasMark(s.marks, 'saving', timelineDeviceId));
  const [playing, setPlaying] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Each press of Play or Stop (and each change of device or file) owns the
  // highlight and the message line; a late answer to an older press only logs.
  const press = useRef(0);

  const stopHighlight = useCallback(() => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    setPlaying(false);
  }, []);

  // The highlight belongs to the device and file it was started for, and to this screen.
  const file = props.activeTab?.filename ?? null;
  useEffect(
    () => () => {
      press.current += 1;
      stopHighlight();
    },
    [timelineDeviceId, file, stopHighlight],
  );

  const blockReason = transportBlockReason({
    deviceId: timelineDeviceId,
    sendingCommandDeviceId: props.sendingCommandDeviceId,
    savingShowDeviceId: savingOpen ? timelineDeviceId : savingShowDeviceId,
    canControl: model.canControlTimelineDevice,
    hasShow: model.selectedTimelineShow !== null,
    route: model.route,
    reloading: props.reload != null && !props.reload.failed,
  });

  const report = (action: string, error: unknown, mine: number, place: StatusPlace) => {
    console.error(`[show-editor] ${action} failed:`, error);
    if (mine !== press.current) return;
    const text = failedText(`${action}`, error);
    useAppStore.getState().setScanMessage(text, place);
    setFailure(text);
  };

  const play = async () => {
    if (!timelineDeviceId || blockReason) return;
    const mine = ++press.current;
    const place = currentPlace();
    stopHighlight();
    setPlaying(true);
    timer.current = setTimeout(() => {
      timer.current = null;
      setPlaying(false);
    }, playHighlightMs(model.selectedTimelineShow));
    const trigger = playTriggerNumber(props.activeTab);
    if (model.isBleRoute) {
      // A show started here stands in the device's ledger, once its start was handed over, until its Stop went.
      await props.handleSendCommand(timelineDeviceId, props.runTriggerCommand, trigger === null ? '' : String(trigger), { control: 'show', on: true });
      return;
    }
    try {
      if (trigger === null) await client.runShow();
      else await client.runTrigger(trigger);
    } catch (error) {
      if (mine === press.current) stopHighlight();
      report('Play', error, mine, place);
    }
  };

  /** Stops the show of `target`, which may no longer be the open device (a recording that ended on a device switch). */
  const stopOn = async (target: StopTarget) => {
    // A stop of the open device is its latest press; one of another device leaves this screen's state alone.
    const open = target.deviceId === timelineDeviceId;
    const mine = open ? ++press.current : -1;
    const place = placeFor(target.deviceId, SHOW_EDITOR_SCREEN);
    if (open) stopHighlight();
    try {
      // The show's stop is an off: driven beside the queue until the device has it, over WiFi too when that reaches it.
      if (target.ble) {
        await channelOf(target.deviceId).off('show', { route: 'ble' });
        useAppStore.getState().setScanMessage(`Stopped playback and outputs on ${deviceLabel(target.deviceId)}.`, place);
      } else await target.client.stopShow();
    } catch (error) {
      report('Stop', error, mine, place);
    }
  };

  // A recording's end stops the show even while a block reason has come up since it began.
  const stop = async (evenWhenBlocked = false) => {
    if (!timelineDeviceId || (blockReason && !evenWhenBlocked)) return;
    await stopOn({ deviceId: timelineDeviceId, ble: model.isBleRoute, client });
  };

  return {
    playing,
    blockReason,
    message: blockReason ?? failure,
    playTitle: blockReason ?? (playing ? PLAYING_TOOLTIP : playTooltip(file, model.route)),
    stopTitle: blockReason ?? stopTooltip(model.route),
    play,
    stop,
    stopOn,
  };
}

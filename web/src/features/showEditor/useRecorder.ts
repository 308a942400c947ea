// The Show Editor's live recording: the recorder, the keyboard while it is
// armed or recording, the outputs switched as keys go down and up, and the
// motor's dial captured over Bluetooth.

import { useEffect, useRef, useState } from 'react';
import { motorGetStatus, motorSetEnable, motorSetPotMode, motorSetSpeed } from '../../routes/bleCommands';
import { channelOf, outputControl } from '../../routes/channel';
import { outputNumber } from '../../bridge/models';
import { hasMotor, showDurationSeconds, triggerSoundOf } from '../../model';
import { inMotorOrder, MotorCapture, motorFromSpeeds } from '../../motor';
import { useDeviceClient, type DeviceClient } from '../../routes/useDeviceClient';
import { statusAt } from '../../stores/appStore';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { useShownDeviceData } from '../../stores/frozenFiles';
import { useShowEditor } from '../../stores/ShowEditorProvider';
import { useDiscardGuard } from '../../stores/discardGuard';
import { ShowRecorder, type RecorderHost, type RecorderPhase } from './recorder';
import type { TimelineModel } from './useTimelineModel';
import type { useTransport } from './useTransport';
import { failedText } from '../../routes/refusal';

export const RECORD_TOOLTIP =
  'Record output presses. Recording starts on your first keypress. Keys 1-9 = outputs 1-9, 0 = output 10. Only enabled outputs are recorded.';
export const ARMED_TOOLTIP = 'Armed — press any key to start recording, or Esc to cancel.';

const storageOf = (source: string | undefined) => (source === 'external' ? 'external' : source === 'local' ? 'local' : 'internal');

function typingInto(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName);
}

/** Takes the place when the command goes out: its failure may come after the user has moved on. */
function reportFailure(action: string): (error: unknown) => void {
  const say = statusAt();
  return (error) => {
    console.error(`[show-editor] ${action} failed:`, error);
    say(failedText(`${action}`, error));
  };
}

type Transport = ReturnType<typeof useTransport>;

interface Session {
  deviceId: string;
  route: TimelineModel['route'];
  client: DeviceClient;
}

export function useRecorder(model: TimelineModel, transport: Transport) {
  const { timelineDeviceId: deviceId } = useShowEditor();
  const client = useDeviceClient();
  const controller = useShownDeviceData((s) => (deviceId ? s.controllerByDevice[deviceId] : undefined));
  const buildInfo = useDeviceDataStore((s) => (deviceId ? s.buildInfoByDevice[deviceId] : undefined));
  const motorPresent = deviceId ? hasMotor(controller, buildInfo) : false;
  const [phase, setPhase] = useState<RecorderPhase>('idle');

  // The host reads everything through this, so the one recorder always sees the latest screen.
  const latest = useRef({ model, transport, client, deviceId, motorPresent });
  latest.current = { model, transport, client, deviceId, motorPresent };
  const capture = useRef<MotorCapture | null>(null);

  // A recording belongs to the device it started on: its offs, its Stop and its
  // events never reach a device opened since.
  const session = useRef<Session | null>(null);
  const ownsScreen = () => session.current !== null && session.current.deviceId === latest.current.deviceId;

  const [recorder] = useState(() => {
    const host: RecorderHost = {
      show: () => latest.current.model.selectedTimelineShow,
      update: (change) => {
        if (ownsScreen()) latest.current.model.updateSelectedTimelineShow(change);
      },
      canStart: () => latest.current.deviceId !== null && latest.current.model.selectedTimelineShow !== null,
      switchOutput: (outputId, on) => {
        const s = session.current;
        if (!s) return;
        const n = outputNumber(outputId);
        if (s.route === 'ble' || s.route === null) {
          const text = `${on ? 'OUTPUT_ON' : 'OUTPUT_OFF'}:${n}`;
          const channel = channelOf(s.deviceId);
          const sent = on ? channel.quick(outputControl(outputId), text, { on: true }) : channel.off(outputControl(outputId), { route: 'ble' });
          sent.catch((error: unknown) => console.error(`[show-editor] output ${n} ${on ? 'on' : 'off'} failed:`, error));
          return;
        }
        // The open device's route is Bluetooth or WiFi; a Cloud route never operates it.
        s.client.liveOutput(`output${n}`, on).catch(reportFailure('Output control'));
      },
      began: (startMs) => {
        const { model: m, client: c, deviceId: id, motorPresent: motor } = latest.current;
        if (!id) return;
        session.current = { deviceId: id, route: m.route, client: c };
        const sound = triggerSoundOf(m.selectedTimelineShow);
        const ble = m.route === 'ble';
        if (typeof sound.file === 'string' && sound.file !== '') {
          const args = { path: sound.file, storage: storageOf(sound.source) };
          // The recording's sound is the page's until it ends: an entry of its own, stopped at close.
          if (ble) channelOf(id).send(`PLAY_AUDIO:${JSON.stringify(args)}`, { control: 'audio', on: true }).catch((error: unknown) => console.error('[show-editor] trigger audio failed:', error));
          else c.playAudio(args).catch(reportFailure('Trigger audio'));
        }
        if (ble && motor) {
          m.updateSelectedTimelineShow((show) => ({ ...show, motor: [] }));
          const run = new MotorCapture({
            setEnable: (enable) => inMotorOrder(id, () => motorSetEnable(id, enable)),
            setPotMode: (enable) => inMotorOrder(id, () => motorSetPotMode(id, enable)),
            setSpeed: (speed) => inMotorOrder(id, () => motorSetSpeed(id, speed)),
            getStatus: () => motorGetStatus(id),
          });
          capture.current = run;
          void run.start(startMs);
        }
      },
      endCapture: () => {
        const run = capture.current;
        capture.current = null;
        if (!run) return;
        const seconds = showDurationSeconds(latest.current.model.selectedTimelineShow);
        const speeds = run.end(seconds);
        host.update((show) => ({ ...show, motor: motorFromSpeeds(speeds) }));
      },
      stopShow: () => {
        const s = session.current;
        if (!s) return;
        const { transport: t } = latest.current;
        // After the motor's closing steps, so that nothing the recording sent follows it.
        void inMotorOrder(s.deviceId, () => t.stopOn({ deviceId: s.deviceId, ble: s.route === 'ble', client: s.client }));
      },
      phaseChanged: (next) => {
        if (next === 'idle') session.current = null;
        setPhase(next);
      },
    };
    return new ShowRecorder(host);
  });

  // The screen closing, or another device opening, ends a recording against its own device.
  useEffect(() => () => recorder.dispose(), [recorder, deviceId]);

  // A reason that blocks the transport disarms; a recording already running goes on.
  useEffect(() => {
    if (transport.blockReason !== null) recorder.disarm();
  }, [transport.blockReason, recorder]);

  // A question (the discard question a sidebar click raises) pauses the
  // recording's keys: they answer it, not the outputs, and a key held when it
  // came up lets its output go.
  const questionOpen = useDiscardGuard((s) => s.pending !== null);
  useEffect(() => {
    if (questionOpen) recorder.releaseAll();
  }, [questionOpen, recorder]);

  useEffect(() => {
    if (phase === 'idle') return undefined;
    const down = (event: KeyboardEvent) => {
      if (typingInto(event.target) || useDiscardGuard.getState().pending !== null) return;
      if (recorder.keyDown(event.key, event.repeat, event.code || event.key)) event.preventDefault();
    };
    const up = (event: KeyboardEvent) => {
      if (recorder.keyUp(event.code || event.key)) event.preventDefault();
    };
    // Keys released while the window is not looking would leave their outputs on.
    const release = () => recorder.releaseAll();
    const hidden = () => {
      if (document.visibilityState === 'hidden') recorder.releaseAll();
    };
    window.addEventListener('keydown', down);
    window.addEventListener('keyup', up);
    window.addEventListener('blur', release);
    document.addEventListener('visibilitychange', hidden);
    return () => {
      window.removeEventListener('keydown', down);
      window.removeEventListener('keyup', up);
      window.removeEventListener('blur', release);
      document.removeEventListener('visibilitychange', hidden);
    };
  }, [phase, recorder]);

  const label = phase === 'armed' ? 'Waiting for key…' : phase === 'recording' ? 'Stop Recording' : 'Record';
  return {
    phase,
    label,
    title: transport.blockReason ?? (phase === 'armed' ? ARMED_TOOLTIP : RECORD_TOOLTIP),
    toggle: () => recorder.toggle(),
    disarm: () => recorder.disarm(),
  };
}

export type RecorderControls = ReturnType<typeof useRecorder>;

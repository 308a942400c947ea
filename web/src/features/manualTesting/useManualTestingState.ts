// The state and handlers behind the Manual Testing panel: outputs switched and
// read, the live audio settings, the amplifier mode and playing a device file.

import { useCallback, useEffect, useRef, useState } from 'react';
import { sendBleCommand, sendBleCommandQuick } from '../../bridge/ble';
import { errorText } from '../../bridge/errors';
import { outputNumber } from '../../bridge/models';
import { refreshSnapshot } from '../../app/refreshSnapshot';
import { clampGain, clampTone, clampVolume, lastSegment, storageWord, useAudioBrowser, type StorageKind } from '../../audio';
import { readAmperageReading, type AmperageReading } from '../../faults/amperage';
import { useDeviceClient } from '../../routes/useDeviceClient';
import { isSuperseded, type ReplyWaitLimits } from '../../routes/replyWait';
import { sendAndAwaitReply } from '../../routes/channel';
import { useOpenDeviceControl } from '../../routes/routeHooks';
import { useAppStore } from '../../stores/appStore';
import type { BleScanSnapshot } from '../../bridge/types';
import { ampMode, readingHasValues, withoutOutputReading, type AmpChannel } from './manualLogic';

export const AUDIO_SEND_DELAY_MS = 500;
const AMPERAGE_TEXT = 'GET_OUTPUT_AMPERAGE';
/** A Bluetooth amperage read: the send, then its own reply. */
export const AMPERAGE_READ_LIMITS: ReplyWaitLimits = { sendMs: 15000, replyMs: 15000 };
export const AMP_BLE_ONLY = 'Amplifier mode is only available over Bluetooth.';

export const setStatus = (text: string) => useAppStore.getState().setScanMessage(text);
export const storeSnapshot = (snapshot: BleScanSnapshot | undefined) => {
  if (snapshot) useAppStore.getState().setScanSnapshot(snapshot);
};

export type AudioControl = 'volume' | 'bass' | 'treble' | 'gain';

const AUDIO: Record<AudioControl, { command: string; normalise(v: number): number; message(v: number): string }> = {
  volume: { command: 'SET_VOLUME', normalise: clampVolume, message: (v) => `Volume set to ${v}.` },
  bass: { command: 'SET_BASS', normalise: clampTone, message: (v) => `Bass set to ${v}.` },
  treble: { command: 'SET_TREBLE', normalise: clampTone, message: (v) => `Treble set to ${v}.` },
  gain: { command: 'SET_I2S_GAIN', normalise: clampGain, message: (v) => `I2S gain set to ${v.toFixed(2)}.` },
};

type OnOff = 'on' | 'off';

export function useManualTestingState(browserStorage: StorageKind | null) {
  const control = useOpenDeviceControl();
  const { timelineDeviceId: deviceId, canControlTimelineDevice: canControl, isBleRoute } = control;
  const client = useDeviceClient();
  const { sendAudioSetting } = useAudioBrowser();

  const [manualOutputStates, setOutputStates] = useState<Record<string, OnOff>>({});
  const [manualOutputPwmFreq, setPwmFreq] = useState<Record<string, number>>({});
  const [manualOutputAmperage, setAmperage] = useState<AmperageReading>({});
  const [manualOutputAmperageLoading, setAmperageLoading] = useState(false);
  const [manualAmpBoost, setAmpBoost] = useState(false);
  const [manualAmpChannel, setAmpChannel] = useState<AmpChannel>('LEFT');
  const [audio, setAudio] = useState<Record<AudioControl, number>>({ volume: 50, bass: 0, treble: 0, gain: 1 });
  const [manualTestAudioFile, setManualTestAudioFile] = useState<string | null>(null);
  const amperageLoadingRef = useRef(false);
  const manualOutputPwmMode = Object.fromEntries(Object.entries(manualOutputPwmFreq).map(([id, f]) => [id, f > 0]));

  const markOutput = (outputId: string, state: OnOff) => setOutputStates((old) => ({ ...old, [outputId]: state }));
  const controllable = () => Boolean(deviceId) && canControl;

  const handleManualOutputOn = async (outputId: string) => {
    if (!deviceId || !canControl) return;
    markOutput(outputId, 'on');
    const n = outputNumber(outputId);
    const f = manualOutputPwmFreq[outputId] ?? 0;
    const pwm = f > 0;
    setStatus(pwm ? `Output ${n} ON (PWM ${f} Hz)...` : `Turning output ${n} ON...`);
    try {
      if (isBleRoute) await sendBleCommandQuick(deviceId, pwm ? `OUTPUT_PWM:${n}:${f}` : `OUTPUT_ON:${n}`);
      else storeSnapshot((await client.setOutput({ output: `output${n}`, on: true, ...(pwm ? { pwmFreq: f } : {}) })).snapshot);
      setStatus(pwm ? `Output ${n} ON at ${f} Hz.` : `Output ${n} ON.`);
    } catch (error) {
      console.error('[manual] output on failed:', error);
      markOutput(outputId, 'off');
      await refreshSnapshot();
      setStatus(`Output ON failed: ${errorText(error)}`);
    }
  };

  const handleManualOutputOff = async (outputId: string) => {
    if (!deviceId || !canControl) return;
    markOutput(outputId, 'off');
    const n = outputNumber(outputId);
    setStatus(`Turning output ${n} OFF...`);
    try {
      if (isBleRoute) await sendBleCommandQuick(deviceId, `OUTPUT_OFF:${n}`);
      else storeSnapshot((await client.setOutput({ output: `output${n}`, on: false })).snapshot);
      setAmperage((old) => withoutOutputReading(old, outputId));
      setStatus(`Output ${n} OFF.`);
    } catch (error) {
      console.error('[manual] output off failed:', error);
      markOutput(outputId, 'on');
      await refreshSnapshot();
      setStatus(`Output OFF failed: ${errorText(error)}`);
    }
  };

  const handleManualPwmChange = (outputId: string, hz: number) => setPwmFreq((old) => ({ ...old, [outputId]: hz }));

  const endAmperageRead = () => {
    amperageLoadingRef.current = false;
    setAmperageLoading(false);
  };

  // Any amperage reply of the open device refreshes the column, whoever asked for
  // it; only a read's own reply ends that read.
  const session = useAppStore((s) => (deviceId ? s.scanSnapshot.discoveredDevices.find((d) => d.deviceId === deviceId) : undefined));
  const replyCommand = session?.lastResponseCommand ?? null;
  const replyPayload = session?.lastResponsePayload ?? null;
  useEffect(() => {
    if (replyCommand !== AMPERAGE_TEXT) return;
    const reading = readAmperageReading(replyPayload);
    if (reading) setAmperage(reading);
  }, [replyCommand, replyPayload]);

  const shownDevice = useRef(deviceId);
  shownDevice.current = deviceId;

  const handleGetOutputAmperage = async () => {
    if (!deviceId || !canControl || amperageLoadingRef.current) return;
    amperageLoadingRef.current = true;
    setAmperageLoading(true);
    setStatus('Reading output amperage...');
    const target = deviceId;
    const current = () => shownDevice.current === target;
    const overBle = isBleRoute;
    try {
      const data = overBle
        ? (await sendAndAwaitReply(target, AMPERAGE_TEXT, AMPERAGE_READ_LIMITS, { isCurrent: current })).payload
        : (await client.getOutputAmperage()).data;
      endAmperageRead();
      if (!current()) return;
      const reading = readAmperageReading(data);
      if (!reading) setStatus('Output amperage read returned no usable reading.');
      else if (!readingHasValues(reading)) {
        setAmperage(reading);
        setStatus('This device does not report output current.');
      }
      else {
        setAmperage(reading);
        setStatus('Output amperage updated.');
      }
    } catch (error) {
      endAmperageRead();
      if (isSuperseded(error) || !current()) return;
      console.error('[manual] amperage read failed:', error);
      if (overBle) await refreshSnapshot();
      setStatus(`Output amperage read failed: ${errorText(error)}`);
    }
  };

  // Live audio values: a moved slider sends 500 ms after its last move, a
  // released one at once. The sender coalesces per command, so the device ends
  // on the last value even when sends overtake each other.
  const timers = useRef(new Map<AudioControl, { timer: ReturnType<typeof setTimeout>; value: number }>());
  const senderRef = useRef(sendAudioSetting);
  senderRef.current = sendAudioSetting;
  const sendNow = useCallback((control: AudioControl, value: number) => {
    const { command, message } = AUDIO[control];
    return senderRef.current(command, value, message(value), true);
  }, []);

  const arm = (control: AudioControl, value: number) => {
    const old = timers.current.get(control);
    if (old) clearTimeout(old.timer);
    const timer = setTimeout(() => {
      timers.current.delete(control);
      void sendNow(control, value);
    }, AUDIO_SEND_DELAY_MS);
    timers.current.set(control, { timer, value });
  };

  const handleAudioChange = (control: AudioControl, raw: number) => {
    const value = AUDIO[control].normalise(raw);
    setAudio((old) => ({ ...old, [control]: value }));
    arm(control, value);
  };

  const handleAudioSend = (control: AudioControl, raw: number) => {
    const value = AUDIO[control].normalise(raw);
    const old = timers.current.get(control);
    if (old) clearTimeout(old.timer);
    timers.current.delete(control);
    setAudio((previous) => ({ ...previous, [control]: value }));
    if (controllable()) void sendNow(control, value);
  };

  // A value still waiting for its timer when the panel closes goes out now rather than after it.
  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const [control, { timer, value }] of pending) {
        clearTimeout(timer);
        void sendNow(control, value);
      }
      pending.clear();
    };
  }, [sendNow]);

  const handleManualEqPreset = (bass: number, treble: number) => {
    handleAudioChange('bass', bass);
    handleAudioChange('treble', treble);
    if (!controllable()) return;
    void sendNow('bass', clampTone(bass));
    void sendNow('treble', clampTone(treble));
  };

  const sendAmpMode = async (mode: string) => {
    if (!deviceId) return;
    try {
      storeSnapshot(await sendBleCommand(deviceId, `AMP_MODE:${mode}`));
      setStatus(`Amp mode set to ${mode}.`);
    } catch (error) {
      console.error('[manual] AMP_MODE failed:', error);
      await refreshSnapshot();
      setStatus(`AMP_MODE failed: ${errorText(error)}`);
    }
  };

  const handleManualAmpBoostToggle = async () => {
    if (!controllable()) return;
    if (!isBleRoute) {
      setStatus(AMP_BLE_ONLY);
      return;
    }
    const next = !manualAmpBoost;
    setAmpBoost(next);
    await sendAmpMode(ampMode(next, manualAmpChannel));
  };

  const handleManualAmpChannelChange = async (channel: AmpChannel) => {
    if (!controllable()) return;
    setAmpChannel(channel);
    if (!manualAmpBoost) return;
    if (!isBleRoute) {
      setStatus(AMP_BLE_ONLY);
      return;
    }
    await sendAmpMode(ampMode(true, channel));
  };

  const handleManualPlayFile = async (path: string) => {
    if (!deviceId || !canControl) return;
    setManualTestAudioFile(path);
    setStatus('Stopping before play...');
    try {
      await client.audioControl('stop');
    } catch (error) {
      console.error('[manual] stop before play failed:', error);
    }
    const name = lastSegment(path);
    setStatus(`Playing ${name}...`);
    try {
      const result = await client.playAudio({ path, storage: browserStorage ? storageWord(browserStorage) : 'SD' });
      storeSnapshot(result.snapshot);
      setStatus(`Playing ${name}.`);
    } catch (error) {
      console.error('[manual] PLAY_AUDIO failed:', error);
      await refreshSnapshot();
      setStatus(`PLAY_AUDIO failed: ${errorText(error)}`);
    }
  };

  const handleManualStopAudio = async () => {
    if (!deviceId || !canControl) return;
    setStatus(`Stopping audio on ${deviceId}...`);
    try {
      storeSnapshot((await client.audioControl('stop')).snapshot);
      setStatus(`Audio stopped on ${deviceId}.`);
    } catch (error) {
      console.error('[manual] stop audio failed:', error);
      await refreshSnapshot();
      setStatus(`Stop audio failed: ${errorText(error)}`);
    }
  };

  return {
    control,
    client,
    manualOutputStates,
    manualOutputPwmMode,
    manualOutputPwmFreq,
    manualOutputAmperage,
    manualOutputAmperageLoading,
    manualAmpBoost,
    manualAmpChannel,
    manualTestVolume: audio.volume,
    manualTestBass: audio.bass,
    manualTestTreble: audio.treble,
    manualTestGain: audio.gain,
    manualTestAudioFile,
    setManualTestAudioFile,
    handleManualOutputOn,
    handleManualOutputOff,
    handleManualPwmChange,
    handleGetOutputAmperage,
    handleManualVolumeChange: (v: number) => handleAudioChange('volume', v),
    handleManualBassChange: (v: number) => handleAudioChange('bass', v),
    handleManualTrebleChange: (v: number) => handleAudioChange('treble', v),
    handleManualGainChange: (v: number) => handleAudioChange('gain', v),
    handleManualVolumeSend: (v: number) => handleAudioSend('volume', v),
    handleManualBassSend: (v: number) => handleAudioSend('bass', v),
    handleManualTrebleSend: (v: number) => handleAudioSend('treble', v),
    handleManualGainSend: (v: number) => handleAudioSend('gain', v),
    handleManualEqPreset,
    handleManualPlayFile,
    handleManualStopAudio,
    handleManualAmpBoostToggle,
    handleManualAmpChannelChange,
  };
}

export type ManualTestingState = ReturnType<typeof useManualTestingState>;

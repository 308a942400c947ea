// The state and handlers behind the Manual Testing panel: outputs switched and
// read, the live audio settings, the amplifier mode and playing a device file.

import { takeStatusTurn } from '../../stores/statusTurns';
import { useCallback, useEffect, useRef, useState } from 'react';
import { outputNumber } from '../../bridge/models';
import { refreshSnapshot } from '../../app/refreshSnapshot';
import { clampGain, clampTone, clampVolume, lastSegment, storageWord, useAudioBrowser, type StorageKind } from '../../audio';
import { readAmperageReading, type AmperageReading } from '../../faults/amperage';
import { useDeviceClient } from '../../routes/useDeviceClient';
import { channelOf, outputControl } from '../../routes/channel';
import { ledgerOf, useOffLedger } from '../../routes/offLedger';
import { whenOffGone } from '../../routes/offGone';
import { isOffOwed } from '../../routes/offs';
import * as ops from '../../routes/deviceClient';
import { outputStatesOf, pwmOf, useManualOutputStore, type OnOff } from '../../stores/manualOutputStore';
import { isSuperseded, SupersededError, type ReplyWaitLimits } from '../../routes/replyWait';
import { sendAndAwaitReply } from '../../routes/channel';
import { useOpenDeviceControl } from '../../routes/routeHooks';
import { statusAt, useAppStore } from '../../stores/appStore';
import type { BleScanSnapshot } from '../../bridge/types';
import { ampMode, readingHasValues, withoutOutputReading, type AmpChannel } from './manualLogic';
import { failedText } from '../../routes/refusal';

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


export function useManualTestingState(browserStorage: StorageKind | null) {
  const control = useOpenDeviceControl();
  const shownDevice = useRef(control.timelineDeviceId);
  shownDevice.current = control.timelineDeviceId;
  const { timelineDeviceId: deviceId, canControlTimelineDevice: canControl, isBleRoute } = control;
  const client = useDeviceClient();
  const { sendAudioSetting } = useAudioBrowser();

  const manualOutputStates = useManualOutputStore((s) => outputStatesOf(s, deviceId));
  const manualOutputPwmFreq = useManualOutputStore((s) => pwmOf(s, deviceId));
  // What the page switched on and has not had its off yet reads ON, whatever screen switched it and whatever its link.
  const ledger = useOffLedger((s) => ledgerOf(s, deviceId));
  const [manualOutputAmperage, setAmperage] = useState<AmperageReading>({});
  const [manualOutputAmperageLoading, setAmperageLoading] = useState(false);
  const [manualAmpBoost, setAmpBoost] = useState(false);
  const [manualAmpChannel, setAmpChannel] = useState<AmpChannel>('LEFT');
  const [audio, setAudio] = useState<Record<AudioControl, number>>({ volume: 50, bass: 0, treble: 0, gain: 1 });
  const [manualTestAudioFile, setManualTestAudioFile] = useState<string | null>(null);
  const amperageLoadingRef = useRef(false);
  const manualOutputPwmMode = Object.fromEntries(Object.entries(manualOutputPwmFreq).map(([id, f]) => [id, f > 0]));
  /** An off of the output (a Turn OFF's or a released hold's) has not gone yet. */
  const offPending = (outputId: string) => {
    const state = ledger[outputControl(outputId)]?.state;
    return state !== undefined && state !== 'on';
  };
  /** Something switched the output on (a Turn ON, a hold, a recording, an earlier run) and its off has not gone. */
  const readsOnNow = (outputId: string) => ledger[outputControl(outputId)] !== undefined;
  // A Turn ON stands only while its entry does: once its off went, by whatever route and whenever, it reads OFF.
  const shownStates: Record<string, OnOff> = {};
  for (const [outputId, state] of Object.entries(manualOutputStates)) shownStates[outputId] = state === 'on' && readsOnNow(outputId) ? 'on' : 'off';

  const controllable = () => Boolean(deviceId) && canControl;

  const handleManualOutputOn = async (outputId: string) => {
    if (!deviceId || !canControl) return;
    // Everything below belongs to the device the press was made on, whatever is open when it ends.
    const target = deviceId;
    const say = statusAt();
    const store = useManualOutputStore.getState();
    store.mark(target, outputId, 'on');
    const n = outputNumber(outputId);
    const f = pwmOf(store, target)[outputId] ?? 0;
    const pwm = f > 0;
    say(pwm ? `Output ${n} ON (PWM ${f} Hz)...` : `Turning output ${n} ON...`);
    const control = outputControl(outputId);
    const turn = takeStatusTurn(target, control);
    try {
      if (isBleRoute) await channelOf(target).quick(control, pwm ? `OUTPUT_PWM:${n}:${f}` : `OUTPUT_ON:${n}`, { on: true });
      else {
        const result = await channelOf(target).run({ label: `output ${n} on`, control, on: true }, (ctx) =>
          ops.setOutput(ctx, { output: `output${n}`, on: true, ...(pwm ? { pwmFreq: f } : {}) }),
        );
        storeSnapshot(result.snapshot);
      }
      if (turn.isLatest()) say(pwm ? `Output ${n} ON at ${f} Hz.` : `Output ${n} ON.`);
    } catch (error) {
      // An off asked for before the on was sent: the on never went.
      if (isSuperseded(error)) return;
      console.error('[manual] output on failed:', error);
      useManualOutputStore.getState().mark(target, outputId, 'off');
      await refreshSnapshot();
      if (turn.isLatest()) say(failedText('Output ON', error));
    }
  };

  const handleManualOutputOff = async (outputId: string) => {
    if (!deviceId || !canControl) return;
    const target = deviceId;
    const say = statusAt();
    const n = outputNumber(outputId);
    say(`Turning output ${n} OFF...`);
    const control = outputControl(outputId);
    const turn = takeStatusTurn(target, control);
    try {
      // The device's reconciler drives the off by whatever reaches the device; the row reads ON until it went.
      await channelOf(target).off(control);
      useManualOutputStore.getState().mark(target, outputId, 'off');
      if (shownDevice.current === target) setAmperage((old) => withoutOutputReading(old, outputId));
      if (turn.isLatest()) say(`Output ${n} OFF.`);
    } catch (error) {
      console.error('[manual] output off failed:', error);
      if (!turn.isLatest()) return;
      if (isOffOwed(error)) {
        say(`Output ${n} is still ON: its off goes as soon as the device can be reached.`);
        // Once the owed off has gone, the status says so instead of still saying it is on.
        whenOffGone(target, control, () => {
          useManualOutputStore.getState().mark(target, outputId, 'off');
          say(`Output ${n} OFF.`);
        });
        return;
      }
      await refreshSnapshot();
      if (turn.isLatest()) say(failedText('Output OFF', error));
    }
  };

  const handleManualPwmChange = (outputId: string, hz: number) => {
    if (deviceId) useManualOutputStore.getState().setPwm(deviceId, outputId, hz);
  };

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

  const handleGetOutputAmperage = async () => {
    if (!deviceId || !canControl || amperageLoadingRef.current) return;
    amperageLoadingRef.current = true;
    setAmperageLoading(true);
    const say = statusAt();
    say('Reading output amperage...');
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
      if (!reading) say('Output amperage read returned no usable reading.');
      else if (!readingHasValues(reading)) {
        setAmperage(reading);
        say('This device does not report output current.');
      }
      else {
        setAmperage(reading);
        say('Output amperage updated.');
      }
    } catch (error) {
      endAmperageRead();
      if (isSuperseded(error) || !current()) return;
      console.error('[manual] amperage read failed:', error);
      if (overBle) await refreshSnapshot();
      say(failedText('Output amperage read', error));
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
    const say = statusAt();
    try {
      storeSnapshot(await channelOf(deviceId).send(`AMP_MODE:${mode}`));
      say(`Amp mode set to ${mode}.`);
    } catch (error) {
      console.error('[manual] AMP_MODE failed:', error);
      await refreshSnapshot();
      say(failedText('AMP_MODE', error));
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

  // A preview is one job bound to its device: the stop before play and the
  // play. A Stop pressed meanwhile supersedes the part not yet sent, so the
  // device never starts playing after it was told to stop.
  const handleManualPlayFile = async (path: string) => {
    if (!deviceId || !canControl) return;
    const target = deviceId;
    const say = statusAt();
    setManualTestAudioFile(path);
    say('Stopping before play...');
    const name = lastSegment(path);
    const storage = browserStorage ? storageWord(browserStorage) : 'SD';
    try {
      const result = await channelOf(target).run({ label: 'preview', kind: 'read', control: 'audio', replaceable: true, on: true }, async (ctx) => {
        try {
          await ops.audioControl(ctx, 'stop');
        } catch (error) {
          console.error('[manual] stop before play failed:', error);
        }
        if (!ctx.isCurrent()) throw new SupersededError();
        say(`Playing ${name}...`);
        return ops.playAudio(ctx, { path, storage });
      });
      storeSnapshot(result.snapshot);
      say(`Playing ${name}.`);
    } catch (error) {
      if (isSuperseded(error)) return;
      console.error('[manual] PLAY_AUDIO failed:', error);
      await refreshSnapshot();
      say(failedText('PLAY_AUDIO', error));
    }
  };

  const handleManualStopAudio = async () => {
    if (!deviceId || !canControl) return;
    const target = deviceId;
    const say = statusAt();
    say(`Stopping audio on ${target}...`);
    try {
      await channelOf(target).off('audio');
      say(`Audio stopped on ${target}.`);
    } catch (error) {
      console.error('[manual] stop audio failed:', error);
      await refreshSnapshot();
      say(failedText('Stop audio', error));
    }
  };

  return {
    control,
    client,
    manualOutputStates: shownStates,
    offPending,
    readsOn: readsOnNow,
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

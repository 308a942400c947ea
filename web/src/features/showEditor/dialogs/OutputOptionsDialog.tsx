import { useCallback, useEffect, useRef, useState } from 'react';
import { replyFromSnapshot, OUTPUT_SETTINGS_PATH } from '../../../bridge/ble';
import { channelOf, outputControl } from '../../../routes/channel';
import { readsOn, useOffLedger } from '../../../routes/offLedger';
import { getOutputSettings } from '../../../routes/bleCommands';
import { errorText } from '../../../bridge/errors';
import { Dialog } from '../../../components/Dialog';
import { SwitchingOff } from '../../../components/SwitchingOff';
import { readAmperageReading } from '../../../faults/amperage';
import { isLanRoute } from '../../../routes/connectionRoutes';
import { RouteUnsupportedError } from '../../../routes/deviceClient';
import { useDeviceClient, type DeviceClient } from '../../../routes/useDeviceClient';
import { useAppStore } from '../../../stores/appStore';
import {
  bleThresholdRead,
  CURRENT_NEEDS_ROUTE,
  liveOutputKey,
  NO_CURRENT_FOR_OUTPUT,
  NO_READING,
  parseThreshold,
  PWM_MAX,
  pwmStep,
  outputSettingsJson,
  READ_FAILED,
  readingFor,
  SAVED_FOR_RESTART,
  SAVED_OVER_WIFI,
  thresholdsToWrite,
  thresholdText,
  typedPwm,
  wifiThresholdRead,
  writeThresholdsOverBle,
  type ThresholdRead,
} from './outputOptions';
import { ErrorLine } from './ErrorLine';

export interface OutputOptionsDialogProps {
  outputLabel: string;
  pwmFreqHz: number;
  onPwmFreqChange(hz: number): void;
  /** Why the frequency cannot be set for this output; the field is then disabled. */
  pwmRefusal?: string;
  onClose(): void;
  deviceId: string | null;
  /** The 0-based place of the output in the show's outputs. */
  outputIndex: number;
  outputId: string;
  canControl: boolean;
}

const PWM_HINT =
  'Set to 0 for standard on/off. Values above 0 enable PWM mode — the output will switch at this frequency while active, appearing as an orange event on the timeline.';

export function OutputOptionsDialog(props: OutputOptionsDialogProps) {
  const { outputLabel, pwmFreqHz, onPwmFreqChange, onClose, pwmRefusal } = props;
  const [pwmText, setPwmText] = useState(String(pwmFreqHz));
  // The field follows the working copy; a typed text that means the same value stays as typed.
  useEffect(() => setPwmText((text) => (typedPwm(text) === pwmFreqHz ? text : String(pwmFreqHz))), [pwmFreqHz]);
  return (
    <Dialog
      eyebrow="Output options"
      title={outputLabel}
      onClose={onClose}
      className="se-options-dialog"
      actions={
        <button type="button" className="primary" onClick={onClose}>
          Done
        </button>
      }
    >
      <div className="se-option">
        <label className="se-option-label" htmlFor="se-pwm-field">
          PWM frequency (Hz)
        </label>
        <div className="se-option-row">
          <input
            id="se-pwm-field"
            type="number"
            min={0}
            max={PWM_MAX}
            step={1}
            value={pwmText}
            disabled={pwmRefusal !== undefined}
            onChange={(event) => {
              setPwmText(event.target.value);
              const value = typedPwm(event.target.value);
              if (value !== null) onPwmFreqChange(value);
            }}
          />
          <button type="button" aria-label="Increase PWM frequency" disabled={pwmRefusal !== undefined || pwmFreqHz >= PWM_MAX} onClick={() => onPwmFreqChange(pwmStep(pwmFreqHz, 1))}>
            ▲
          </button>
          <button type="button" aria-label="Decrease PWM frequency" disabled={pwmRefusal !== undefined || pwmFreqHz <= 0} onClick={() => onPwmFreqChange(pwmStep(pwmFreqHz, -1))}>
            ▼
          </button>
        </div>
        <p className="se-hint">{pwmRefusal ?? PWM_HINT}</p>
      </div>
      <OutputThresholdField deviceId={props.deviceId} outputIndex={props.outputIndex} canControl={props.canControl} />
      <OutputLiveTest deviceId={props.deviceId} outputId={props.outputId} canControl={props.canControl} />
    </Dialog>
  );
}

async function readThresholds(client: DeviceClient, deviceId: string): Promise<ThresholdRead> {
  if (client.route === 'ble') {
    try {
      return bleThresholdRead(await getOutputSettings(deviceId));
    } catch (error) {
      return { error: errorText(error) };
    }
  }
  try {
    return wifiThresholdRead({ text: await client.readFile(OUTPUT_SETTINGS_PATH) });
  } catch (error) {
    return wifiThresholdRead({ failure: errorText(error) });
  }
}

function OutputThresholdField({ deviceId, outputIndex, canControl }: { deviceId: string | null; outputIndex: number; canControl: boolean }) {
  const client = useDeviceClient();
  const [thresholds, setThresholds] = useState<number[] | null>(null);
  const [text, setText] = useState('');
  const [reading, setReading] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const generation = useRef(0);
  const clientRef = useRef(client);
  clientRef.current = client;

  const read = useCallback(async () => {
    if (!deviceId) return;
    const mine = ++generation.current;
    setReading(true);
    setError(null);
    const outcome = await readThresholds(clientRef.current, deviceId);
    if (mine !== generation.current) return;
    setReading(false);
    if ('error' in outcome) {
      setThresholds(null);
      setError(outcome.error);
      return;
    }
    setThresholds(outcome.thresholds);
    setText(thresholdText(outcome.thresholds, outputIndex));
  }, [deviceId, outputIndex]);

  useEffect(() => {
    setThresholds(null);
    setNote(null);
    void read();
    return () => {
      generation.current += 1;
    };
  }, [read, client.route]);

  const apply = async () => {
    if (!deviceId || !thresholds) return;
    const parsed = parseThreshold(text);
    if ('error' in parsed) {
      setError(parsed.error);
      return;
    }
    const next = thresholdsToWrite(thresholds, outputIndex, parsed.value);
    setSaving(true);
    setError(null);
    setNote(null);
    try {
      if (client.route !== 'ble') {
        await client.writeFile(OUTPUT_SETTINGS_PATH, outputSettingsJson(next));
        setNote(SAVED_OVER_WIFI);
      } else {
        const session = useAppStore.getState().scanSnapshot.discoveredDevices.find((s) => s.deviceId === deviceId);
        const secure = session?.v1CommandCharacteristicReady === true;
        const { afterRestart } = await writeThresholdsOverBle(next, secure, (text) => channelOf(deviceId).send(text));
        if (afterRestart) setNote(SAVED_FOR_RESTART);
      }
    } catch (failure) {
      setError(errorText(failure));
      setSaving(false);
      return;
    }
    setSaving(false);
    await read();
  };

  const disabled = !canControl || !deviceId;
  return (
    <div className="se-option">
      <label className="se-option-label" htmlFor="se-threshold-field">
        Overcurrent threshold (A)
      </label>
      {thresholds === null ? (
        reading ? (
          <p className="se-hint" role="status">
            Reading…
          </p>
        ) : deviceId ? (
          <div className="se-option-row">
            <span className="se-option-error" role="alert">
              {error ?? READ_FAILED}
            </span>
            <button type="button" disabled={disabled} onClick={() => void read()}>
              ↺ Retry
            </button>
          </div>
        ) : null
      ) : (
        <>
          <div className="se-option-row">
            <input
              id="se-threshold-field"
              type="number"
              min={0}
              max={10}
              step={0.1}
              value={text}
              disabled={disabled || saving}
              onChange={(event) => setText(event.target.value)}
            />
            <span>A</span>
            <button type="button" disabled={disabled || saving} onClick={() => void apply()}>
              {saving ? 'Saving…' : 'Apply'}
            </button>
          </div>
          <ErrorLine text={error} />
          {note ? (
            <p className="se-hint" role="status">
              {note}
            </p>
          ) : null}
        </>
      )}
      <p className="se-hint">
        {deviceId
          ? `Over-amperage alert threshold for this output (device setting, persisted). 0 = disabled. Max 10 A.${
              client.route !== 'ble' ? ' Saved over WiFi, it applies after the device restarts.' : ''
            }`
          : 'Connect to the device to set the threshold.'}
      </p>
    </div>
  );
}

function OutputLiveTest({ deviceId, outputId, canControl }: { deviceId: string | null; outputId: string; canControl: boolean }) {
  const client = useDeviceClient();
  const [on, setOn] = useState(false);
  const [switching, setSwitching] = useState(false);
  const [reading, setReading] = useState(false);
  const [amps, setAmps] = useState<number | null>(null);
  const [hint, setHint] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const key = liveOutputKey(outputId);
  // The output reads ON until its off went, by whatever route and whenever (an owed off included).
  const standing = useOffLedger((s) => readsOn(s, deviceId, outputControl(key)));
  const shownOn = on || standing;
  // What the unmount needs: the output is switched off when the test closes while it is on.
  const live = useRef({ on: false, client, key });
  live.current = { on: shownOn, client, key };
  // The switch request in flight: an off sent while an on is still under way could overtake it on the wire.
  const inFlight = useRef<Promise<unknown>>(Promise.resolve());

  useEffect(() => {
    setOn(false);
    setAmps(null);
    setHint(null);
    setError(null);
    return () => {
      const { on: wasOn, client: last, key: output } = live.current;
      // The off follows the on's answer (or failure); one that cannot go now stays owed in the
      // device's ledger, which keeps driving it and shows it.
      if (wasOn) void inFlight.current.then(() => last.setOutput({ output, on: false })).catch(() => undefined);
      live.current.on = false;
    };
  }, [deviceId, outputId]);

  const toggle = async () => {
    const previous = shownOn;
    // An on shows at once; an off only once it went (the ledger shows it meanwhile).
    if (!previous) setOn(true);
    live.current.on = true;
    setSwitching(true);
    setError(null);
    try {
      const request = client.setOutput({ output: key, on: !previous });
      inFlight.current = request.catch(() => undefined);
      await request;
      if (previous) setOn(false);
    } catch (failure) {
      setOn(false);
      setError(errorText(failure));
    } finally {
      setSwitching(false);
    }
  };

  const readCurrent = async () => {
    if (!deviceId) return;
    setReading(true);
    setError(null);
    setHint(null);
    try {
      const result = await client.getOutputAmperage();
      const payload = isLanRoute(result.route) ? result.data : replyFromSnapshot(result.snapshot, deviceId, 'GET_OUTPUT_AMPERAGE');
      const parsed = readAmperageReading(payload);
      if (!parsed) {
        setError(NO_READING);
        return;
      }
      const value = readingFor(parsed, outputId);
      if (value === null) setHint(NO_CURRENT_FOR_OUTPUT);
      else setAmps(value);
    } catch (failure) {
      setError(failure instanceof RouteUnsupportedError ? CURRENT_NEEDS_ROUTE : errorText(failure));
    } finally {
      setReading(false);
    }
  };

  const disabled = !canControl || !deviceId;
  return (
    <div className="se-option">
      <span className="se-option-label">Live test</span>
      <div className="se-option-row">
        <button type="button" className={shownOn ? 'primary' : ''} aria-pressed={shownOn} disabled={disabled || switching} onClick={() => void toggle()}>
          {switching ? '…' : shownOn ? 'Turn OFF' : 'Turn ON'}
        </button>
        <span className="se-live-state" role="status">
          {shownOn ? 'ON' : 'OFF'}
        </span>
        <SwitchingOff deviceId={deviceId} control={outputControl(key)} />
        <button type="button" disabled={disabled || reading} onClick={() => void readCurrent()}>
          {reading ? 'Reading…' : '⚡ Get Current'}
        </button>
        <span className="se-live-amps" aria-label="Current draw">
          {amps === null ? '—' : `${amps.toFixed(2)} A`}
        </span>
      </div>
      <ErrorLine text={error} />
      <p className="se-hint">
        {!deviceId
          ? 'Connect to the device to switch this output or read its current.'
          : (hint ??
            'Turn the output on, then read its draw and set the threshold above it. The output switches off when you close this dialog.')}
      </p>
    </div>
  );
}

import { lastSegment } from '../../audio';
import type { ControllerConfig } from '../../model/types';
import { AudioBrowser, useBrowserListing } from './AudioBrowser';
import { EQ_PRESETS, presetValues, toneText } from './manualLogic';
import type { ManualTestingState } from './useManualTestingState';
import { SwitchingOff } from '../../components/SwitchingOff';

const GAIN_UNAVAILABLE = 'The current firmware does not implement SET_I2S_GAIN yet.';
const AMP_BLE_ONLY_TIP = 'Amp mode (AMP_MODE) is only available over Bluetooth';

interface SliderProps {
  label: string;
  value: number;
  min: number;
  max: number;
  step?: number;
  ends?: [string, string];
  disabled?: boolean;
  title?: string;
  onMove(value: number): void;
  onRelease(value: number): void;
}

function Slider({ label, value, min, max, step = 1, ends, disabled, title, onMove, onRelease }: SliderProps) {
  return (
    <div className="mt-slider">
      <input
        type="range"
        aria-label={label}
        min={min}
        max={max}
        step={step}
        value={value}
        disabled={disabled}
        title={title}
        onChange={(event) => onMove(Number(event.target.value))}
        onPointerUp={(event) => onRelease(Number(event.currentTarget.value))}
      />
      {ends ? (
        <div className="mt-slider-ends muted" aria-hidden="true">
          <span>{ends[0]}</span>
          <span>{ends[1]}</span>
        </div>
      ) : null}
    </div>
  );
}

export function AudioPanel({ deviceId, controller, state }: { deviceId: string; controller: ControllerConfig | null; state: ManualTestingState }) {
  const listing = useBrowserListing(deviceId);
  const { canControlTimelineDevice: canControl, isBleRoute, timelineDeviceActiveCommand } = state.control;

  if (listing.loading) return <div className="mt-loading" role="status">Reading filesystem…</div>;
  const audio = controller?.peripherals?.audio;
  if (!Array.isArray(audio) || audio.length === 0) return <p className="mt-empty">No audio peripherals found in controller configuration.</p>;

  const ampEnabled = isBleRoute && canControl && !timelineDeviceActiveCommand;
  const file = state.manualTestAudioFile;

  return (
    <div className="mt-audio">
      <div className="mt-amp-row" title={isBleRoute ? undefined : AMP_BLE_ONLY_TIP}>
        <label className="mt-switch">
          <input
            type="checkbox"
            role="switch"
            checked={state.manualAmpBoost}
            disabled={!ampEnabled}
            onChange={() => void state.handleManualAmpBoostToggle()}
          />
          ⚡ Boost
        </label>
        <div className="mt-channel" role="group" aria-label="Bridged channel">
          {(['LEFT', 'RIGHT'] as const).map((channel) => (
            <button
              key={channel}
              type="button"
              aria-label={channel === 'LEFT' ? 'Left channel' : 'Right channel'}
              aria-pressed={state.manualAmpBoost && state.manualAmpChannel === channel}
              className={state.manualAmpBoost && state.manualAmpChannel === channel ? 'active' : undefined}
              disabled={!ampEnabled || !state.manualAmpBoost}
              onClick={() => void state.handleManualAmpChannelChange(channel)}
            >
              {channel === 'LEFT' ? 'L' : 'R'}
            </button>
          ))}
        </div>
      </div>

      <div className="mt-audio-grid">
        <div className="mt-audio-control">
          <div className="mt-audio-label">
            <span>🔊 Volume</span>
            <span className="mt-audio-value">{state.manualTestVolume}%</span>
          </div>
          <Slider label="Volume" value={state.manualTestVolume} min={0} max={100} onMove={state.handleManualVolumeChange} onRelease={state.handleManualVolumeSend} />
        </div>
        <div className="mt-audio-control">
          <div className="mt-audio-label">
            <span>Bass</span>
            <span className="mt-audio-value">{toneText(state.manualTestBass)}</span>
          </div>
          <Slider label="Bass" value={state.manualTestBass} min={-15} max={15} ends={['-15', '+15']} onMove={state.handleManualBassChange} onRelease={state.handleManualBassSend} />
        </div>
        <div className="mt-audio-control">
          <div className="mt-audio-label">
            <span>Treble</span>
            <span className="mt-audio-value">{toneText(state.manualTestTreble)}</span>
          </div>
          <Slider label="Treble" value={state.manualTestTreble} min={-15} max={15} ends={['-15', '+15']} onMove={state.handleManualTrebleChange} onRelease={state.handleManualTrebleSend} />
        </div>
        <div className="mt-audio-control unavailable" title={GAIN_UNAVAILABLE}>
          <div className="mt-audio-label">
            <span>I2S Gain</span>
            <span className="mt-unavailable">unavailable</span>
          </div>
          <Slider
            label="I2S Gain"
            value={state.manualTestGain}
            min={0}
            max={4}
            step={0.05}
            ends={['0.0', '4.0']}
            disabled
            title={GAIN_UNAVAILABLE}
            onMove={state.handleManualGainChange}
            onRelease={state.handleManualGainSend}
          />
        </div>
      </div>

      <div className="mt-presets" role="group" aria-label="Equaliser presets">
        {EQ_PRESETS.map((preset) => (
          <button key={preset.name} type="button" onClick={() => state.handleManualEqPreset(preset.bass, preset.treble)}>
            <span>{preset.name}</span>
            <span className="muted">{presetValues(preset)}</span>
          </button>
        ))}
      </div>

      <div className="mt-play-row">
        <button type="button" className="primary" disabled={!file || !canControl} onClick={() => file && void state.handleManualPlayFile(file)}>
          ▶ Play
        </button>
        <button type="button" disabled={!canControl} onClick={() => void state.handleManualStopAudio()}>
          ◼ Stop
        </button>
        <SwitchingOff deviceId={deviceId} control="audio" />
        {file ? (
          <span className="mt-picked" title={file}>
            ♪ {lastSegment(file)}
          </span>
        ) : null}
      </div>

      <AudioBrowser deviceId={deviceId} listing={listing} selected={file} onSelect={state.setManualTestAudioFile} />
    </div>
  );
}

import { fieldNumber, LED_PATTERNS, LED_SWATCHES, ledCeiling, ledLastPixel, ledStateText, rgbText } from './led';
import { useLedStrip } from './useLedStrip';
import { SwitchingOff } from '../../components/SwitchingOff';

const STATES: ReadonlyArray<[number, string]> = [
  [0, 'Off'],
  [1, 'On'],
  [2, 'Random'],
];

function ColorSlider({ label, value, onChange }: { label: string; value: number; onChange(value: number): void }) {
  return (
    <label className="mt-color-slider">
      <span>{label}</span>
      <input type="range" min={0} max={255} step={1} value={value} onChange={(event) => onChange(Number(event.target.value))} />
      <span className="mt-audio-value">{value}</span>
    </label>
  );
}

export function LedStripPanel() {
  const led = useLedStrip();
  const { ledState, enabled } = led;
  const ceiling = ledCeiling(ledState);
  const last = ledLastPixel(ledState);
  const current = ledState?.state ?? null;
  const fillDisabled = !enabled || led.ledFilling;

  return (
    <div className="mt-led">
      <section className="mt-card" aria-labelledby="led-state-title">
        <h3 id="led-state-title">State</h3>
        <div className="mt-row">
          {STATES.map(([value, label]) => (
            <button
              key={value}
              type="button"
              className={current === value || (value === 2 && current !== null && current > 2) ? 'active' : undefined}
              aria-pressed={current === value}
              disabled={!enabled}
              onClick={() => led.handleLedSetState(value)}
            >
              {label}
            </button>
          ))}
          <span className="mt-led-state" aria-live="polite">
            {ledStateText(ledState, led.ledLoading)}
            {ledState?.source ? <span className="muted"> · {ledState.source}</span> : null}
          </span>
          <SwitchingOff deviceId={led.deviceId} control="led" />
          {ledState?.source === 'solid' && ledState.solidColor ? (
            <span
              className="mt-swatch small"
              role="img"
              title={`Active: ${rgbText(ledState.solidColor)}`}
              aria-label={`Active: ${rgbText(ledState.solidColor)}`}
              style={{ background: rgbText(ledState.solidColor) }}
            />
          ) : null}
          <button type="button" disabled={!enabled} onClick={() => void led.handleGetLedState()}>
            ↺ Refresh
          </button>
        </div>
      </section>

      <section className="mt-card" aria-labelledby="led-pattern-title">
        <h3 id="led-pattern-title">Pattern</h3>
        <div className="mt-row">
          <select
            aria-label="Pattern"
            value={ledState?.pattern ?? 0}
            disabled={!enabled}
            onChange={(event) => led.handleLedSetPattern(Number(event.target.value))}
          >
            {LED_PATTERNS.map((name, index) => (
              <option key={name} value={index}>
                {index} — {name}
              </option>
            ))}
          </select>
          {ledState ? <span>Speed: {ledState.speed.toFixed(2)}×</span> : null}
          <button type="button" disabled={!enabled} onClick={led.handleLedSpeedSlower}>
            − Slower
          </button>
          <button type="button" disabled={!enabled} onClick={led.handleLedSpeedFaster}>
            + Faster
          </button>
        </div>
      </section>

      <section className="mt-card" aria-labelledby="led-solid-title">
        <h3 id="led-solid-title">Solid Colors{led.ledFilling ? ' · Filling…' : ''}</h3>
        <div className="mt-swatches">
          {LED_SWATCHES.map((swatch) => (
            <button
              key={swatch.name}
              type="button"
              className="mt-swatch"
              title={`Fill strip — ${swatch.name}`}
              aria-label={`Fill strip — ${swatch.name}`}
              style={{ background: rgbText(swatch.rgb) }}
              disabled={fillDisabled}
              onClick={() => void led.handleLedFillColor(...(swatch.rgb as [number, number, number]))}
            />
          ))}
        </div>
        <div className="mt-row">
          <label>
            Custom{' '}
            <input type="color" value={led.solidPickerColor} disabled={fillDisabled} onChange={(event) => led.setSolidPickerColor(event.target.value)} />
          </label>
          <span className="mt-swatch small" aria-hidden="true" style={{ background: led.solidPickerColor }} />
          <button type="button" disabled={fillDisabled} onClick={led.handleLedFillPickerColor}>
            Fill Strip
          </button>
        </div>
        <p className="mt-hint">Fills the entire strip with one color and holds it (single LED_ON command).</p>
      </section>

      <section className="mt-card" aria-labelledby="led-length-title">
        <h3 id="led-length-title">Strip Length</h3>
        <div className="mt-row">
          <label>
            Pixel count (1–{ceiling}){' '}
            <input
              type="number"
              min={1}
              max={ceiling}
              step={1}
              value={led.pixelCount}
              onChange={(event) => led.setPixelCount(fieldNumber(event.target.value, 1, ceiling, 1))}
            />
          </label>
          {ledState ? <span>Current: {ledState.count} px</span> : null}
          <button type="button" disabled={!enabled || led.pixelCount < 1} onClick={() => void led.handleLedSetCount()}>
            Apply
          </button>
        </div>
        <p className="mt-hint">Sets the NeoPixel strip length on the device (persisted, applied live). Max {ceiling} px (power/wiring budget).</p>
      </section>

      <section className="mt-card" aria-labelledby="led-pixel-title">
        <h3 id="led-pixel-title">Set Individual Pixel</h3>
        <div className="mt-row">
          <label>
            Pixel (0–{last}){' '}
            <input
              type="number"
              min={0}
              max={last}
              step={1}
              value={led.pixelIndex}
              onChange={(event) => led.setPixelIndex(fieldNumber(event.target.value, 0, last, 0))}
            />
          </label>
        </div>
        <ColorSlider label="Red" value={led.pixelR} onChange={led.setPixelR} />
        <ColorSlider label="Green" value={led.pixelG} onChange={led.setPixelG} />
        <ColorSlider label="Blue" value={led.pixelB} onChange={led.setPixelB} />
        <div className="mt-row">
          <span className="mt-swatch small" aria-hidden="true" style={{ background: rgbText([led.pixelR, led.pixelG, led.pixelB]) }} />
          <button type="button" disabled={!enabled} onClick={() => void led.handleLedSetPixel()}>
            Set Pixel
          </button>
        </div>
        <p className="mt-hint">
          Setting a pixel switches the strip to On mode. Pixels are overwritten on the next pattern tick unless state is On (static).
        </p>
      </section>
    </div>
  );
}

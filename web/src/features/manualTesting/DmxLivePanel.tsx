import { DMX_STROBE_MAX_HZ, DMX_STROBE_MAX_SECONDS, DMX_STROBE_MIN_HZ } from './dmx';
import { useDmxLive } from './useDmxLive';
import { SwitchingOff } from '../../components/SwitchingOff';

function Level({ label, value, disabled, onChange }: { label: string; value: number; disabled: boolean; onChange(value: number): void }) {
  return (
    <label className="mt-color-slider">
      <span>{label}</span>
      <input type="range" min={0} max={255} step={1} value={value} disabled={disabled} onChange={(event) => onChange(Number(event.target.value))} />
      <span className="mt-audio-value">{value}</span>
    </label>
  );
}

export function DmxLivePanel() {
  const dmx = useDmxLive();
  const off = !dmx.enabled;
  const { dmxRed: r, dmxGreen: g, dmxBlue: b, dmxWhite: w } = dmx;

  return (
    <div className="mt-dmx">
      <div className="mt-dmx-head">
        <h3>DMX Live Controls</h3>
        <button type="button" disabled={off} onClick={dmx.handleDmxAllOff}>
          All FX Off
        </button>
      </div>
      <section className="mt-card">
        <Level label="Dimmer" value={dmx.dmxDimmer} disabled={off} onChange={dmx.handleDmxDimmerChange} />
      </section>
      <section className="mt-card">
        <Level label="Red" value={r} disabled={off} onChange={(v) => dmx.handleDmxColorChange(v, g, b, w)} />
        <Level label="Green" value={g} disabled={off} onChange={(v) => dmx.handleDmxColorChange(r, v, b, w)} />
        <Level label="Blue" value={b} disabled={off} onChange={(v) => dmx.handleDmxColorChange(r, g, v, w)} />
        <Level label="White" value={w} disabled={off} onChange={(v) => dmx.handleDmxColorChange(r, g, b, v)} />
        <div className="mt-row">
          <span>Preview</span>
          <span className="mt-swatch" role="img" aria-label={`Preview rgb(${r},${g},${b})`} style={{ background: `rgb(${r},${g},${b})` }} />
        </div>
      </section>
      <section className="mt-card mt-row">
        <button type="button" aria-pressed={dmx.dmxStrobeActive} className={dmx.dmxStrobeActive ? 'active' : undefined} disabled={off} onClick={dmx.handleDmxStrobeToggle}>
          {dmx.dmxStrobeActive ? 'Strobe ON' : 'Strobe OFF'}
        </button>
        <SwitchingOff deviceId={dmx.deviceId} control="dmx:strobe" />
        <label>
          Duration{' '}
          <input
            type="number"
            min={0}
            max={DMX_STROBE_MAX_SECONDS}
            step={1}
            value={dmx.dmxStrobeDuration}
            disabled={off}
            onChange={(event) => dmx.handleDmxStrobeDurationChange(event.target.value)}
          />{' '}
          <span className="muted">{dmx.dmxStrobeDuration === 0 ? '∞' : `${dmx.dmxStrobeDuration}s`}</span>
        </label>
        <label>
          Speed{' '}
          <input
            type="number"
            min={DMX_STROBE_MIN_HZ}
            max={DMX_STROBE_MAX_HZ}
            step={1}
            value={dmx.dmxStrobeHz}
            disabled={off}
            onChange={(event) => dmx.handleDmxStrobeHzChange(event.target.value)}
          />{' '}
          <span className="muted">{dmx.dmxStrobeHz}Hz</span>
        </label>
        <button type="button" aria-label="Strobe colour" aria-pressed={dmx.dmxStrobeUseColor} disabled={off} onClick={dmx.handleDmxStrobeUseColorToggle}>
          {dmx.dmxStrobeUseColor ? 'Color' : 'White'}
        </button>
      </section>
    </div>
  );
}

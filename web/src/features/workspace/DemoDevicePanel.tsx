import type { CSSProperties } from 'react';
import { useDeviceClient } from '../../routes/useDeviceClient';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { liveOutputOf, useLiveOutputStore } from '../../stores/liveOutputStore';
import { useShowEditor } from '../../stores/ShowEditorProvider';
import { DemoAudioSection } from './DemoAudioSection';
import {
  demoPanelPicture,
  lampCount,
  OUTPUT_LAMPS,
  PANEL_ASPECT,
  PANEL_PICTURE,
  panelShow,
  PLAY_LAMP,
  STATUS_LAMPS,
  type Lamp,
} from './demoPanelModel';

function lampStyle({ x, y, radius }: Lamp): CSSProperties {
  return { left: `${x}%`, top: `${y}%`, width: `${radius * 2}%` };
}

function logFailure(action: string) {
  return (error: unknown) => console.warn(`[demo] ${action} failed:`, error);
}

/** The live picture of the simulated controller's panel, with its trigger and ambient buttons. */
export function DemoDevicePanel() {
  const client = useDeviceClient();
  const { timelineDeviceId: deviceId, selectedShowFilename } = useShowEditor();
  const controller = useDeviceDataStore((s) => (deviceId ? s.controllerByDevice[deviceId] : undefined));
  const showCache = useDeviceDataStore((s) => (deviceId ? s.deviceShowCache[deviceId] : undefined));
  const live = useLiveOutputStore((s) => liveOutputOf(s.byDevice, deviceId));
  const count = lampCount(controller);
  const picture = demoPanelPicture(live, count, panelShow(showCache, selectedShowFilename));

  return (
    <section className="demo-panel">
      <div className="demo-banner">
        <strong>Demo Controller</strong>
        <span>A simulated Zelvo Brava — no hardware is connected. The outputs below light in step with the running trigger.</span>
      </div>
      <div className="demo-actions">
        <button type="button" onClick={() => client.runTrigger(0).catch(logFailure('Trigger1'))}>
          ▶ Trigger1
        </button>
        <button type="button" onClick={() => client.runTrigger(1).catch(logFailure('Trigger2'))}>
          ▶ Trigger2
        </button>
        <button type="button" onClick={() => client.stopShow().catch(logFailure('Stop'))}>
          ■ Stop
        </button>
        <button
          type="button"
          title="Start the ambient program — Status 1 goes green"
          onClick={() => client.runShow().catch(logFailure('Ambient on'))}
        >
          Ambient on
        </button>
        <button type="button" title="Stop the ambient program" onClick={() => client.audioControl('stop').catch(logFailure('Ambient off'))}>
          Ambient off
        </button>
      </div>
      {count > 0 ? (
        <div className="demo-live">
          <div
            className="demo-picture"
            role="img"
            aria-label={picture.ariaLabel}
            style={{ aspectRatio: PANEL_ASPECT, backgroundImage: `url("${PANEL_PICTURE}")` }}
          >
            {picture.outputs.map((output, i) => (
              <span
                key={output.outputId}
                className={output.on ? 'demo-lamp output on' : 'demo-lamp output'}
                data-output={output.outputId}
                style={lampStyle(OUTPUT_LAMPS[i]!)}
              />
            ))}
            <span
              className={['demo-lamp', 'play', picture.running ? 'on' : '', picture.playClass ?? ''].filter(Boolean).join(' ')}
              style={lampStyle(PLAY_LAMP)}
            />
            <span className={picture.ambient ? 'demo-lamp status ambient' : 'demo-lamp status'} style={lampStyle(STATUS_LAMPS[0]!)} />
            <span className="demo-lamp status" style={lampStyle(STATUS_LAMPS[1]!)} />
          </div>
          <div className="demo-side">
            <div className="demo-readout" aria-live="polite">
              <p className="demo-state">{picture.running ? 'Running' : 'Ready'}</p>
              {picture.running ? (
                <>
                  <p className="demo-program">
                    {picture.programText} <span className="demo-time">{picture.timeText}</span>
                  </p>
                  <div className="demo-progress" aria-hidden="true">
                    <div className="demo-progress-fill" style={{ width: `${Math.round(picture.progress * 100)}%` }} />
                  </div>
                </>
              ) : (
                <p className="demo-hint muted">Open the Show Editor and press Play to run a trigger.</p>
              )}
              {picture.ambient ? <p className="demo-ambient">Ambient playing</p> : null}
            </div>
            <ul className="demo-legend" aria-label="Outputs">
              {picture.outputs.map((output) => (
                <li key={output.outputId} className={output.on ? 'on' : undefined}>
                  <span className="demo-legend-number">{output.number}</span>
                  <span className="demo-legend-name">{output.name}</span>
                </li>
              ))}
            </ul>
          </div>
        </div>
      ) : picture.ambient ? (
        <p className="demo-ambient">Ambient playing</p>
      ) : null}
      <DemoAudioSection />
    </section>
  );
}

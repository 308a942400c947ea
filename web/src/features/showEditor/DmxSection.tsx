import { useState } from 'react';
import { listOf, type DmxChannelKey, type DmxFixture, type TimelineShow } from '../../model';
import { useShowEditor } from '../../stores/ShowEditorProvider';
import { channelMapWith } from './showActions';
import { LaneRow, RulerRow, TimelineScroll, interactionOnLane, selectedOnLane, type TimelineGeometry, type TrackHandlers } from './Timeline';
import { fixtureNote, type TimelineLane } from './timelineModel';
import type { ShowActions } from './useShowActions';
import type { TimelineInteraction } from '../../model';

const CHANNELS: ReadonlyArray<[DmxChannelKey, string]> = [
  ['red', 'Red'],
  ['green', 'Green'],
  ['blue', 'Blue'],
  ['white', 'White'],
  ['dimmer', 'Dimmer'],
  ['strobe', 'Strobe'],
  ['speed', 'Speed'],
];

const DEFAULT_INTENSITY = 5;

interface DmxSectionProps {
  show: TimelineShow;
  lanes: readonly TimelineLane[];
  geometry: TimelineGeometry;
  handlers: TrackHandlers;
  interaction: TimelineInteraction;
  actions: ShowActions;
}

function ChannelField({ fixture, channel, label, actions }: { fixture: DmxFixture; channel: DmxChannelKey; label: string; actions: ShowActions }) {
  const value = fixture.channelMap?.[channel];
  return (
    <label className="se-field narrow">
      <span>{label}</span>
      <input
        type="number"
        min={0}
        max={512}
        placeholder="—"
        value={typeof value === 'number' ? String(value) : ''}
        onChange={(e) => actions.handleUpdateDmxChannelMap(fixture.address, channelMapWith(fixture.channelMap, channel, e.target.value))}
      />
    </label>
  );
}

export function DmxSection({ show, lanes, geometry, handlers, interaction, actions }: DmxSectionProps) {
  const { dmxAddressInput, setDmxAddressInput, selectedTimelineClipId } = useShowEditor();
  const [open, setOpen] = useState(false);
  const [intensity, setIntensity] = useState(DEFAULT_INTENSITY);
  const fixtures = listOf<DmxFixture>(show.dmx);
  const count = fixtures.length;
  return (
    <section className="se-section se-dmx">
      <button type="button" className="se-section-toggle" aria-expanded={open} onClick={() => setOpen((value) => !value)}>
        <span aria-hidden="true">{open ? '▾' : '▸'}</span> DMX Fixtures
        {count > 0 ? <span className="se-count">{`${count} ${count === 1 ? 'fixture' : 'fixtures'}`}</span> : null}
      </button>
      {open ? (
        <div className="se-dmx-body">
          <div className="se-chips">
            {fixtures.map((fixture) => (
              <span key={fixture.address} className="se-chip">
                {`${fixture.name} (${fixture.address})`}
                <button
                  type="button"
                  className="se-chip-remove"
                  title="Remove fixture"
                  aria-label={`Remove fixture ${fixture.name}`}
                  onClick={() => actions.handleRemoveDmxDevice(fixture.address)}
                >
                  ×
                </button>
              </span>
            ))}
          </div>
          {fixtures.map((fixture) => (
            <div key={fixture.address} className="se-fixture">
              <h4>{`${fixture.name} channels`}</h4>
              <div className="se-fixture-row">
                <label className="se-check">
                  <input
                    type="checkbox"
                    checked={fixture.hasWhite === true}
                    onChange={(e) => actions.handleSetDmxWhite(fixture.address, e.target.checked)}
                  />
                  Has white channel
                </label>
                <label className="se-inline">
                  Intensity
                  <input type="range" min={1} max={10} step={1} value={intensity} onChange={(e) => setIntensity(Number(e.target.value))} />
                  <span className="se-range-value">{intensity}</span>
                </label>
                <button type="button" onClick={() => actions.handleGenerateLightning(fixture.address, intensity)}>
                  ⚡ Generate Lightning
                </button>
              </div>
              <div className="se-channels">
                {CHANNELS.map(([channel, label]) => (
                  <ChannelField key={channel} fixture={fixture} channel={channel} label={label} actions={actions} />
                ))}
              </div>
            </div>
          ))}
          <div className="se-add-fixture">
            <input
              type="number"
              placeholder="Addr 1–512"
              aria-label="DMX address"
              value={dmxAddressInput}
              onChange={(e) => setDmxAddressInput(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && dmxAddressInput !== '') actions.handleAddDmxDevice();
              }}
            />
            <button type="button" disabled={dmxAddressInput === ''} onClick={actions.handleAddDmxDevice}>
              Add Fixture
            </button>
          </div>
          {lanes.length > 0 ? (
            <TimelineScroll geometry={geometry} label="DMX Timeline">
              <RulerRow heading="DMX Timeline" geometry={geometry} />
              {lanes.map((lane) => {
                const address = 'address' in lane.target ? lane.target.address : null;
                const fixture = lane.target.kind === 'dmx-red' ? fixtures.find((f) => f.address === address) : undefined;
                return (
                  <div key={lane.id} className="se-dmx-lane">
                    {fixture ? (
                      <div className="tl-fixture-header" style={{ gridTemplateColumns: geometry.gridTemplateColumns }}>
                        <strong>{fixtureNote(fixture)}</strong>
                        <span className="muted">{`DMX addr ${fixture.address}`}</span>
                      </div>
                    ) : null}
                    <LaneRow
                      lane={lane}
                      selectedClipId={selectedOnLane(lane, selectedTimelineClipId)}
                      interaction={interactionOnLane(lane, interaction)}
                      geometry={geometry}
                      handlers={handlers}
                      actions={null}
                    />
                  </div>
                );
              })}
            </TimelineScroll>
          ) : null}
        </div>
      ) : null}
    </section>
  );
}

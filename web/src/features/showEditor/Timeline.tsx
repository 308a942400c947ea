import { memo, type CSSProperties, type ReactNode } from 'react';
import type { ClipDragMode, TimelineInteraction } from '../../model';
import { clipGeometry, markerOffset, secondsText, type TimelineClip, type TimelineLane } from './timelineModel';
import type { TimelineInteractionController } from './useTimelineInteraction';
import { OutputAlertButton } from './dialogs/OutputAlerts';

export type TrackHandlers = Pick<
  TimelineInteractionController,
  'handleTimelineTrackDoubleClick' | 'handleTimelineClipDoubleClick' | 'handleTimelineClipContextMenu' | 'handleTimelinePointerDown'
>;

export interface TimelineGeometry {
  durationSeconds: number;
  markers: readonly number[];
  gridTemplateColumns: string;
  scrollContentMinWidth: string;
}

interface ClipProps {
  clip: TimelineClip;
  laneLabel: string;
  selected: boolean;
  interacting: boolean;
  durationSeconds: number;
  /** DMX events carry no text and name their handles without the lane. */
  bare: boolean;
}

// A clip's props are values that stay the same for a clip that did not change
// (its record is reused, the handlers live on the track), so a drag redraws
// the one clip it moves.
const Clip = memo(function Clip({ clip, laneLabel, selected, interacting, durationSeconds, bare }: ClipProps) {
  const { left, width } = clipGeometry(clip.start, clip.duration, durationSeconds);
  const classes = ['tl-clip', `tone-${clip.tone}`, selected ? 'selected' : '', interacting ? 'interacting' : ''].join(' ');
  return (
    <div
      className={classes}
      data-timeline-clip={clip.id}
      style={{ left, width }}
      title={`${laneLabel}: ${secondsText(clip.start)} – ${secondsText(clip.start + clip.duration)}`}
    >
      <span className="tl-handle start" role="button" data-drag="resize-start" aria-label={bare ? 'Resize start' : `Resize start for ${laneLabel}`} />
      {bare ? null : <span className="tl-clip-label">{clip.label}</span>}
      <span className="tl-handle end" role="button" data-drag="resize-end" aria-label={bare ? 'Resize end' : `Resize end for ${laneLabel}`} />
    </div>
  );
});

/** The clip under an event on a track, and the drag its part starts. */
function clipAt(lane: TimelineLane, target: EventTarget | null): { clip: TimelineClip; mode: ClipDragMode } | null {
  if (!(target instanceof Element)) return null;
  const element = target.closest('[data-timeline-clip]');
  const id = element?.getAttribute('data-timeline-clip');
  const clip = id ? lane.clips.find((entry) => entry.id === id) : undefined;
  if (!clip) return null;
  const mode = target.closest('[data-drag]')?.getAttribute('data-drag');
  return { clip, mode: mode === 'resize-start' || mode === 'resize-end' ? mode : 'move' };
}

export const Gridlines = memo(function Gridlines({ markers, durationSeconds }: { markers: readonly number[]; durationSeconds: number }) {
  return (
    <>
      {markers.map((marker) => (
        <span key={marker} className="tl-gridline" style={{ left: markerOffset(marker, durationSeconds) }} aria-hidden="true" />
      ))}
    </>
  );
});

export interface LaneLabelActions {
  openOutputName(lane: TimelineLane): void;
  toggleOutput(lane: TimelineLane): void;
  toggleTrigger(lane: TimelineLane): void;
  openOutputOptions(lane: TimelineLane): void;
  openOutputAlerts(lane: TimelineLane): void;
  /** The open device, whose faults the alert buttons show. */
  deviceId: string | null;
  openTriggerDialog(): void;
}

export interface LaneRowProps {
  lane: TimelineLane;
  /** The selected clip's key when it is on this lane, else null: other lanes then keep their props. */
  selectedClipId: string | null;
  interaction: TimelineInteraction;
  geometry: TimelineGeometry;
  handlers: TrackHandlers;
  /** The label cell's actions; DMX lanes have none. */
  actions: LaneLabelActions | null;
}

/** One lane: its label cell and its track. Drawn again only when its own lane, selection or drag changes. */
export const LaneRow = memo(function LaneRow({ lane, selectedClipId, interaction, geometry, handlers, actions }: LaneRowProps) {
  const { durationSeconds, markers, gridTemplateColumns } = geometry;
  const dmx = actions === null;
  const label = actions ? <LaneLabel lane={lane} actions={actions} /> : <DmxLaneLabel lane={lane} />;
  return (
    <div
      className={`tl-row${lane.enabled ? '' : ' disabled'}${dmx ? ' dmx' : ''}`}
      style={{ gridTemplateColumns }}
      data-lane-id={lane.id}
    >
      <div className="tl-label">{label}</div>
      <div
        className="tl-track"
        data-timeline-track=""
        onDoubleClick={(event) => {
          const hit = clipAt(lane, event.target);
          if (hit) handlers.handleTimelineClipDoubleClick(event, hit.clip, lane);
          else handlers.handleTimelineTrackDoubleClick(event, lane);
        }}
        onPointerDown={(event) => {
          const hit = clipAt(lane, event.target);
          if (hit) handlers.handleTimelinePointerDown(event, hit.clip, hit.mode);
        }}
        onContextMenu={(event) => {
          const hit = clipAt(lane, event.target);
          if (hit) handlers.handleTimelineClipContextMenu(event, hit.clip);
        }}
      >
        {dmx ? null : <Gridlines markers={markers} durationSeconds={durationSeconds} />}
        <span className="tl-playhead" aria-hidden="true" />
        {lane.clips.length === 0 ? <span className="tl-empty">No events</span> : null}
        {lane.clips.map((clip) => (
          <Clip
            key={clip.id}
            clip={clip}
            laneLabel={lane.label}
            selected={clip.id === selectedClipId}
            interacting={interaction !== null && interaction.clipId === clip.id}
            durationSeconds={durationSeconds}
            bare={dmx}
          />
        ))}
      </div>
    </div>
  );
});

export interface SwitchProps {
  on: boolean;
  label: string;
  onToggle(): void;
  disabled?: boolean;
  texts?: readonly [on: string, off: string];
}

export function Switch({ on, label, onToggle, disabled, texts = ['Enabled', 'Disabled'] }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      className={`tl-switch${on ? ' on' : ''}`}
      disabled={disabled}
      onClick={onToggle}
    >
      <span className="tl-switch-knob" aria-hidden="true" />
      {on ? texts[0] : texts[1]}
    </button>
  );
}

function LaneLabel({ lane, actions }: { lane: TimelineLane; actions: LaneLabelActions }) {
  if (lane.target.kind === 'output') {
    return (
      <>
        <div className="tl-label-line">
          <button
            type="button"
            className="tl-name-button"
            aria-label={`Edit output name for ${lane.label}`}
            title="Edit output name"
            onClick={() => actions.openOutputName(lane)}
          >
            {lane.label || 'Unnamed output'}
          </button>
          <OutputAlertButton deviceId={actions.deviceId} outputId={String(lane.target.outputId)} onOpen={() => actions.openOutputAlerts(lane)} />
          <button type="button" className="tl-small" aria-label={`Options for ${lane.label || 'Unnamed output'}`} onClick={() => actions.openOutputOptions(lane)}>
            Options
          </button>
        </div>
        {lane.note ? <div className="tl-note">{lane.note}</div> : null}
        <Switch on={lane.enabled} label={`${lane.label} enabled`} onToggle={() => actions.toggleOutput(lane)} />
      </>
    );
  }
  return (
    <>
      <div className="tl-label-line">
        <strong>{lane.label}</strong>
        {lane.target.kind === 'trigger' ? (
          <button
            type="button"
            className="tl-small"
            onClick={() => actions.openTriggerDialog()}
          >
            Edit
          </button>
        ) : null}
      </div>
      {lane.note ? <div className="tl-note">{lane.note}</div> : null}
      {lane.target.kind === 'trigger' ? (
        <Switch on={lane.enabled} label="Trigger audio enabled" onToggle={() => actions.toggleTrigger(lane)} />
      ) : null}
    </>
  );
}

function DmxLaneLabel({ lane }: { lane: TimelineLane }) {
  return (
    <>
      <strong>{lane.label}</strong>
      {lane.note ? <span className="tl-note"> {lane.note}</span> : null}
    </>
  );
}

/** The ruler row: a heading in the label cell and the markers on the track. */
export function RulerRow({ heading, geometry }: { heading: ReactNode; geometry: TimelineGeometry }) {
  return (
    <div className="tl-row tl-ruler" style={{ gridTemplateColumns: geometry.gridTemplateColumns }}>
      <div className="tl-label tl-ruler-heading">{heading}</div>
      <div className="tl-track tl-ruler-track">
        {geometry.markers.map((marker) => (
          <span key={marker} className="tl-marker" style={{ left: markerOffset(marker, geometry.durationSeconds) }}>
            {secondsText(marker)}
          </span>
        ))}
      </div>
    </div>
  );
}

/** The scroll region: content at least as wide as the zoom asks, scrolled sideways when wider than the view. */
export function TimelineScroll({ geometry, label, children }: { geometry: TimelineGeometry; label: string; children: ReactNode }) {
  const style: CSSProperties = { minWidth: geometry.scrollContentMinWidth };
  return (
    <div className="tl-scroll" role="group" aria-label={label}>
      <div className="tl-content" style={style}>
        {children}
      </div>
    </div>
  );
}

/** The selected clip's key when it lies on the lane. */
export function selectedOnLane(lane: TimelineLane, selectedClipId: string | null): string | null {
  if (selectedClipId === null) return null;
  return lane.clips.some((clip) => clip.id === selectedClipId) ? selectedClipId : null;
}

/** The drag when it moves a clip of the lane, else null. */
export function interactionOnLane(lane: TimelineLane, interaction: TimelineInteraction): TimelineInteraction {
  if (!interaction) return null;
  return lane.clips.some((clip) => clip.id === interaction.clipId) ? interaction : null;
}

/** Empty canvas shown without a show. */
export function EmptyTimeline({ gridTemplateColumns }: { gridTemplateColumns: string }) {
  const marks = ['00:00', '00:15', '00:30', '00:45', '01:00'];
  return (
    <div className="tl-content tl-empty-canvas">
      <div className="tl-row tl-ruler" style={{ gridTemplateColumns }}>
        <div className="tl-label" />
        <div className="tl-track tl-ruler-track">
          {marks.map((mark, k) => (
            <span key={mark} className="tl-marker" style={{ left: `${k * 25}%` }}>
              {mark}
            </span>
          ))}
        </div>
      </div>
      <div className="tl-row" style={{ gridTemplateColumns }}>
        <div className="tl-label" />
        <div className="tl-track">
          <span className="tl-empty">No show loaded</span>
        </div>
      </div>
      <div className="tl-row muted-row" style={{ gridTemplateColumns }}>
        <div className="tl-label" />
        <div className="tl-track" />
      </div>
      <div className="tl-row muted-row" style={{ gridTemplateColumns }}>
        <div className="tl-label" />
        <div className="tl-track" />
      </div>
    </div>
  );
}

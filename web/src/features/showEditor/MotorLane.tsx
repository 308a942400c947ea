import { useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import type { TimelineShow } from '../../model';
import {
  CURVE_HEIGHT,
  applyPoint,
  curvePointCount,
  motorFromSpeeds,
  pointAt,
  storedSpeeds,
  workingSpeeds,
  type CurvePoint,
} from '../../motor';
import { MotorOptionsDialog } from './MotorOptionsDialog';
import { Gridlines, type TimelineGeometry } from './Timeline';
import './motorLane.css';

interface CurveProps {
  durationSeconds: number;
  speeds: readonly unknown[] | undefined;
  disabled?: boolean;
  onCommit(speeds: number[]): void;
}

// The positions a move delivers: every coalesced one, else its own.
function positionsOf(event: ReactPointerEvent<SVGSVGElement>): Array<{ clientX: number; clientY: number }> {
  const native = event.nativeEvent as PointerEvent;
  const coalesced = typeof native.getCoalescedEvents === 'function' ? native.getCoalescedEvents() : [];
  return coalesced.length > 0 ? coalesced : [event];
}

/** The motor lane's drawing surface: a speed per 100 ms, drawn with the pointer. */
export function MotorCurveEditor({ durationSeconds, speeds: stored, disabled = false, onCommit }: CurveProps) {
  const count = curvePointCount(durationSeconds);
  const [speeds, setSpeeds] = useState(() => workingSpeeds(stored, count));
  const working = useRef(speeds);
  const stroking = useRef(false);
  const previous = useRef<CurvePoint | null>(null);

  useEffect(() => {
    if (stroking.current) return;
    const next = workingSpeeds(stored, count);
    working.current = next;
    setSpeeds(next);
  }, [stored, count]);

  const apply = (svg: SVGSVGElement, clientX: number, clientY: number) => {
    const point = pointAt(clientX, clientY, svg.getBoundingClientRect(), count);
    if (!point) return;
    applyPoint(working.current, point, previous.current);
    previous.current = point;
  };

  const down = (event: ReactPointerEvent<SVGSVGElement>) => {
    if (disabled) return;
    event.preventDefault();
    event.currentTarget.setPointerCapture?.(event.pointerId);
    stroking.current = true;
    previous.current = null;
    working.current = [...working.current];
    apply(event.currentTarget, event.clientX, event.clientY);
    setSpeeds([...working.current]);
  };

  const move = (event: ReactPointerEvent<SVGSVGElement>) => {
    if (!stroking.current) return;
    for (const position of positionsOf(event)) apply(event.currentTarget, position.clientX, position.clientY);
    setSpeeds([...working.current]);
  };

  const end = (event: ReactPointerEvent<SVGSVGElement>) => {
    if (!stroking.current) return;
    stroking.current = false;
    previous.current = null;
    if (event.currentTarget.hasPointerCapture?.(event.pointerId)) event.currentTarget.releasePointerCapture(event.pointerId);
    onCommit([...working.current]);
  };

  const line = useMemo(() => speeds.map((speed, i) => `${i},${CURVE_HEIGHT / 2 - speed}`).join(' '), [speeds]);
  const last = count - 1;
  return (
    <svg
      className={`motor-curve${disabled ? ' disabled' : ''}`}
      data-motor-curve=""
      viewBox={`0 0 ${last} ${CURVE_HEIGHT}`}
      preserveAspectRatio="none"
      role="img"
      aria-label="Motor speed curve: drag to draw, top is full forward, bottom full reverse"
      onPointerDown={down}
      onPointerMove={move}
      onPointerUp={end}
      onPointerCancel={end}
    >
      <line className="motor-curve-edge" x1={0} y1={0} x2={last} y2={0} />
      <line className="motor-curve-zero" x1={0} y1={CURVE_HEIGHT / 2} x2={last} y2={CURVE_HEIGHT / 2} />
      <line className="motor-curve-edge" x1={0} y1={CURVE_HEIGHT} x2={last} y2={CURVE_HEIGHT} />
      <polyline className="motor-curve-line" points={line} />
    </svg>
  );
}

interface RowProps {
  show: TimelineShow;
  geometry: TimelineGeometry;
  deviceId: string | null;
  canControl: boolean;
  update(change: (show: TimelineShow) => TimelineShow): void;
}

/** The motor row of the main timeline: label, Options and Clear, and the curve. */
export function MotorLaneRow({ show, geometry, deviceId, canControl, update }: RowProps) {
  const [optionsOpen, setOptionsOpen] = useState(false);
  const reset = show.motorReset;
  const hasProgram = Array.isArray(show.motor) && show.motor.length > 0;
  const stored = storedSpeeds(show.motor);
  return (
    <div className="tl-row motor-lane" style={{ gridTemplateColumns: geometry.gridTemplateColumns }} data-lane-id="motor">
      <div className="tl-label">
        <div className="tl-label-line">
          <strong>Motor</strong>
          <button type="button" className="tl-small" onClick={() => setOptionsOpen(true)}>
            Options
          </button>
          {hasProgram ? (
            <button type="button" className="tl-small" onClick={() => update((old) => ({ ...old, motor: [] }))}>
              Clear
            </button>
          ) : null}
        </div>
        {reset?.enabled ? <div className="tl-note">Reset: Direction {reset.direction === 'B' ? 'B' : 'A'}</div> : null}
      </div>
      <div className="tl-track motor-track" data-timeline-track="">
        <Gridlines markers={geometry.markers} durationSeconds={geometry.durationSeconds} />
        <MotorCurveEditor
          durationSeconds={geometry.durationSeconds}
          speeds={stored}
          onCommit={(speeds) => update((old) => ({ ...old, motor: motorFromSpeeds(speeds) }))}
        />
      </div>
      {/* Beside the track, not in it: the track contains its paint, which would hold the dialog inside it. */}
      {optionsOpen ? (
        <MotorOptionsDialog
          motorReset={reset}
          postDelayEnabled={show.postDelayEnabled === true}
          deviceId={deviceId}
          canControl={canControl}
          onChange={(fields) =>
            update((old) => ({ ...old, motorReset: { enabled: false, direction: 'A', park: false, ...old.motorReset, ...fields } }))
          }
          onClose={() => setOptionsOpen(false)}
        />
      ) : null}
    </div>
  );
}

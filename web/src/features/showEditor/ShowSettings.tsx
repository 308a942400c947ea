import { useEffect, useState } from 'react';
import { scheduleZoneText, type TimelineShow } from '../../model';
import { useShowEditor } from '../../stores/ShowEditorProvider';
import {
  durationFieldText,
  durationFollowsNote,
  durationFromField,
  hasRealTimeClock,
  interruptInputCount,
  postDelayFieldText,
  postDelayFromField,
  toggleInterruptInput,
} from './showActions';
import { Switch } from './Timeline';
import type { TimelineModel } from './useTimelineModel';

type Update = TimelineModel['updateSelectedTimelineShow'];

const ON_OFF = ['On', 'Off'] as const;

function OnOff({ on, label, onToggle }: { on: boolean; label: string; onToggle(): void }) {
  return <Switch on={on} label={label} onToggle={onToggle} texts={ON_OFF} />;
}

/** A text kept while typing and applied when the field is left (Enter leaves it). */
function usePendingText(resetKey: unknown) {
  const [pending, setPending] = useState<string | null>(null);
  useEffect(() => setPending(null), [resetKey]);
  return [pending, setPending] as const;
}

const leaveOnEnter = (event: React.KeyboardEvent<HTMLInputElement>) => {
  if (event.key === 'Enter') event.currentTarget.blur();
};

interface SettingsProps {
  show: TimelineShow;
  update: Update;
  /** Pending texts are dropped when the show or the tab's file changes. */
  resetKey: string;
  deviceTimezone: string;
  controllerPayload: unknown;
}

export function ShowSettingsBar({ show, update, resetKey, deviceTimezone, controllerPayload }: SettingsProps) {
  const [pendingDuration, setPendingDuration] = usePendingText(resetKey);
  const scheduled = show.triggerType === 'scheduled';
  const enabled = show.isEnabled !== false;
  const clock = hasRealTimeClock(controllerPayload);
  const followsNote = pendingDuration === null ? durationFollowsNote(show) : null;
  const commitDuration = () => {
    if (pendingDuration === null) return;
    const duration = durationFromField(pendingDuration);
    update((current) => (current.duration === duration ? current : { ...current, duration }));
    setPendingDuration(null);
  };
  return (
    <div className="se-settings">
      <label className="se-field">
        <span>Name</span>
        <input
          value={typeof show.name === 'string' ? show.name : ''}
          placeholder="Show name"
          onChange={(e) => {
            const name = e.target.value;
            update((current) => ({ ...current, name }));
          }}
        />
      </label>
      <label className="se-field narrow">
        <span>Duration (s)</span>
        <input
          type="number"
          min={0.1}
          step={0.1}
          placeholder="e.g. 30"
          value={pendingDuration ?? durationFieldText(show)}
          onChange={(e) => setPendingDuration(e.target.value)}
          onBlur={commitDuration}
          onKeyDown={leaveOnEnter}
          aria-describedby={followsNote ? 'se-duration-follows' : undefined}
        />
      </label>
      {followsNote ? (
        <p id="se-duration-follows" className="se-settings-note muted">
          {followsNote}
        </p>
      ) : null}
      <label className="se-field">
        <span>Trigger</span>
        <select
          value={scheduled ? 'scheduled' : 'manual'}
          onChange={(e) => {
            const triggerType = e.target.value;
            update((current) => ({ ...current, triggerType }));
          }}
        >
          <option value="manual">Trigger input</option>
          <option value="scheduled">Scheduled</option>
        </select>
      </label>
      <div className="se-field">
        <span>Enabled</span>
        <OnOff on={enabled} label="Show enabled" onToggle={() => update((current) => ({ ...current, isEnabled: !(current.isEnabled !== false) }))} />
      </div>
      {scheduled ? (
        <label className="se-field">
          <span>Date &amp; Time</span>
          <input
            type="datetime-local"
            disabled={!clock}
            value={typeof show.scheduleTime === 'string' ? show.scheduleTime : ''}
            onChange={(e) => {
              const scheduleTime = e.target.value === '' ? null : e.target.value;
              update((current) => ({ ...current, scheduleTime }));
            }}
          />
          {clock ? (
            <small className="se-hint" title="Set timezone in Firmware & Clock tab">
              {scheduleZoneText(deviceTimezone)}
            </small>
          ) : (
            <small className="se-hint">Only available on devices with a real-time clock.</small>
          )}
        </label>
      ) : null}
    </div>
  );
}

interface OptionsProps {
  show: TimelineShow;
  update: Update;
  resetKey: string;
  triggerTabCount: number;
}

export function TriggerOptions({ show, update, resetKey, triggerTabCount }: OptionsProps) {
  const { triggerOptionsOpen, setTriggerOptionsOpen } = useShowEditor();
  const [pendingDelay, setPendingDelay] = usePendingText(resetKey);
  const interruptible = show.interruptible === true;
  const inputs = Array.isArray(show.interruptInputs) ? show.interruptInputs : [];
  const postDelayOn = show.postDelayEnabled === true;
  const commitDelay = () => {
    if (pendingDelay === null) return;
    const postDelay = postDelayFromField(pendingDelay);
    update((current) => (current.postDelay === postDelay ? current : { ...current, postDelay }));
    setPendingDelay(null);
  };
  return (
    <section className="se-section">
      <button type="button" className="se-section-toggle" aria-expanded={triggerOptionsOpen} onClick={() => setTriggerOptionsOpen((open) => !open)}>
        <span aria-hidden="true">{triggerOptionsOpen ? '▾' : '▸'}</span> Trigger Options
      </button>
      {triggerOptionsOpen ? (
        <div className="se-options">
          <div className="se-field">
            <span>Interruptible</span>
            <OnOff on={interruptible} label="Interruptible" onToggle={() => update((current) => ({ ...current, interruptible: !(current.interruptible === true) }))} />
          </div>
          {interruptible ? (
            <fieldset className="se-field se-inputs">
              <legend>Interrupt inputs</legend>
              <div className="se-chips">
                {Array.from({ length: interruptInputCount(triggerTabCount) }, (_, index) => (
                  <label key={index} className="se-chip">
                    <input type="checkbox" checked={inputs.includes(index)} onChange={() => update((current) => toggleInterruptInput(current, index))} />
                    Input {index + 1}
                  </label>
                ))}
              </div>
              <small className="se-hint">{inputs.length === 0 ? 'Any input may interrupt' : 'Only selected inputs interrupt'}</small>
            </fieldset>
          ) : (
            <div className="se-field">
              <span>Post-delay cooldown</span>
              <div className="se-inline">
                <OnOff
                  on={postDelayOn}
                  label="Post-delay cooldown"
                  onToggle={() => update((current) => ({ ...current, postDelayEnabled: !(current.postDelayEnabled === true) }))}
                />
                {postDelayOn ? (
                  <label className="se-inline">
                    <input
                      type="number"
                      min={0}
                      step={0.1}
                      aria-label="Post-delay (s)"
                      value={pendingDelay ?? postDelayFieldText(show)}
                      onChange={(e) => setPendingDelay(e.target.value)}
                      onBlur={commitDelay}
                      onKeyDown={leaveOnEnter}
                    />
                    s
                  </label>
                ) : null}
              </div>
            </div>
          )}
        </div>
      ) : null}
    </section>
  );
}

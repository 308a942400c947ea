import { useMemo, useRef } from 'react';
import {
  ambientSoundOf,
  setOutputEnabled,
  setOutputPwm,
  updateAmbientSound,
  updateTriggerSound,
  type DmxFixture,
} from '../../model';
import { useAppStore } from '../../stores/appStore';
import { ZOOM_LEVELS } from '../../stores/constants';
import { useShowEditor } from '../../stores/ShowEditorProvider';
import { addDmxFixture, removeDmxFixture, updateFixture, withLightning } from './showActions';
import type { TimelineLane } from './timelineModel';
import type { TimelineModel } from './useTimelineModel';

const setStatus = (text: string) => useAppStore.getState().setScanMessage(text);
const persistHint = (what: string, enabled: boolean) => `${what} ${enabled ? 'enabled' : 'disabled'} in the show editor. Save to persist.`;

/** The edits of the selected show that the Show Editor's controls make; handlers keep their identity. */
export function useShowActions(model: Pick<TimelineModel, 'selectedTimelineShow' | 'updateSelectedTimelineShow' | 'timelineDurationSeconds'>) {
  const editor = useShowEditor();
  const { setTimelineZoomIndex, setDmxAddressInput, setTimelineContextMenu, setTimelineClipEditor, setTimelineClipEditorError } = editor;
  const { setTimelineOutputNameEditor, setTimelineOutputNameEditorError } = editor;
  const latest = useRef({ model, dmxAddressInput: editor.dmxAddressInput });
  latest.current = { model, dmxAddressInput: editor.dmxAddressInput };
  const update = model.updateSelectedTimelineShow;

  const handlers = useMemo(() => {
    const selected = () => latest.current.model.selectedTimelineShow;
    return {
      handleTimelineZoomIn: () => setTimelineZoomIndex((index) => Math.min(index + 1, ZOOM_LEVELS.length - 1)),
      handleTimelineZoomOut: () => setTimelineZoomIndex((index) => Math.max(index - 1, 0)),

      handleAddDmxDevice: () => {
        const show = selected();
        if (!show) return;
        const outcome = addDmxFixture(show, latest.current.dmxAddressInput);
        if (!outcome.clearField) return;
        const text = latest.current.dmxAddressInput;
        update((current) => {
          const again = addDmxFixture(current, text);
          return 'show' in again ? again.show : current;
        });
        setDmxAddressInput('');
      },
      handleRemoveDmxDevice: (address: number) => update((show) => removeDmxFixture(show, address)),
      handleUpdateDmxChannelMap: (address: number, channelMap: NonNullable<DmxFixture['channelMap']>) =>
        update((show) => updateFixture(show, address, (fixture) => ({ ...fixture, channelMap }))),
      handleSetDmxWhite: (address: number, hasWhite: boolean) =>
        update((show) => updateFixture(show, address, (fixture) => (fixture.hasWhite === hasWhite ? fixture : { ...fixture, hasWhite }))),
      handleGenerateLightning: (address: number, intensity: number) =>
        update((show) => withLightning(show, address, intensity, latest.current.model.timelineDurationSeconds)),

      openTimelineOutputNameEditor: (lane: TimelineLane) => {
        setTimelineContextMenu(null);
        setTimelineClipEditor(null);
        setTimelineClipEditorError(null);
        setTimelineOutputNameEditorError(null);
        const outputId = lane.target.kind === 'output' ? lane.target.outputId : lane.id;
        setTimelineOutputNameEditor({ outputId, outputLabel: lane.label || String(lane.id), nameInput: lane.label });
      },
      handleToggleTimelineOutputEnabled: (lane: TimelineLane) => {
        if (lane.target.kind !== 'output' || lane.padded) return;
        const outputId = lane.target.outputId;
        const enabled = !lane.enabled;
        update((show) => setOutputEnabled(show, outputId, enabled));
        setStatus(persistHint(lane.label, enabled));
      },
      handleUpdateTimelineOutputPwmFreq: (outputId: string | number, hz: number) => update((show) => setOutputPwm(show, outputId, hz)),
      handleToggleTriggerEnabled: (lane: TimelineLane) => {
        const enabled = !lane.enabled;
        update((show) => updateTriggerSound(show, { enabled }));
        setStatus(persistHint('Trigger audio', enabled));
      },
      handleToggleAmbientEnabled: () => {
        const show = selected();
        if (!show) return;
        const enabled = ambientSoundOf(show).enabled === false;
        update((current) => updateAmbientSound(current, { enabled }));
        setStatus(persistHint('Ambient audio', enabled));
      },
    };
  }, [
    update,
    setTimelineZoomIndex,
    setDmxAddressInput,
    setTimelineContextMenu,
    setTimelineClipEditor,
    setTimelineClipEditorError,
    setTimelineOutputNameEditor,
    setTimelineOutputNameEditorError,
  ]);

  return useMemo(
    () => ({ selectedTimelineShow: model.selectedTimelineShow, updateSelectedTimelineShow: update, ...handlers }),
    [model.selectedTimelineShow, update, handlers],
  );
}

export type ShowActions = ReturnType<typeof useShowActions>;

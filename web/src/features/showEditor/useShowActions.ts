import { useCallback, useMemo, useRef } from 'react';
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

  const handleTimelineZoomIn = useCallback(
    () => setTimelineZoomIndex((index) => Math.min(index + 1, ZOOM_LEVELS.length - 1)),
    [setTimelineZoomIndex],
  );
  const handleTimelineZoomOut = useCallback(() => setTimelineZoomIndex((index) => Math.max(index - 1, 0)), [setTimelineZoomIndex]);

  const handleAddDmxDevice = useCallback(() => {
    const show = latest.current.model.selectedTimelineShow;
    if (!show) return;
    const outcome = addDmxFixture(show, latest.current.dmxAddressInput);
    if (!outcome.clearField) return;
    update((current) => {
      const again = addDmxFixture(current, latest.current.dmxAddressInput);
      return 'show' in again ? again.show : current;
    });
    setDmxAddressInput('');
  }, [update, setDmxAddressInput]);

  const handleRemoveDmxDevice = useCallback((address: number) => update((show) => removeDmxFixture(show, address)), [update]);

  const handleUpdateDmxChannelMap = useCallback(
    (address: number, channelMap: NonNullable<DmxFixture['channelMap']>) =>
      update((show) => updateFixture(show, address, (fixture) => ({ ...fixture, channelMap }))),
    [update],
  );

  const handleSetDmxWhite = useCallback(
    (address: number, hasWhite: boolean) =>
      update((show) => updateFixture(show, address, (fixture) => (fixture.hasWhite === hasWhite ? fixture : { ...fixture, hasWhite }))),
    [update],
  );

  const handleGenerateLightning = useCallback(
    (address: number, intensity: number) =>
      update((show) => withLightning(show, address, intensity, latest.current.model.timelineDurationSeconds)),
    [update],
  );

  const openTimelineOutputNameEditor = useCallback(
    (lane: TimelineLane) => {
      setTimelineContextMenu(null);
      setTimelineClipEditor(null);
      setTimelineClipEditorError(null);
      setTimelineOutputNameEditorError(null);
      const label = lane.label || String(lane.id);
      setTimelineOutputNameEditor({ outputId: lane.target.kind === 'output' ? lane.target.outputId : lane.id, outputLabel: label, nameInput: lane.label });
    },
    [setTimelineContextMenu, setTimelineClipEditor, setTimelineClipEditorError, setTimelineOutputNameEditor, setTimelineOutputNameEditorError],
  );

  const handleToggleTimelineOutputEnabled = useCallback(
    (lane: TimelineLane) => {
      if (lane.target.kind !== 'output' || lane.padded) return;
      const outputId = lane.target.outputId;
      const enabled = !lane.enabled;
      update((show) => setOutputEnabled(show, outputId, enabled));
      setStatus(persistHint(lane.label, enabled));
    },
    [update],
  );

  const handleUpdateTimelineOutputPwmFreq = useCallback(
    (outputId: string | number, hz: number) => update((show) => setOutputPwm(show, outputId, hz)),
    [update],
  );

  const handleToggleTriggerEnabled = useCallback(
    (lane: TimelineLane) => {
      const enabled = !lane.enabled;
      update((show) => updateTriggerSound(show, { enabled }));
      setStatus(persistHint('Trigger audio', enabled));
    },
    [update],
  );

  const handleToggleAmbientEnabled = useCallback(() => {
    const show = latest.current.model.selectedTimelineShow;
    if (!show) return;
    const enabled = ambientSoundOf(show).enabled === false;
    update((current) => updateAmbientSound(current, { enabled }));
    setStatus(persistHint('Ambient audio', enabled));
  }, [update]);

  return useMemo(
    () => ({
      selectedTimelineShow: model.selectedTimelineShow,
      updateSelectedTimelineShow: update,
      handleTimelineZoomIn,
      handleTimelineZoomOut,
      handleAddDmxDevice,
      handleRemoveDmxDevice,
      handleUpdateDmxChannelMap,
      handleSetDmxWhite,
      handleGenerateLightning,
      openTimelineOutputNameEditor,
      handleToggleTimelineOutputEnabled,
      handleUpdateTimelineOutputPwmFreq,
      handleToggleTriggerEnabled,
      handleToggleAmbientEnabled,
    }),
    [
      model.selectedTimelineShow,
      update,
      handleTimelineZoomIn,
      handleTimelineZoomOut,
      handleAddDmxDevice,
      handleRemoveDmxDevice,
      handleUpdateDmxChannelMap,
      handleSetDmxWhite,
      handleGenerateLightning,
      openTimelineOutputNameEditor,
      handleToggleTimelineOutputEnabled,
      handleUpdateTimelineOutputPwmFreq,
      handleToggleTriggerEnabled,
      handleToggleAmbientEnabled,
    ],
  );
}

export type ShowActions = ReturnType<typeof useShowActions>;

import { useCallback, useMemo } from 'react';
import { hasUnsavedChanges, showDurationSeconds, type ShowResponse, type TimelineShow } from '../../model';
import { useOpenDeviceControl } from '../../routes/routeHooks';
import { useShownDeviceData } from '../../stores/frozenFiles';
import { useShowEditor } from '../../stores/ShowEditorProvider';
import {
  TIMELINE_GRID_COLUMNS,
  buildTimelineLanes,
  controllerOutputCount,
  newLaneCache,
  scrollContentMinWidth,
  timelineMarkers,
  zoomFactor,
  zoomPercentText,
  type OutputCount,
} from './timelineModel';
import { storedDocumentOf } from './workingCopy';

// Records are immutable and a lane depends on nothing but its record, so one
// cache serves every place that draws the timeline.
const laneCache = newLaneCache();

/** The selected show of a document: the one with the id, else the first. */
export function selectedShowOf(document: ShowResponse | null | undefined, selectedShowId: string | number | null): TimelineShow | null {
  const shows = Array.isArray(document?.shows) ? document.shows : [];
  return shows.find((show) => selectedShowId !== null && String(show?.id) === String(selectedShowId)) ?? shows[0] ?? null;
}

/** Applies a change to the selected show of the working copy, always to the latest copy; the same show changes nothing. */
export function useSelectedShowUpdater(): (change: (show: TimelineShow) => TimelineShow) => void {
  const { setTimelineEditorResponse, selectedShowId } = useShowEditor();
  return useCallback(
    (change) =>
      setTimelineEditorResponse((document) => {
        const show = selectedShowOf(document, selectedShowId);
        if (!document || !show) return document;
        const next = change(show);
        if (next === show) return document;
        return { ...document, shows: document.shows.map((entry) => (entry === show ? next : entry)) };
      }),
    [setTimelineEditorResponse, selectedShowId],
  );
}

let lastGateLog = '';

function logGate(deviceId: string, loaded: boolean, result: OutputCount): void {
  const keys = result.peripheralKeys ? result.peripheralKeys.join(', ') || 'none' : 'n/a';
  const line = `[workspace-gate] ${deviceId} blocked: output count unknown (controller.json ${loaded ? 'loaded' : 'not loaded'}; peripherals keys: ${keys})`;
  // The same verdict from each place the model is used is one line.
  if (line === lastGateLog) return;
  lastGateLog = line;
  console.info(line);
}

export function useTimelineModel() {
  const editor = useShowEditor();
  const { timelineDeviceId, selectedShowFilename, timelineEditorResponse, timelineEditorBaseline, selectedShowId, timelineZoomIndex } =
    editor;
  const control = useOpenDeviceControl();
  // While a reload reads the files again, the files as they were shown.
  const timelineShowResponse = useShownDeviceData((s) => storedDocumentOf(s, timelineDeviceId, selectedShowFilename));
  const controller = useShownDeviceData((s) => (timelineDeviceId ? s.controllerByDevice[timelineDeviceId] : undefined));
  const controllerPayload = useShownDeviceData((s) => (timelineDeviceId ? s.controllerPayloadByDevice[timelineDeviceId] : undefined));

  const selectedTimelineShow = useMemo(
    () => selectedShowOf(timelineEditorResponse, selectedShowId),
    [timelineEditorResponse, selectedShowId],
  );
  const timelineDurationSeconds = useMemo(() => showDurationSeconds(selectedTimelineShow), [selectedTimelineShow]);
  const timelineMarkersList = useMemo(() => timelineMarkers(timelineDurationSeconds), [timelineDurationSeconds]);

  const outputs = useMemo(() => {
    // Without a device the count follows the show's own list, so only then does the show matter.
    const result = controllerOutputCount({
      deviceId: timelineDeviceId,
      controller,
      controllerPayload,
      show: timelineDeviceId ? null : selectedTimelineShow,
    });
    if (timelineDeviceId && !result.known) logGate(timelineDeviceId, Boolean(controller), result);
    return result;
  }, [timelineDeviceId, controller, controllerPayload, timelineDeviceId ? null : selectedTimelineShow]);

  const timelineLanes = useMemo(
    () => buildTimelineLanes(selectedTimelineShow, outputs.count, laneCache),
    [selectedTimelineShow, outputs.count],
  );

  const timelineZoom = zoomFactor(timelineZoomIndex);
  const updateSelectedTimelineShow = useSelectedShowUpdater();
  const canControlTimelineDevice = control.canControlTimelineDevice;

  return {
    timelineTargetDevice: control.timelineTargetDevice,
    timelineShowResponse,
    selectedTimelineShow,
    timelineDurationSeconds,
    timelineMarkers: timelineMarkersList,
    timelineZoom,
    timelineZoomPercent: zoomPercentText(timelineZoom),
    timelineGridTemplateColumns: TIMELINE_GRID_COLUMNS,
    timelineScrollContentMinWidth: scrollContentMinWidth(timelineZoom),
    controllerOutputCount: outputs.count,
    controllerOutputsKnown: outputs.known,
    controllerBlockReason: outputs.blockReason,
    timelineLanes,
    timelineHasUnsavedChanges: hasUnsavedChanges(timelineEditorResponse, timelineEditorBaseline),
    canControlTimelineDevice,
    canRunTimelineShow: canControlTimelineDevice && selectedTimelineShow !== null,
    canSaveTimeline: canControlTimelineDevice && timelineEditorResponse !== null,
    timelineDeviceActiveCommand: control.timelineDeviceActiveCommand,
    route: control.route,
    isBleRoute: control.isBleRoute,
    bleReady: control.bleReady,
    updateSelectedTimelineShow,
  };
}

export type TimelineModel = ReturnType<typeof useTimelineModel>;

import { useCallback, useMemo, useState } from 'react';
import { hasMark, useDeviceMarks } from '../../stores/deviceMarks';
import { useShowRunState } from '../../faults';
import { ambientSoundOf, isNotRead, parseJsonObject, showFileName } from '../../model';
import type { SoundConfig } from '../../model/types';
import { useOpenDeviceControl } from '../../routes/routeHooks';
import { useShownDeviceData } from '../../stores/frozenFiles';
import { confirmDiscard } from '../../stores/discardGuard';
import { useShowEditor } from '../../stores/ShowEditorProvider';
import { DmxSection } from './DmxSection';
import { EditorFooter } from './EditorFooter';
import { ShowSettingsBar, TriggerOptions } from './ShowSettings';
import { FirmwareUpdateNotice, MotorLaneSlot } from './slots';
import { AmbientAudioPanel } from './audio/AmbientAudioPanel';
import { OutputDialogs, useOutputDialogs } from './dialogs/OutputDialogs';
import {
  EmptyTimeline,
  LaneRow,
  RulerRow,
  Switch,
  TimelineScroll,
  interactionOnLane,
  selectedOnLane,
  type LaneLabelActions,
  type TimelineGeometry,
  type TrackHandlers,
} from './Timeline';
import { TIMELINE_GRID_COLUMNS, isDmxTimelineLane } from './timelineModel';
import type { ShowEditorProps } from './types';
import { useShowActions } from './useShowActions';
import { useTimelineModel } from './useTimelineModel';
import { useKeptDeviceVersion, useLoadDeviceVersion } from './useTimelineWorkingCopy';
import { notReadNotice, showStatusBadge } from './transport';
import { RecordArmPrompt } from './RecordArmPrompt';
import { ReloadBar } from './ReloadBar';
import { useRecorder } from './useRecorder';
import { useTransport } from './useTransport';
import './showEditor.css';
import { useScreenStatus } from '../../stores/screenStatus';
import { useStatusSection } from '../../stores/statusPlace';
import { SHOW_EDITOR_SCREEN } from '../../stores/constants';

const TRIGGER_AUDIO_SECTION = 'trigger-audio';
const AMBIENT_AUDIO_SECTION = 'ambient-audio';

const HINT_WITH_SHOW =
  'Double-click an empty lane to add an event, double-click a clip to edit it, right-click a clip to delete it, and use the output toggle to enable or disable a output lane. Changes stay local until you save.';
const HINT_WITHOUT_SHOW = 'Start on the timeline, then use the Devices menu to scan for hardware and load a show into this canvas.';

const lastSegment = (path: string) => path.split('/').filter((part) => part !== '').pop() ?? path;

function hasDmxPeripheral(payload: unknown): boolean {
  const object = typeof payload === 'string' ? parseJsonObject(payload) : payload;
  const peripherals = (object as { peripherals?: { dmx?: unknown } } | null | undefined)?.peripherals;
  return Boolean(peripherals?.dmx);
}

function ShowMasterSwitch({ props, frozen }: { props: ShowEditorProps; frozen: boolean }) {
  const { timelineDeviceId, savingShowDeviceId } = useShowEditor();
  const document = useShownDeviceData((s) =>
    timelineDeviceId ? (s.deviceShowCache[timelineDeviceId]?.['show.json'] ?? s.showResponsesByDevice[timelineDeviceId]) : undefined,
  );
  const control = useOpenDeviceControl();
  const savingOpen = useDeviceMarks((s) => hasMark(s.marks, 'saving', timelineDeviceId));
  if (!timelineDeviceId || !document) return null;
  const enabled = document.shows?.[0]?.isEnabled !== false;
  const disabled =
    !control.canControlTimelineDevice || savingOpen || savingShowDeviceId === timelineDeviceId || control.timelineDeviceActiveCommand !== null;
  return (
    <div className={frozen ? 'se-master se-frozen' : 'se-master'} inert={frozen}>
      <strong>Show</strong>
      <Switch on={enabled} label="Show" disabled={disabled} onToggle={() => void props.handleToggleShowEnabled()} />
      <span className="se-hint">
        {enabled ? 'Master switch — turn off to disable all inputs and outputs' : 'Show disabled — all inputs and outputs are off'}
      </span>
    </div>
  );
}

/** The application's status line, where the editor's edits, saves and failures are reported. */
function StatusLine() {
  const message = useScreenStatus();
  return (
    <span className="se-status" role="status" aria-live="polite">
      {message}
    </span>
  );
}

/** The Show Editor tab of the device workspace. */
/**
 * The ambient sound is a setting of the whole device, kept in its show.json: the
 * bar names what the panel below it shows, not the trigger file's copy.
 */
function ambientHeading(controls: ShowEditorProps['ambientControls'], copy: SoundConfig): string {
  const file = controls ? controls.selectedAmbientFilePath : typeof copy.file === 'string' && copy.file !== '' ? copy.file : null;
  const directory = controls ? controls.selectedAmbientDirectoryPath : typeof copy.directory === 'string' && copy.directory !== '' ? copy.directory : null;
  return file ? lastSegment(file) : (directory ?? 'No file selected');
}

export function ShowEditorTab(props: ShowEditorProps) {
  const editor = useShowEditor();
  const { timelineDeviceId, activeInputTab, setActiveInputTab, setSelectedShowFilename, setShowAmbientDialog, selectedTimelineClipId } = editor;
  const model = useTimelineModel();
  const actions = useShowActions(model);
  const transport = useTransport(props, model);
  const recorder = useRecorder(model, transport);
  const loadDeviceVersion = useLoadDeviceVersion();
  const keptVersion = useKeptDeviceVersion((s) => s.offered);
  const [ambientView, setAmbientView] = useState(false);
  // Ambient Audio and the Trigger Audio dialog each say their own: a preview
  // in the dialog is no news in Ambient Audio, nor on the editor once closed.
  useStatusSection(SHOW_EDITOR_SCREEN, editor.showTriggerDialog ? TRIGGER_AUDIO_SECTION : ambientView ? AMBIENT_AUDIO_SECTION : null);
  const [outputsOpen, setOutputsOpen] = useState(true);
  const show = model.selectedTimelineShow;
  const outputDialogs = useOutputDialogs();
  // While the files shown are read again, they stay in view, greyed: nothing
  // in them can be edited, sent or played until the fresh files are in. A
  // reload that cannot go on gives them back: edits go on over the copy kept.
  const frozen = props.reload != null && !props.reload.failed;
  const part = (name: string) => (frozen ? `${name} se-frozen` : name);

  const handlers: TrackHandlers = useMemo(
    () => ({
      handleTimelineTrackDoubleClick: props.handleTimelineTrackDoubleClick,
      handleTimelineClipDoubleClick: props.handleTimelineClipDoubleClick,
      handleTimelineClipContextMenu: props.handleTimelineClipContextMenu,
      handleTimelinePointerDown: props.handleTimelinePointerDown,
    }),
    [props.handleTimelineTrackDoubleClick, props.handleTimelineClipDoubleClick, props.handleTimelineClipContextMenu, props.handleTimelinePointerDown],
  );
  const laneActions: LaneLabelActions = useMemo(
    () => ({
      openOutputName: actions.openTimelineOutputNameEditor,
      toggleOutput: actions.handleToggleTimelineOutputEnabled,
      toggleTrigger: actions.handleToggleTriggerEnabled,
      openOutputOptions: outputDialogs.openOptions,
      openOutputAlerts: outputDialogs.openAlerts,
      deviceId: timelineDeviceId,
      openTriggerDialog: props.openTriggerDialog,
    }),
    [
      actions.openTimelineOutputNameEditor,
      actions.handleToggleTimelineOutputEnabled,
      actions.handleToggleTriggerEnabled,
      outputDialogs.openOptions,
      outputDialogs.openAlerts,
      timelineDeviceId,
      props.openTriggerDialog,
    ],
  );
  const geometry: TimelineGeometry = useMemo(
    () => ({
      durationSeconds: model.timelineDurationSeconds,
      markers: model.timelineMarkers,
      gridTemplateColumns: model.timelineGridTemplateColumns,
      scrollContentMinWidth: model.timelineScrollContentMinWidth,
    }),
    [model.timelineDurationSeconds, model.timelineMarkers, model.timelineGridTemplateColumns, model.timelineScrollContentMinWidth],
  );

  // A user action replaces unsaved edits with the device's files, once the user agrees.
  const refresh = useCallback(
    () =>
      confirmDiscard(() => {
        loadDeviceVersion();
        props.handleRefreshDeviceFiles();
      }),
    [loadDeviceVersion, props.handleRefreshDeviceFiles],
  );

  const mainLanes = model.timelineLanes.filter((lane) => !isDmxTimelineLane(lane));
  const dmxLanes = model.timelineLanes.filter(isDmxTimelineLane);
  const resetKey = `${String(show?.id)}|${props.activeTab?.filename ?? ''}`;
  const showTabBar = props.triggerTabs.length > 0 || show !== null;
  const ambient = ambientSoundOf(show);

  const chooseTab = (index: number, filename: string) => {
    const choose = () => {
      setAmbientView(false);
      setShowAmbientDialog(false);
      setActiveInputTab(index);
      setSelectedShowFilename(filename);
    };
    // Another trigger's file replaces the working copy; the open one (or leaving Ambient Audio) keeps it.
    if (filename === editor.selectedShowFilename) choose();
    else confirmDiscard(choose);
  };

  const openAmbient = () => {
    setAmbientView(true);
    props.ambientControls?.openAmbientDialog();
  };

  return (
    <div className="show-editor">
      {recorder.phase === 'armed' ? <RecordArmPrompt onCancel={recorder.disarm} /> : null}
      <FirmwareUpdateNotice onOpenAbout={props.onOpenAbout} />
      {props.reload ? <ReloadBar reload={props.reload} /> : null}
      <ShowMasterSwitch props={props} frozen={frozen} />
      {showTabBar ? (
        <div className={part('se-tabs')} inert={frozen}>
          <ShowStatusBadge tabs={props.triggerTabs} />
          <div className="se-tablist" role="tablist" aria-label="Triggers">
          {props.triggerTabs.map((tab, index) => (
            <button
              key={tab.filename}
              type="button"
              role="tab"
              aria-selected={!ambientView && activeInputTab === index}
              className={`${!ambientView && activeInputTab === index ? 'active' : ''}${tab.gone ? ' gone' : ''}`.trim()}
              title={tab.gone ? 'No longer on the device — kept for your unsaved edits' : undefined}
              onClick={() => chooseTab(index, tab.filename)}
            >
              {tab.name}
            </button>
          ))}
          {show ? (
            <button type="button" role="tab" aria-selected={ambientView} className={ambientView ? 'active' : ''} onClick={openAmbient}>
              Ambient Audio
            </button>
          ) : null}
          </div>
        </div>
      ) : null}

      {ambientView && show ? (
        <section className={part('se-ambient')} inert={frozen}>
          <div className="se-ambient-bar">
            <strong>Ambient Audio</strong>
            <span className="se-ambient-file">{ambientHeading(props.ambientControls, ambient)}</span>
            <Switch on={ambient.enabled !== false} label="Ambient audio enabled" onToggle={actions.handleToggleAmbientEnabled} />
          </div>
          {props.ambientControls ? <AmbientAudioPanel controls={props.ambientControls} /> : null}
        </section>
      ) : (
        <>
          <div className="se-toolbar">
            <button type="button" title="Reload all show files from device" onClick={refresh}>
              ↺ Refresh
            </button>
            <StatusLine />
          </div>

          <div className={part('se-body')} inert={frozen}>
            {isNotRead(model.timelineShowResponse) ? (
              <div className="se-notice" role="status">
                <span>{notReadNotice(showFileName(editor.selectedShowFilename))}</span>
              </div>
            ) : null}
            {keptVersion ? (
              <div className="se-notice" role="status">
                <span>The device filed a new version of this trigger while you have unsaved edits. Your edits are kept.</span>
                <button type="button" onClick={loadDeviceVersion}>
                  Load the device's version
                </button>
              </div>
            ) : null}

            {show ? (
              <ShowSettingsBar
                show={show}
                update={model.updateSelectedTimelineShow}
                resetKey={resetKey}
                deviceTimezone={props.deviceTimezone}
                controllerPayload={props.activeControllerPayload}
              />
            ) : null}
            {show && props.activeTab ? (
              <TriggerOptions show={show} update={model.updateSelectedTimelineShow} resetKey={resetKey} triggerTabCount={props.triggerTabs.length} />
            ) : null}

            {!model.controllerOutputsKnown ? (
              timelineDeviceId ? (
                <div className="se-blocked" role="alert">
                  <strong>Can't read controller settings from this device.</strong>
                  <p>The number of outputs is unknown, so the timeline can't be shown.</p>
                  {model.controllerBlockReason ? <p className="muted">{model.controllerBlockReason}</p> : null}
                  <button type="button" onClick={refresh}>
                    Retry
                  </button>
                </div>
              ) : (
                <div className="se-blocked">
                  <strong>No show is open.</strong>
                  <p>Select a device to load its shows, or use Open Trigger From ▾ › Local Filesystem to open a saved .zvs file.</p>
                </div>
              )
            ) : null}

            <section className="se-section se-outputs">
              <button type="button" className="se-section-toggle" aria-expanded={outputsOpen} onClick={() => setOutputsOpen((open) => !open)}>
                <span aria-hidden="true">{outputsOpen ? '▾' : '▸'}</span> Outputs
              </button>
              {outputsOpen ? (
                <>
                  <p className="se-hint">{show ? HINT_WITH_SHOW : HINT_WITHOUT_SHOW}</p>
                  {show ? (
                    <TimelineScroll geometry={geometry} label="Outputs timeline">
                      <RulerRow heading={props.activeTabOutputsLabel} geometry={geometry} />
                      {mainLanes.map((lane) => (
                        <LaneRow
                          key={lane.id}
                          lane={lane}
                          selectedClipId={selectedOnLane(lane, selectedTimelineClipId)}
                          interaction={interactionOnLane(lane, props.timelineInteraction)}
                          geometry={geometry}
                          handlers={handlers}
                          actions={laneActions}
                        />
                      ))}
                      {model.controllerOutputsKnown ? (
                        <MotorLaneSlot show={show} geometry={geometry} update={model.updateSelectedTimelineShow} canControl={model.canControlTimelineDevice} />
                      ) : null}
                    </TimelineScroll>
                  ) : (
                    <EmptyTimeline gridTemplateColumns={TIMELINE_GRID_COLUMNS} />
                  )}
                  <EditorFooter props={props} model={model} actions={actions} transport={transport} recorder={recorder} />
                </>
              ) : null}
            </section>

            {show && hasDmxPeripheral(props.activeControllerPayload) ? (
              <DmxSection
                show={show}
                lanes={dmxLanes}
                geometry={geometry}
                handlers={handlers}
                interaction={props.timelineInteraction}
                actions={actions}
              />
            ) : null}
          </div>
        </>
      )}
      <OutputDialogs dialogs={outputDialogs} lanes={mainLanes} onPwmFreqChange={actions.handleUpdateTimelineOutputPwmFreq} />
    </div>
  );
}

/** What the controller says it is playing, from its latest status report; absent without one. */
function ShowStatusBadge({ tabs }: { tabs: ShowEditorProps['triggerTabs'] }) {
  const { timelineDeviceId } = useShowEditor();
  const run = useShowRunState(timelineDeviceId);
  if (!run) return null;
  const badge = showStatusBadge(
    { running: run.running, trigger: run.trigger, ambientPlaying: run.ambient, triggerAudioPlaying: run.triggerAudio },
    tabs,
  );
  return (
    <span className={`se-status-badge${run.running ? ' running' : ''}`} role="status">
      {badge.state}
      {badge.trigger ? <span> · {badge.trigger}</span> : null}
      {badge.audio ? <span> {badge.audio}</span> : null}
    </span>
  );
}

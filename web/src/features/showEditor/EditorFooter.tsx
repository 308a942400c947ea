import { useCallback, useState } from 'react';
import { DangerQuestion } from '../../components/DangerQuestion';
import { isNotRead } from '../../model';
import { hasMark, useDeviceMarks } from '../../stores/deviceMarks';
import { ZOOM_LEVELS } from '../../stores/constants';
import { useShowEditor } from '../../stores/ShowEditorProvider';
import { CLEAR_TRIGGERS_NOTE, clearableEventCount, clearTriggersQuestion } from '../../showfiles/localFiles';
import { goneSendQuestion, notReadSendQuestion, savePillText, sendFileName } from './transport';
import type { ShowEditorProps } from './types';
import type { RecorderControls } from './useRecorder';
import type { ShowActions } from './useShowActions';
import type { TimelineModel } from './useTimelineModel';
import type { useTransport } from './useTransport';

const SD_OPEN_TOOLTIP =
  'The device lists .zvs files on the SD card but has no command to send their contents back — a firmware transport is needed first.';
const SD_SAVE_TOOLTIP = 'Writing a .zvs file to the SD card needs a firmware transport that the device does not have yet.';
const LIBRARY_OPEN_TOOLTIP = 'Open a saved copy from /trigger/ on the device. Library files are not run.';
const LIBRARY_SAVE_TOOLTIP = 'Store a copy in /trigger/ on the device. Library files are not run.';

interface FooterProps {
  props: ShowEditorProps;
  model: TimelineModel;
  actions: ShowActions;
  transport: ReturnType<typeof useTransport>;
  recorder: RecorderControls;
}

export function EditorFooter({ props, model, actions, transport, recorder }: FooterProps) {
  const editor = useShowEditor();
  const { showLoadMenuOpen, showSaveMenuOpen, setShowLoadMenuOpen, setShowSaveMenuOpen, savingShowDeviceId, timelineDeviceId } = editor;
  // A click elsewhere closing both menus is the workspace's; a menu's own button opens, switches or closes them here.
  const closeMenus = useCallback(() => {
    setShowLoadMenuOpen(false);
    setShowSaveMenuOpen(false);
  }, [setShowLoadMenuOpen, setShowSaveMenuOpen]);
  const savingOpen = useDeviceMarks((s) => hasMark(s.marks, 'saving', timelineDeviceId));
  const saving = timelineDeviceId !== null && (savingOpen || savingShowDeviceId === timelineDeviceId);
  const hasCopy = editor.timelineEditorResponse !== null;
  const hasShow = model.selectedTimelineShow !== null;
  const controllable = model.canControlTimelineDevice;
  const choose = (action: () => unknown) => () => {
    closeMenus();
    void action();
  };
  const zoomIndex = editor.timelineZoomIndex;
  const notRead = isNotRead(model.timelineShowResponse);
  const pill = savePillText(saving, props.timelineHasUnsavedChanges, notRead);
  // A Send over a file never read asks first: it would replace a file nobody
  // has seen. So does one of a file the device no longer has: it would bring
  // back a trigger removed there.
  const [sendQuestion, setSendQuestion] = useState<{ file: string; gone: boolean } | null>(null);
  const send = () => {
    const file = sendFileName(props.activeTab, editor.activeInputTab);
    const gone = props.activeTab?.gone === true;
    if (notRead || gone) setSendQuestion({ file, gone });
    else void props.executeSaveTriggerToDevice(file);
  };

  // One click would empty every lane with no way back but dropping every other edit: lanes with events ask first.
  const [clearQuestion, setClearQuestion] = useState<number | null>(null);
  const clearTriggers = () => {
    const events = clearableEventCount(editor.timelineEditorResponse);
    if (events > 0) setClearQuestion(events);
    else props.handleClearTriggers();
  };

  return (
    <div className="se-footer">
      <div className="se-footer-group">
        <button type="button" disabled={!hasCopy} onClick={clearTriggers}>
          Clear Triggers
        </button>
        {clearQuestion !== null ? (
          <DangerQuestion
            eyebrow="Clear Triggers"
            title={clearTriggersQuestion(clearQuestion)}
            confirm="Clear"
            onCancel={() => setClearQuestion(null)}
            onConfirm={() => {
              setClearQuestion(null);
              props.handleClearTriggers();
            }}
          >
            <p>{CLEAR_TRIGGERS_NOTE}</p>
          </DangerQuestion>
        ) : null}
        <div className="se-menu">
          <button
            type="button"
            aria-haspopup="menu"
            aria-expanded={showLoadMenuOpen}
            data-show-menu-toggle=""
            onClick={() => {
              setShowSaveMenuOpen(false);
              setShowLoadMenuOpen((open) => !open);
            }}
          >
            Open Trigger From ▾
          </button>
          {showLoadMenuOpen ? (
            <div className="se-menu-list" role="menu">
              <button type="button" role="menuitem" onClick={choose(props.handleOpenLocalFile)}>
                Local Filesystem
              </button>
              <button
                type="button"
                role="menuitem"
                disabled={!controllable}
                title={LIBRARY_OPEN_TOOLTIP}
                onClick={choose(() => props.onOpenTriggerLibrary())}
              >
                From Device Library
              </button>
              <button type="button" role="menuitem" disabled title={SD_OPEN_TOOLTIP}>
                SD Card — not available yet
              </button>
            </div>
          ) : null}
        </div>
        <div className="se-menu">
          <button
            type="button"
            aria-haspopup="menu"
            aria-expanded={showSaveMenuOpen}
            data-show-menu-toggle=""
            disabled={!hasShow}
            onClick={() => {
              setShowLoadMenuOpen(false);
              setShowSaveMenuOpen((open) => !open);
            }}
          >
            Save Trigger As ▾
          </button>
          {showSaveMenuOpen ? (
            <div className="se-menu-list" role="menu">
              <button type="button" role="menuitem" disabled={!hasCopy} onClick={choose(props.handleSaveToLocalFile)}>
                Local Filesystem
              </button>
              <button
                type="button"
                role="menuitem"
                disabled={!controllable || !hasCopy || saving}
                title={LIBRARY_SAVE_TOOLTIP}
                onClick={choose(props.handleSaveToDeviceLibrary)}
              >
                To Device Library
              </button>
              <button type="button" role="menuitem" disabled title={SD_SAVE_TOOLTIP}>
                SD Card — not available yet
              </button>
            </div>
          ) : null}
        </div>
        <button
          type="button"
          className="primary"
          disabled={!model.canSaveTimeline || saving}
          onClick={send}
        >
          {saving ? 'Uploading...' : 'Send to Device'}
        </button>
        <span className={`se-pill ${saving ? 'saving' : props.timelineHasUnsavedChanges || notRead ? 'unsaved' : 'saved'}`} role="status">
          {pill}
        </span>
        {sendQuestion !== null ? (
          <DangerQuestion
            eyebrow={sendQuestion.gone ? 'Not on device' : 'Not read from device'}
            title={sendQuestion.gone ? goneSendQuestion(sendQuestion.file) : notReadSendQuestion(sendQuestion.file)}
            confirm="Send anyway"
            onCancel={() => setSendQuestion(null)}
            onConfirm={() => {
              setSendQuestion(null);
              void props.executeSaveTriggerToDevice(sendQuestion.file);
            }}
          />
        ) : null}
      </div>
      <div className="se-footer-group se-transport">
        <button
          type="button"
          className={transport.playing ? 'playing' : ''}
          aria-pressed={transport.playing}
          disabled={transport.blockReason !== null}
          title={transport.playTitle}
          onClick={() => void transport.play()}
        >
          ▶ Play
        </button>
        <button
          type="button"
          className={transport.playing ? 'primary' : ''}
          disabled={transport.blockReason !== null}
          title={transport.stopTitle}
          onClick={() => void transport.stop()}
        >
          ■ Stop
        </button>
        <button
          type="button"
          className={recorder.phase === 'idle' ? '' : 'recording'}
          aria-pressed={recorder.phase !== 'idle'}
          disabled={transport.blockReason !== null}
          title={recorder.title}
          onClick={recorder.toggle}
        >
          {recorder.label}
        </button>
        {transport.message ? (
          <span className="se-transport-message" role="status">
            {transport.message}
          </span>
        ) : null}
      </div>
      <div className="se-footer-group se-zoom">
        <span>Zoom</span>
        <button
          type="button"
          aria-label="Zoom out timeline"
          disabled={!hasShow || zoomIndex <= 0}
          onClick={actions.handleTimelineZoomOut}
        >
          −
        </button>
        <span className="se-zoom-value">{model.timelineZoomPercent}</span>
        <button
          type="button"
          aria-label="Zoom in timeline"
          disabled={!hasShow || zoomIndex >= ZOOM_LEVELS.length - 1}
          onClick={actions.handleTimelineZoomIn}
        >
          +
        </button>
      </div>
    </div>
  );
}

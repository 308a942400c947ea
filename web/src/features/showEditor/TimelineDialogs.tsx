import { useCallback, useEffect, useRef, type FormEvent } from 'react';
import { Dialog } from '../../components/Dialog';
import { clipKey, deleteClip, sameClip } from '../../model';
import { useAppStore } from '../../stores/appStore';
import { DiscardPrompt } from '../../components/DiscardPrompt';
import { useShowEditor } from '../../stores/ShowEditorProvider';
import {
  ADJUSTED_MESSAGE,
  saveClipEditor,
  saveOutputName,
  type ClipEditorRecord,
  type ContextMenuRecord,
  type OutputNameEditorRecord,
} from './editing';
import { TONE_TITLES } from './timelineModel';
import { selectedShowOf, useSelectedShowUpdater } from './useTimelineModel';
import { useTimelineLifecycle } from './useTimelineLifecycle';
import { useTimelineWorkingCopy } from './useTimelineWorkingCopy';
import './showEditor.css';

const setStatus = (text: string) => useAppStore.getState().setScanMessage(text);

/** Removes the event; the selection, menu and editor that point at it go with it. */
function useDeleteClip() {
  const editor = useShowEditor();
  const update = useSelectedShowUpdater();
  const latest = useRef(editor);
  latest.current = editor;
  return useCallback(
    (source: ClipEditorRecord['source']) => {
      update((show) => deleteClip(show, source));
      const { selectedTimelineClipId, timelineContextMenu, timelineClipEditor } = latest.current;
      if (selectedTimelineClipId === clipKey(source)) latest.current.setSelectedTimelineClipId(null);
      if (sameClip((timelineContextMenu as ContextMenuRecord | null)?.source, source)) latest.current.setTimelineContextMenu(null);
      if (sameClip((timelineClipEditor as ClipEditorRecord | null)?.source, source)) {
        latest.current.setTimelineClipEditor(null);
        latest.current.setTimelineClipEditorError(null);
      }
    },
    [update],
  );
}

function EventEditorDialog({ record }: { record: ClipEditorRecord }) {
  const editor = useShowEditor();
  const update = useSelectedShowUpdater();
  const remove = useDeleteClip();
  const { setTimelineClipEditor, setTimelineClipEditorError, setSelectedTimelineClipId } = editor;
  const close = useCallback(() => {
    setTimelineClipEditor(null);
    setTimelineClipEditorError(null);
  }, [setTimelineClipEditor, setTimelineClipEditorError]);
  const change = (fields: Partial<ClipEditorRecord>) =>
    setTimelineClipEditor((old: unknown) => (old ? { ...(old as ClipEditorRecord), ...fields } : old));

  const save = (event?: FormEvent) => {
    event?.preventDefault();
    const show = selectedShowOf(editor.timelineEditorResponse, editor.selectedShowId);
    if (!show) return;
    const outcome = saveClipEditor(show, record);
    if ('error' in outcome) {
      setTimelineClipEditorError(outcome.error);
      return;
    }
    // Applied again to the latest copy, so an edit made meanwhile is not lost.
    update((latest) => {
      const again = saveClipEditor(latest, record);
      return 'show' in again ? again.show : latest;
    });
    if (outcome.adjusted) setStatus(ADJUSTED_MESSAGE);
    setSelectedTimelineClipId(clipKey(record.source));
    close();
  };

  return (
    <Dialog
      eyebrow="Timeline event"
      title={`Edit ${TONE_TITLES[record.tone] ?? 'event'}`}
      onClose={close}
      closeOnEscape
      className="tl-dialog"
      actions={
        <>
          <button type="button" className="danger" onClick={() => remove(record.source)}>
            Delete event
          </button>
          <button type="button" onClick={close}>
            Cancel
          </button>
          <button type="button" className="primary" onClick={() => save()}>
            Save event
          </button>
        </>
      }
    >
      <form id="tl-event-form" className="tl-form" onSubmit={save}>
        <div className="tl-field">
          <span>Lane</span>
          <strong>{record.laneLabel}</strong>
        </div>
        <label className="tl-field">
          <span>Start (seconds)</span>
          <input type="number" min={0} step={0.1} value={record.startInput} onChange={(e) => change({ startInput: e.target.value })} />
        </label>
        <label className="tl-field">
          <span>Duration (seconds)</span>
          <input
            type="number"
            min={0.25}
            step={0.1}
            value={record.durationInput}
            onChange={(e) => change({ durationInput: e.target.value })}
          />
        </label>
        {record.source.kind === 'dmx-strobe' ? (
          <label className="tl-field">
            <span>Speed (0–255, 0 = fixture default)</span>
            <input
              type="number"
              min={0}
              max={255}
              step={1}
              value={record.speedInput ?? '0'}
              onChange={(e) => change({ speedInput: e.target.value })}
            />
          </label>
        ) : null}
        {editor.timelineClipEditorError ? (
          <p className="tl-error" role="alert">
            {editor.timelineClipEditorError}
          </p>
        ) : null}
      </form>
    </Dialog>
  );
}

function ClipContextMenu({ menu }: { menu: ContextMenuRecord }) {
  const { setTimelineContextMenu } = useShowEditor();
  const remove = useDeleteClip();
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const close = () => setTimelineContextMenu(null);
    const onClick = (event: MouseEvent) => {
      if (ref.current && event.target instanceof Node && ref.current.contains(event.target)) return;
      close();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') close();
    };
    window.addEventListener('click', onClick);
    window.addEventListener('contextmenu', onClick);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('click', onClick);
      window.removeEventListener('contextmenu', onClick);
      window.removeEventListener('keydown', onKey);
    };
  }, [setTimelineContextMenu]);
  return (
    <div
      ref={ref}
      className="tl-context-menu"
      role="menu"
      style={{ left: menu.x, top: menu.y }}
      onClick={(event) => event.stopPropagation()}
    >
      <button type="button" role="menuitem" autoFocus onClick={() => remove(menu.source)}>
        Delete event
      </button>
    </div>
  );
}

function OutputNameDialog({ record }: { record: OutputNameEditorRecord }) {
  const editor = useShowEditor();
  const update = useSelectedShowUpdater();
  const { setTimelineOutputNameEditor, setTimelineOutputNameEditorError } = editor;
  const close = useCallback(() => {
    setTimelineOutputNameEditor(null);
    setTimelineOutputNameEditorError(null);
  }, [setTimelineOutputNameEditor, setTimelineOutputNameEditorError]);

  const save = (event?: FormEvent) => {
    event?.preventDefault();
    const show = selectedShowOf(editor.timelineEditorResponse, editor.selectedShowId);
    if (!show) return;
    const outcome = saveOutputName(show, record);
    if ('error' in outcome) {
      setTimelineOutputNameEditorError(outcome.error);
      return;
    }
    update((latest) => {
      const again = saveOutputName(latest, record);
      return 'show' in again ? again.show : latest;
    });
    setStatus(outcome.message);
    close();
  };

  return (
    <Dialog
      eyebrow="Output"
      title="Edit output name"
      onClose={close}
      closeOnEscape
      className="tl-dialog"
      actions={
        <>
          <button type="button" onClick={close}>
            Cancel
          </button>
          <button type="button" className="primary" onClick={() => save()}>
            Save name
          </button>
        </>
      }
    >
      <form id="tl-output-name-form" className="tl-form" onSubmit={save}>
        <div className="tl-field">
          <span>Output ID</span>
          <code>{String(record.outputId)}</code>
        </div>
        <label className="tl-field">
          <span>Name</span>
          <input
            autoFocus
            placeholder="Output name"
            spellCheck={false}
            value={record.nameInput}
            onChange={(e) => setTimelineOutputNameEditor({ ...record, nameInput: e.target.value })}
          />
        </label>
        {editor.timelineOutputNameEditorError ? (
          <p className="tl-error" role="alert">
            {editor.timelineOutputNameEditorError}
          </p>
        ) : null}
      </form>
    </Dialog>
  );
}

/**
 * What the frame keeps at all times for the timeline: the working copy in step
 * with the open device, the selection's lifecycle, and the event editor,
 * context menu and output-name editor, each shown when its state is set.
 */
export function TimelineEditorHost() {
  useTimelineWorkingCopy();
  useTimelineLifecycle();
  const { timelineClipEditor, timelineContextMenu, timelineOutputNameEditor } = useShowEditor();
  return (
    <>
      {timelineClipEditor ? <EventEditorDialog record={timelineClipEditor as ClipEditorRecord} /> : null}
      {timelineContextMenu ? <ClipContextMenu menu={timelineContextMenu as ContextMenuRecord} /> : null}
      {timelineOutputNameEditor ? <OutputNameDialog record={timelineOutputNameEditor as OutputNameEditorRecord} /> : null}
      <DiscardPrompt />
    </>
  );
}

import { useEffect, useRef } from 'react';
import { lastSegment, storageLabel } from '../../../audio/storage';
import { Dialog } from '../../../components/Dialog';
import { StatusLine } from '../../../components/StatusLine';
import { useShowEditor } from '../../../stores/ShowEditorProvider';
import type { ProfileKey } from './ambientModel';
import { AudioSlider, AudioStorageSelect, BrowserList, GainSlider, ReadingOverlay } from './AudioControls';
import type { ShowAudioControls } from './useShowAudioControls';

/** The trigger sound of the trigger being edited; shown while the editor asks for it. */
export function TriggerAudioDialog({ controls }: { controls: ShowAudioControls }) {
  const editor = useShowEditor();
  const open = editor.showTriggerDialog;
  // A preview started here ends with the dialog, however it closes: the sound
  // would otherwise play on with nothing on screen to stop it.
  const previewing = useRef(false);
  const stop = useRef(controls.handleAmbientPreviewStop);
  stop.current = controls.handleAmbientPreviewStop;
  useEffect(() => {
    if (open || !previewing.current) return;
    previewing.current = false;
    void stop.current();
  }, [open]);
  if (!open) return null;
  const close = () => editor.setShowTriggerDialog(false);
  const listing = controls.triggerBrowser;
  const pending = editor.triggerDialogPendingFile;
  // Play and Apply take the file from where it lives, which is not always the storage listed below.
  const pendingStorage = editor.triggerDialogPendingStorage ?? listing.storage;
  const saved = controls.selectedTriggerFilePath;
  const { canControl } = controls;
  const busy = controls.previewBusy;

  const slider = (key: Exclude<ProfileKey, 'gain'>, label: string, min: number, max: number, value: number, set: (v: number) => void) => (
    <AudioSlider
      id={`se-trigger-${key}`}
      label={label}
      min={min}
      max={max}
      value={value}
      onMove={set}
      onRelease={(v) => controls.handleTriggerProfileChange(key, v)}
    />
  );

  return (
    <Dialog
      eyebrow="Show configuration"
      title="Trigger Audio"
      onClose={close}
      className="se-audio-dialog"
      actions={
        controls.hasSelectedShow ? (
          <>
            {/* The preview reports here: the dialog covers the editor's status line. */}
            <StatusLine />
            <button type="button" disabled={busy || !pending || !canControl} onClick={() => {
                if (!pending) return;
                previewing.current = true;
                void controls.handleTriggerPreviewPlay(pending, pendingStorage);
              }}
            >
              {busy ? 'Starting...' : '▶ Play'}
            </button>
            <button
              type="button"
              disabled={busy || !canControl}
              onClick={() => {
                previewing.current = false;
                void controls.handleAmbientPreviewStop();
              }}
            >
              {busy ? 'Stopping...' : '⏹ Stop'}
            </button>
            <button
              type="button"
              className="primary"
              disabled={!pending}
              onClick={() => {
                if (!pending) return;
                controls.handleTriggerSelectFile(pending, pendingStorage);
                close();
              }}
            >
              Apply
            </button>
          </>
        ) : null
      }
    >
      {!controls.hasSelectedShow ? (
        <p>Load a show to configure trigger audio.</p>
      ) : (
        <ReadingOverlay loading={listing.loading}>
          <div className="se-audio-summary">
            <div className="se-card">
              <span className="se-card-title">Selected file</span>
              <strong>{saved ? lastSegment(saved) : 'No trigger file selected'}</strong>
              <span className="muted">{saved ? `${storageLabel(controls.selectedTriggerStorage)} · ${saved}` : 'Choose a file below.'}</span>
            </div>
          </div>
          <AudioStorageSelect
            id="se-trigger-storage"
            deviceId={controls.deviceId}
            value={listing.storage}
            disabled={listing.loading}
            onChange={controls.handleTriggerStorageSelect}
            onLocalFolderChanged={() => controls.listFolder('LOCAL', '/', 'trigger')}
          />
          <BrowserList
            listing={listing}
            entries={controls.triggerBrowserEntries}
            hasDevice={controls.deviceId !== null}
            canControl={canControl}
            variant="dialog"
            pendingFile={pending}
            onListFolder={(storage, path) => controls.listFolder(storage, path, 'trigger')}
            onRefresh={controls.handleTriggerRefresh}
            onPickFile={(path) => {
              editor.setTriggerDialogPendingFile(path);
              editor.setTriggerDialogPendingStorage(listing.storage);
            }}
            noControlText="Connect the selected device to browse storage."
          />
          <div className="se-sliders">
            {slider('volume', 'Volume', 0, 100, controls.localTriggerVolume, controls.setLocalTriggerVolume)}
            {slider('bass', 'Bass', -15, 15, controls.localTriggerBass, controls.setLocalTriggerBass)}
            {slider('treble', 'Treble', -15, 15, controls.localTriggerTreble, controls.setLocalTriggerTreble)}
            <GainSlider
              id="se-trigger-gain"
              gain={controls.localTriggerGain}
              onMove={controls.setLocalTriggerGain}
              onRelease={(gain) => controls.handleTriggerProfileChange('gain', gain)}
            />
          </div>
        </ReadingOverlay>
      )}
    </Dialog>
  );
}

import { lastSegment, storageLabel, type StorageKind } from '../../../audio/storage';
import { StatusLine } from '../../../components/StatusLine';
import { useShowEditor } from '../../../stores/ShowEditorProvider';
import { MODE_LABELS, type AmbientMode, type ProfileKey } from './ambientModel';
import { AudioSlider, AudioStorageSelect, BrowserList, GainSlider, ReadingOverlay } from './AudioControls';
import type { ShowAudioControls } from './useShowAudioControls';
import { SwitchingOff } from '../../../components/SwitchingOff';

const MODES: AmbientMode[] = ['sequential', 'random', 'custom'];
const NO_CONTROL = 'Connect the selected device to browse storage, preview audio, and push EQ changes live.';
const trackCount = (n: number) => `${n} ${n === 1 ? 'track' : 'tracks'}`;

/** The ambient sound of the device's shows: what plays while it is idle, and how. */
export function AmbientAudioPanel({ controls }: { controls: ShowAudioControls }) {
  const editor = useShowEditor();
  if (!controls.hasSelectedShow) return <p className="se-hint">Load a show to configure ambient audio.</p>;
  const listing = controls.activeAmbientBrowser;
  const pickMode = editor.ambientDialogPickMode;
  const mode = (MODES as string[]).includes(editor.ambientDialogMode) ? (editor.ambientDialogMode as AmbientMode) : 'sequential';
  const order = editor.ambientDialogCustomOrder;
  const pendingFile = editor.ambientDialogPendingFile;
  const pendingDirectory = editor.ambientDialogPendingDirectory;
  // The storage browsed, and the one the pending choice lives on: a file picked on SD stays on SD while another storage is browsed.
  const storage: StorageKind = listing.storage ?? controls.selectedAmbientStorage;
  const pendingStorage: StorageKind = editor.ambientDialogPendingStorage ?? controls.selectedAmbientStorage;
  const busy = controls.activeCommand !== null;
  const { canControl } = controls;

  const fileShown = pendingFile ?? controls.selectedAmbientFilePath;
  const directoryShown = pendingDirectory ?? controls.selectedAmbientDirectoryPath;

  const chooseFileMode = () => {
    editor.setAmbientDialogPickMode('file');
    editor.setAmbientDialogPendingDirectory(null);
    editor.setAmbientDialogPendingFile(controls.selectedAmbientFilePath);
    editor.setAmbientDialogPendingStorage(controls.selectedAmbientStorage);
  };
  const chooseDirectoryMode = () => {
    editor.setAmbientDialogPickMode('directory');
    editor.setAmbientDialogPendingFile(null);
    editor.setAmbientDialogPendingDirectory(controls.selectedAmbientDirectoryPath ?? listing.path ?? '/');
    editor.setAmbientDialogPendingStorage(controls.selectedAmbientDirectoryPath !== null ? controls.selectedAmbientStorage : storage);
    editor.setAmbientDialogMode(controls.selectedAmbientMode);
    editor.setAmbientDialogCustomOrder(controls.selectedAmbientCustomOrder);
  };
  const move = (index: number, delta: -1 | 1) =>
    editor.setAmbientDialogCustomOrder((old) => {
      const next = [...old];
      const other = index + delta;
      if (other < 0 || other >= next.length) return old;
      [next[index], next[other]] = [next[other]!, next[index]!];
      return next;
    });
  const remove = (index: number) => editor.setAmbientDialogCustomOrder((old) => old.filter((_, k) => k !== index));

  const canApply = pickMode === 'file' ? pendingFile !== null : mode === 'custom' ? order.length > 0 : pendingDirectory !== null;
  const apply = () => {
    if (pickMode === 'file') {
      if (pendingFile) void controls.handleAmbientSelectFile(pendingFile, pendingStorage);
      return;
    }
    void controls.handleAmbientSelectDirectory(pendingDirectory ?? controls.selectedAmbientDirectoryPath ?? '/', mode, order, pendingStorage);
  };

  const slider = (key: Exclude<ProfileKey, 'gain'>, label: string, min: number, max: number, value: number, set: (v: number) => void) => (
    <AudioSlider
      id={`se-ambient-${key}`}
      label={label}
      min={min}
      max={max}
      value={value}
      disabled={busy}
      onMove={(v) => {
        controls.sliderDraggingRef.current[key] = true;
        controls.sliderLatestRef.current[key] = v;
        set(v);
      }}
      onRelease={(v) => {
        controls.sliderDraggingRef.current[key] = false;
        controls.handleAmbientProfileChange(key, v);
      }}
    />
  );

  const shared = {
    listing,
    entries: controls.ambientBrowserEntries,
    hasDevice: controls.deviceId !== null,
    canControl,
    variant: 'panel' as const,
    onListFolder: controls.listFolder,
    onRefresh: controls.handleAmbientRefresh,
    noControlText: NO_CONTROL,
  };
  const browser = (
    <BrowserList
      {...shared}
      pendingFile={pendingFile}
      onPickFile={(path) => {
        editor.setAmbientDialogPendingFile(path);
        editor.setAmbientDialogPendingStorage(storage);
      }}
      onSelectFolder={
        pickMode === 'directory'
          ? (path) => {
              editor.setAmbientDialogPendingDirectory(path);
              editor.setAmbientDialogPendingStorage(storage);
            }
          : undefined
      }
    />
  );

  return (
    <ReadingOverlay loading={listing.loading}>
      <div className="se-audio-summary">
        <div className="se-card">
          {pickMode === 'file' ? (
            <>
              <span className="se-card-title">Selected file</span>
              <strong>{fileShown ? lastSegment(fileShown) : 'No ambient file selected'}</strong>
              <span className="muted">{fileShown ? `${storageLabel(pendingStorage)} · ${fileShown}` : 'Choose a file below.'}</span>
            </>
          ) : (
            <>
              <span className="se-card-title">Selected directory</span>
              <strong>{directoryShown ?? 'No directory selected'}</strong>
              <span className="muted">
                {directoryShown ? `${storageLabel(pendingStorage)} · ${MODE_LABELS[mode]} playback` : `${MODE_LABELS[mode]} playback`}
              </span>
            </>
          )}
        </div>
        <div className="se-card">
          <span className="se-card-title">Storage</span>
          <strong>{storageLabel(pendingStorage)}</strong>
        </div>
      </div>

      <AudioStorageSelect
        id="se-ambient-storage"
        deviceId={controls.deviceId}
        value={storage}
        disabled={listing.loading}
        onChange={controls.handleAmbientStorageSelect}
        onLocalFolderChanged={() => controls.listFolder('LOCAL', '/')}
      />

      <div className="se-toggle" role="group" aria-label="Pick">
        <button type="button" aria-pressed={pickMode === 'file'} className={pickMode === 'file' ? 'active' : ''} onClick={chooseFileMode}>
          Single file
        </button>
        <button
          type="button"
          aria-pressed={pickMode === 'directory'}
          className={pickMode === 'directory' ? 'active' : ''}
          onClick={chooseDirectoryMode}
        >
          Directory
        </button>
      </div>

      {pickMode === 'directory' ? (
        <div className="se-toggle" role="group" aria-label="Playback">
          {MODES.map((entry) => (
            <button
              key={entry}
              type="button"
              aria-pressed={mode === entry}
              className={mode === entry ? 'active' : ''}
              onClick={() => editor.setAmbientDialogMode(entry)}
            >
              {MODE_LABELS[entry]}
            </button>
          ))}
        </div>
      ) : null}

      {pickMode === 'directory' && mode === 'custom' ? (
        <div className="se-playlist-split">
          <BrowserList
            {...shared}
            pendingFile={null}
            compact
            onPickFile={(path) => {
              // A playlist lives on one storage: the one its tracks were picked from.
              editor.setAmbientDialogCustomOrder((old) => [...old, path]);
              editor.setAmbientDialogPendingStorage(storage);
            }}
          />
          <div className="se-playlist">
            <div className="se-playlist-head">
              <strong>Playlist</strong>
              <span className="muted">{trackCount(order.length)}</span>
            </div>
            {order.length === 0 ? (
              <p className="se-hint">Click files on the left to add them.</p>
            ) : (
              <ol aria-label="Playlist">
                {order.map((path, index) => (
                  <li key={`${index}:${path}`}>
                    <span className="se-playlist-number">{index + 1}</span>
                    <span className="se-entry-text">
                      <span className="se-entry-name">{lastSegment(path)}</span>
                      <span className="se-entry-meta muted">{path}</span>
                    </span>
                    <button type="button" aria-label="Move up" title="Move up" disabled={index === 0} onClick={() => move(index, -1)}>
                      ↑
                    </button>
                    <button
                      type="button"
                      aria-label="Move down"
                      title="Move down"
                      disabled={index === order.length - 1}
                      onClick={() => move(index, 1)}
                    >
                      ↓
                    </button>
                    <button type="button" aria-label="Remove" title="Remove" onClick={() => remove(index)}>
                      ✕
                    </button>
                  </li>
                ))}
              </ol>
            )}
          </div>
        </div>
      ) : (
        browser
      )}

      <div className="se-sliders">
        {slider('volume', 'Volume', 0, 100, controls.localVolume, controls.setLocalVolume)}
        <GainSlider
          id="se-ambient-gain"
          gain={controls.localGain}
          disabled={busy}
          onMove={(gain) => {
            controls.sliderDraggingRef.current.gain = true;
            controls.sliderLatestRef.current.gain = gain;
            controls.setLocalGain(gain);
          }}
          onRelease={(gain) => {
            controls.sliderDraggingRef.current.gain = false;
            controls.handleAmbientProfileChange('gain', gain);
          }}
        />
        {slider('bass', 'Bass', -15, 15, controls.localBass, controls.setLocalBass)}
        {slider('treble', 'Treble', -15, 15, controls.localTreble, controls.setLocalTreble)}
      </div>

      <div className="se-audio-actions">
        {pickMode === 'file' ? (
          <>
            <button type="button" disabled={!pendingFile || !canControl} onClick={() => void controls.handleAmbientPreviewPlay(pendingFile, pendingStorage)}>
              ▶ Play
            </button>
            <button type="button" disabled={!canControl} onClick={() => void controls.handleAmbientPreviewStop()}>
              ◼ Stop
            </button>
            <SwitchingOff deviceId={controls.deviceId} control="audio" />
          </>
        ) : null}
        <button type="button" className="primary" disabled={!canApply} onClick={apply}>
          Apply
        </button>
        {/* A preview or an Apply reports beside its button: the editor's own status line is hidden here. */}
        <StatusLine />
      </div>
    </ReadingOverlay>
  );
}

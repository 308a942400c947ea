// The pieces both audio views share: the sliders, the storage selection with
// the demo's local folder, and the file browser.

import { useEffect, useRef, type ReactNode } from 'react';
import { clearLocalMusicFolder, loadLocalMusicFolder } from '../../../audio/localFolder';
import {
  fileSizeLabel,
  joinDevicePath,
  lastSegment,
  parentPath,
  storageLabel,
  type FileEntry,
  type FileListing,
  type StorageKind,
} from '../../../audio/storage';
import { DEMO_DEVICE_ID } from '../../../stores/constants';
import { useLocalMusicFolderStore } from '../../../stores/localMusicFolderStore';
import './audio.css';
import { GAIN_SLIDER_MAX, GAIN_SLIDER_MIN, gainHint, gainToSlider, sliderPositionText, sliderToGain } from './gain';
import { ErrorLine } from '../dialogs/ErrorLine';

export interface SliderProps {
  id: string;
  label: string;
  min: number;
  max: number;
  value: number;
  disabled?: boolean;
  /** While it moves. */
  onMove(value: number): void;
  /** On release, with the final value. */
  onRelease(value: number): void;
}

/** A range slider whose value shows beside it; the value is committed when the pointer or key lets go. */
export function AudioSlider({ id, label, min, max, value, disabled, onMove, onRelease }: SliderProps) {
  const current = useRef(value);
  current.current = value;
  const commit = () => onRelease(current.current);
  return (
    <div className="se-slider">
      <label htmlFor={id}>{label}</label>
      <input
        id={id}
        type="range"
        min={min}
        max={max}
        step={1}
        value={value}
        disabled={disabled}
        onChange={(event) => {
          current.current = Number(event.target.value);
          onMove(current.current);
        }}
        onPointerUp={commit}
        onKeyUp={commit}
      />
      <output htmlFor={id}>{value}</output>
    </div>
  );
}

/** The gain slider: positions −10…10 for gains 0…4, with its ticks and the hint under it. */
export function GainSlider({
  id,
  gain,
  disabled,
  onMove,
  onRelease,
}: {
  id: string;
  gain: number;
  disabled?: boolean;
  onMove(gain: number): void;
  onRelease(gain: number): void;
}) {
  const position = gainToSlider(gain);
  const current = useRef(position);
  current.current = position;
  const commit = () => onRelease(sliderToGain(current.current));
  return (
    <div className="se-slider se-gain">
      <label htmlFor={id}>Audio Gain</label>
      <input
        id={id}
        type="range"
        min={GAIN_SLIDER_MIN}
        max={GAIN_SLIDER_MAX}
        step={1}
        value={Math.round(position + 1e-9)}
        disabled={disabled}
        onChange={(event) => {
          current.current = Number(event.target.value);
          onMove(sliderToGain(current.current));
        }}
        onPointerUp={commit}
        onKeyUp={commit}
      />
      <output htmlFor={id}>{sliderPositionText(position)}</output>
      <div className="se-gain-ticks" aria-hidden="true">
        <span>−10</span>
        <span>0</span>
        <span>+10</span>
      </div>
      <p className="se-hint se-gain-hint">{gainHint(gain)}</p>
    </div>
  );
}

const trackCount = (n: number) => `${n} ${n === 1 ? 'track' : 'tracks'}`;

/** The storage the views browse; the demo controller browses a folder of this computer. */
export function AudioStorageSelect({
  id,
  deviceId,
  value,
  disabled,
  onChange,
  onLocalFolderChanged,
}: {
  id: string;
  deviceId: string | null;
  value: StorageKind;
  disabled?: boolean;
  onChange(storage: StorageKind): void;
  onLocalFolderChanged(): void;
}) {
  const offered: StorageKind[] = deviceId === DEMO_DEVICE_ID ? ['LOCAL'] : ['SD', 'SPIFFS'];
  const known = offered.includes(value);
  const change = useRef(onChange);
  change.current = onChange;
  useEffect(() => {
    if (!known) change.current(offered[0]!);
    // Only a value that is not offered switches.
  }, [known, deviceId]);
  const folder = useLocalMusicFolderStore((s) => s.folder);
  const tracks = useLocalMusicFolderStore((s) => s.trackCount);
  const chooser = useRef<HTMLInputElement>(null);
  const shown = known ? value : offered[0]!;
  return (
    <div className="se-storage">
      <label htmlFor={id}>Storage</label>
      <select id={id} value={shown} disabled={disabled} onChange={(event) => onChange(event.target.value as StorageKind)}>
        {offered.map((storage) => (
          <option key={storage} value={storage}>
            {storageLabel(storage)}
          </option>
        ))}
      </select>
      {deviceId === DEMO_DEVICE_ID && shown === 'LOCAL' ? (
        <div className="se-local-folder">
          <input
            ref={chooser}
            type="file"
            className="se-folder-input"
            data-local-folder-input=""
            aria-label="Choose a folder of MP3s"
            multiple
            {...{ webkitdirectory: '', directory: '' }}
            onChange={(event) => {
              const files = event.target.files;
              if (files) loadLocalMusicFolder(files);
              event.target.value = '';
              onLocalFolderChanged();
            }}
          />
          <button type="button" onClick={() => chooser.current?.click()}>
            {folder ? 'Change folder…' : 'Choose folder…'}
          </button>
          {folder ? (
            <>
              <span className="se-folder-name">{folder}</span>
              <span className="muted">{trackCount(tracks)}</span>
              <button
                type="button"
                onClick={() => {
                  clearLocalMusicFolder();
                  onLocalFolderChanged();
                }}
              >
                Clear
              </button>
            </>
          ) : (
            <span className="muted">Pick a folder of MP3s — sub-folders are browsable.</span>
          )}
        </div>
      ) : null}
    </div>
  );
}

export interface BrowserListProps {
  listing: FileListing;
  entries: FileEntry[];
  hasDevice: boolean;
  canControl: boolean;
  /** The dialog also disables its toolbar while loading; the panel its folder entries. */
  variant: 'panel' | 'dialog';
  pendingFile: string | null;
  onListFolder(storage: StorageKind, path: string): void;
  onRefresh(): void;
  onPickFile(path: string): void;
  /** Directory mode: "Select Folder" in the toolbar, file entries disabled. */
  onSelectFolder?: (path: string) => void;
  /** The compact form of the custom order's left side: a file adds itself to the playlist. */
  compact?: boolean;
  noControlText: string;
}

export function BrowserList(props: BrowserListProps) {
  const { listing, entries, hasDevice, canControl, variant, pendingFile, compact } = props;
  const internal = listing.storage === 'SPIFFS';
  const dialog = variant === 'dialog';
  const directoryMode = props.onSelectFolder !== undefined;
  return (
    <div className={`se-browser${compact ? ' compact' : ''}`}>
      <div className="se-browser-bar">
        <strong>{storageLabel(listing.storage)}</strong>
        {internal ? null : <code className="se-browser-path">{listing.path}</code>}
        {internal ? null : (
          <button
            type="button"
            disabled={!canControl || listing.path === '/' || (dialog && listing.loading)}
            onClick={() => props.onListFolder(listing.storage, parentPath(listing.path))}
          >
            ↑ Up
          </button>
        )}
        <button type="button" disabled={!canControl || (dialog && listing.loading)} onClick={props.onRefresh}>
          Refresh
        </button>
        {directoryMode ? (
          <button type="button" disabled={!canControl} onClick={() => props.onSelectFolder?.(listing.path)}>
            Select Folder
          </button>
        ) : null}
      </div>
      {listing.loading ? (
        <p className="se-hint" role="status">
          Loading files…
        </p>
      ) : listing.error ? (
        <ErrorLine text={listing.error} />
      ) : entries.length === 0 ? (
        <p className="se-hint">{compact ? (canControl ? 'No files found.' : 'Connect device to browse.') : 'No MP3 files found in this folder.'}</p>
      ) : (
        <ul className="se-browser-list" aria-label="Audio files">
          {entries.map((entry) => {
            const path = joinDevicePath(listing.path, entry.name);
            const name = lastSegment(entry.name);
            if (entry.type === 'directory') {
              return (
                <li key={`d:${path}`}>
                  <button
                    type="button"
                    title={compact ? `Open ${path}` : undefined}
                    disabled={!hasDevice || !canControl || (!dialog && listing.loading)}
                    onClick={() => props.onListFolder(listing.storage, path)}
                  >
                    <span aria-hidden="true">📁</span>
                    <span className="se-entry-name">{name}</span>
                    <span className="se-entry-meta muted">{path}</span>
                  </button>
                </li>
              );
            }
            const selected = !compact && path === pendingFile;
            return (
              <li key={`f:${path}`}>
                <button
                  type="button"
                  className={selected ? 'selected' : undefined}
                  aria-pressed={compact ? undefined : selected}
                  title={compact ? `Add ${name} to playlist` : undefined}
                  disabled={directoryMode}
                  onClick={() => props.onPickFile(path)}
                >
                  <span aria-hidden="true">♪</span>
                  <span className="se-entry-name">{name}</span>
                  <span className="se-entry-meta muted">{fileSizeLabel(entry.size) ?? 'Audio file'}</span>
                  {compact ? <span aria-hidden="true">+</span> : null}
                </button>
              </li>
            );
          })}
        </ul>
      )}
      {!canControl && !compact ? <p className="se-hint">{props.noControlText}</p> : null}
    </div>
  );
}

/** While the listing loads, the view is covered and its body and controls hidden. */
export function ReadingOverlay({ loading, children }: { loading: boolean; children: ReactNode }) {
  return (
    <div className={`se-audio-view${loading ? ' reading' : ''}`} aria-busy={loading}>
      {loading ? (
        <div className="se-reading" role="status">
          Reading filesystem…
        </div>
      ) : null}
      <div className="se-audio-body">{children}</div>
    </div>
  );
}


import { useMemo } from 'react';
import {
  emptyListing,
  fileSizeLabel,
  isMp3Name,
  joinDevicePath,
  lastSegment,
  normalizeDevicePath,
  normalizeStorageKind,
  parentPath,
  storageLabel,
  useAudioBrowser,
  type FileEntry,
  type FileListing,
  type StorageKind,
} from '../../audio';
import { ambientSoundOf } from '../../model/sounds';
import type { ShowResponse } from '../../model/types';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { useShowEditor } from '../../stores/ShowEditorProvider';

/** Before the first listing: the storage and folder of the show's ambient sound. */
export function startListing(show: ShowResponse | null | undefined): FileListing {
  const first = show?.shows?.[0];
  if (!first?.sounds?.ambient) return emptyListing();
  const sound = ambientSoundOf(first);
  const file = typeof sound.file === 'string' && sound.file.trim() !== '' ? normalizeDevicePath(sound.file) : null;
  return emptyListing(normalizeStorageKind(sound.source), file ? parentPath(file) : '/');
}

/** Folders, and MP3 files; hidden names never. */
export function shownEntries(listing: FileListing): FileEntry[] {
  return listing.entries.filter((entry) => {
    const name = lastSegment(entry.name);
    if (name.startsWith('.')) return false;
    return entry.type === 'directory' || isMp3Name(joinDevicePath(listing.path, entry.name));
  });
}

export function emptyText(listing: FileListing): string {
  if (listing.loading) return 'Loading files…';
  if (listing.error) return listing.error;
  if (!listing.loaded) return 'Select a storage source and click Refresh.';
  return listing.storage === 'SPIFFS' ? 'No media on this device. Add files in Storage → Media.' : 'No MP3 files found in this folder.';
}

/** The device's listing as the browser shows it, with the show's folder standing in before the first. */
export function useBrowserListing(deviceId: string): FileListing {
  const listing = useDeviceDataStore((s) => s.browserByView[deviceId]?.manual);
  const cached = useDeviceDataStore((s) => s.deviceShowCache[deviceId]?.['show.json']);
  const read = useDeviceDataStore((s) => s.showResponsesByDevice[deviceId]);
  const { timelineEditorResponse } = useShowEditor();
  return useMemo(
    () => listing ?? startListing(cached ?? read ?? timelineEditorResponse),
    [listing, cached, read, timelineEditorResponse],
  );
}

export function AudioBrowser({
  deviceId,
  listing,
  selected,
  onSelect,
}: {
  deviceId: string;
  listing: FileListing;
  selected: string | null;
  onSelect(path: string): void;
}) {
  const { fetchBrowserEntries } = useAudioBrowser();
  const list = (storage: StorageKind, path: string) => void fetchBrowserEntries(deviceId, storage, path, 'manual');
  const internal = listing.storage === 'SPIFFS';
  const entries = shownEntries(listing);

  return (
    <div className="mt-browser">
      <div className="mt-browser-bar">
        <label>
          Storage{' '}
          <select
            value={listing.storage === 'SPIFFS' ? 'SPIFFS' : 'SD'}
            disabled={listing.loading}
            onChange={(event) => list(event.target.value as StorageKind, '/')}
          >
            <option value="SD">SD Card</option>
            <option value="SPIFFS">Internal</option>
          </select>
        </label>
        <span className="mt-browser-where">
          <strong>{storageLabel(listing.storage)}</strong>
          {internal ? null : <span className="muted"> {listing.path}</span>}
        </span>
        {internal ? null : (
          <button type="button" disabled={listing.loading || listing.path === '/'} onClick={() => list(listing.storage, parentPath(listing.path))}>
            ↑ Up
          </button>
        )}
        <button type="button" disabled={listing.loading} onClick={() => list(listing.storage, listing.path)}>
          {listing.loading ? 'Loading…' : 'Refresh'}
        </button>
      </div>
      {entries.length === 0 ? (
        <p className="mt-browser-empty muted">{emptyText(listing)}</p>
      ) : (
        <ul className="mt-browser-list" aria-label="Device audio files">
          {entries.map((entry) => {
            const path = joinDevicePath(listing.path, entry.name);
            const folder = entry.type === 'directory';
            const isSelected = !folder && path === selected;
            return (
              <li key={path}>
                <button
                  type="button"
                  className={isSelected ? 'selected' : undefined}
                  aria-pressed={folder ? undefined : isSelected}
                  disabled={folder && listing.loading}
                  onClick={() => (folder ? list(listing.storage, path) : onSelect(path))}
                >
                  <span aria-hidden="true">{folder ? '📁' : '🎵'}</span>
                  <span className="mt-entry-text">
                    <span className="mt-entry-name">{lastSegment(entry.name)}</span>
                    <span className="mt-entry-meta muted">{folder ? path : (fileSizeLabel(entry.size) ?? 'Audio file')}</span>
                  </span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

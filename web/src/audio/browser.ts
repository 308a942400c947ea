// The audio file browser: one listing per device of the SD card, of internal
// flash's media folder, or of the local music folder.

import { buildCommandText } from '../bridge/commandText';
import { DEFAULT_BLE_TIMEOUT_MS, errorText } from '../bridge/errors';
import { refreshSnapshot } from '../app/refreshSnapshot';
import { isLanRoute } from '../routes/connectionRoutes';
import { listFiles } from '../routes/deviceClient';
import { isSuperseded, ReplyTimeoutError } from '../routes/replyWait';
import { sendAndAwaitReply } from '../routes/channel';
import { routeContextFor } from '../routes/useDeviceClient';
import { statusAt, useAppStore } from '../stores/appStore';
import { commandDescriptor } from '../stores/constants';
import { useDeviceDataStore, type BrowserView } from '../stores/deviceDataStore';
import { controlNow, deviceLabel, routeNow, sessionNow } from './deviceNow';
import { isLocalMusicFolderLoaded, listLocalMusicFolder } from './localFolder';
import { parseFileList } from './parsers';
import {
  emptyListing,
  mp3Entries,
  normalizeDevicePath,
  sortEntries,
  SPIFFS_MEDIA_DIR,
  storageLabel,
  type FileEntry,
  type FileListing,
  type StorageKind,
} from './storage';
import { failedText } from '../routes/refusal';

export interface CachedListing {
  entries: FileEntry[];
  path: string;
}

export interface PendingBrowserFetch {
  deviceId: string;
  storage: StorageKind;
  path: string;
  view?: SoundView;
}

/** A sound view with a browser: Ambient Audio, or one with a listing of its own. */
export type SoundView = 'ambient' | BrowserView;

/** The holders of the ambient browser context that the browser uses. */
export interface BrowserHolders {
  ambientFileCacheRef: { current: Record<string, CachedListing> };
  pendingBrowserFetchRef: { current: PendingBrowserFetch | null };
}

export interface BrowserContext extends BrowserHolders {
  /** The device open in the workspace. */
  openDeviceId: string | null;
  limits?: BrowserLimits;
}

export interface BrowserLimits {
  /** The LIST_FILES send itself. */
  sendMs: number;
  /** The wait for its reply: this many snapshot polls, `intervalMs` apart. */
  polls: number;
  intervalMs: number;
}

export const DEFAULT_BROWSER_LIMITS: BrowserLimits = { sendMs: DEFAULT_BLE_TIMEOUT_MS, polls: 20, intervalMs: 250 };

export const NO_LOCAL_FOLDER = 'No folder chosen yet — pick one to browse your own MP3s.';
export const PARSE_FAILED = 'Failed to parse file list response.';
export const LIST_TIMED_OUT = 'Timed out waiting for file list.';

export const browserCacheKey = (deviceId: string, storage: StorageKind, path: string) => `${deviceId}:${storage}:${path}`;

// Listing requests per device and view, whatever answers them (the device,
// the cache, the local folder): a listing that answers after a newer request of
// the same view was made is dropped.
const listingRequests = new Map<string, number>();

function newListingRequest(deviceId: string, view: SoundView): () => boolean {
  const key = `${deviceId}\u0000${view}`;
  const mine = (listingRequests.get(key) ?? 0) + 1;
  listingRequests.set(key, mine);
  return () => listingRequests.get(key) !== mine;
}

/** The view's listing of the device, when it has one. */
export function viewListing(deviceId: string, view: SoundView = 'ambient'): FileListing | undefined {
  const data = useDeviceDataStore.getState();
  return view === 'ambient' ? data.ambientBrowserByDevice[deviceId] : data.browserByView[deviceId]?.[view];
}

export function setViewListing(deviceId: string, listing: FileListing, view: SoundView = 'ambient'): void {
  const data = useDeviceDataStore.getState();
  if (view === 'ambient') data.setAmbientBrowserByDevice((old) => ({ ...old, [deviceId]: listing }));
  else data.setBrowserByView((old) => ({ ...old, [deviceId]: { ...old[deviceId], [view]: listing } }));
}

/** Internal flash lists only its media folder's MP3 files; the SD card lists everything asked. */
function keptEntries(storage: StorageKind, files: readonly FileEntry[]): FileEntry[] {
  return sortEntries(storage === 'SPIFFS' ? mp3Entries(files) : files);
}

const filesLoaded = (n: number, storage: StorageKind, path: string) => `Loaded ${n} file(s) from ${storageLabel(storage)} ${path}.`;

function fetchLocal(deviceId: string, path: string, setStatus: (text: string) => void, view: SoundView): void {
  const normal = normalizeDevicePath(path);
  const loaded = isLocalMusicFolderLoaded();
  const entries = sortEntries(listLocalMusicFolder(normal));
  setViewListing(deviceId, { storage: 'LOCAL', path: normal, entries, error: loaded ? null : NO_LOCAL_FOLDER, loading: false, loaded }, view);
  setStatus(
    loaded
      ? `Loaded ${entries.length} ${entries.length === 1 ? 'entry' : 'entries'} from ${normal}.`
      : 'Choose a folder on this computer to browse.',
  );
}

/**
 * Fills the device's listing and the status line; never throws. `setStatus`
 * files the lines where the listing was asked for (by default here and now).
 */
export async function fetchBrowserEntries(
  ctx: BrowserContext,
  deviceId: string,
  storage: StorageKind,
  path: string,
  setStatus: (text: string) => void = statusAt(),
  view: SoundView = 'ambient',
): Promise<void> {
  const stale = newListingRequest(deviceId, view);
  const setListing = (listing: FileListing) => setViewListing(deviceId, listing, view);
  const listingOf = (at: StorageKind, where: string) => viewListing(deviceId, view) ?? emptyListing(at, where);
  if (storage === 'LOCAL') {
    fetchLocal(deviceId, path, setStatus, view);
    return;
  }
  const limits = ctx.limits ?? DEFAULT_BROWSER_LIMITS;
  const listPath = storage === 'SPIFFS' ? SPIFFS_MEDIA_DIR : normalizeDevicePath(path);
  const key = browserCacheKey(deviceId, storage, listPath);
  const previous = listingOf(storage, listPath);
  const loading: FileListing = { ...previous, storage, path: listPath, error: null, loading: true };
  const isOpen = deviceId === ctx.openDeviceId;

  if (isOpen && controlNow(deviceId).activeCommand) {
    // Sending now would collide with the command under way; the frame runs this again once the device is idle.
    setListing(loading);
    ctx.pendingBrowserFetchRef.current = { deviceId, storage, path: listPath, view };
    return;
  }

  const cached = ctx.ambientFileCacheRef.current[key];
  if (cached) {
    setListing({ storage, path: listPath, entries: cached.entries, error: null, loading: false, loaded: true });
    setStatus(`Loaded ${storageLabel(storage)} files from ${listPath} (cached).`);
    return;
  }

  setListing(loading);
  setStatus(`Loading ${storageLabel(storage)} files from ${listPath}...`);

  const fill = (entries: FileEntry[], error: string | null) => {
    ctx.ambientFileCacheRef.current[key] = { entries, path: listPath };
    setListing({ storage, path: listPath, entries, error, loading: false, loaded: true });
    setStatus(filesLoaded(entries.length, storage, listPath));
  };
  const failed = (error: string, entries: FileEntry[]) =>
    setListing({ storage, path: listPath, entries, error, loading: false, loaded: false });

  if (isOpen && isLanRoute(routeNow(deviceId))) {
    try {
      const parsed = parseFileList(await listFiles(await routeContextFor(deviceId), storage, listPath));
      if (stale()) return;
      if (!parsed) {
        failed(PARSE_FAILED, []);
        setStatus('list_files response could not be parsed.');
        return;
      }
      fill(keptEntries(storage, parsed.files), parsed.error ?? null);
    } catch (error) {
      if (stale()) return;
      failed(errorText(error), []);
      setStatus(failedText('list_files', error));
    }
    return;
  }

  const descriptor = commandDescriptor(useAppStore.getState().protocolInfo, 'LIST_FILES')!;
  const text = buildCommandText(descriptor, JSON.stringify({ storage, path: listPath }));
  let payload: string | null | undefined;
  try {
    // The reply taken is the one to this send: listing an unchanged folder again
    // brings the same text as before, and that is still its answer.
    const reply = await sendAndAwaitReply(
      deviceId,
      text,
      { sendMs: limits.sendMs, replyMs: limits.polls * limits.intervalMs, pollMs: limits.intervalMs },
      {
        // A device that has left answers nothing more.
        isCurrent: () => sessionNow(deviceId) !== undefined,
        onSent: () => setStatus(`LIST_FILES sent to ${deviceLabel(deviceId)}. Waiting for file list…`),
      },
    );
    payload = reply.payload;
    if (stale()) return;
  } catch (error) {
    if (stale()) return;
    if (!(error instanceof ReplyTimeoutError) && !isSuperseded(error)) {
      failed(errorText(error), previous.entries);
      await refreshSnapshot();
      setStatus(failedText('LIST_FILES', error));
      return;
    }
  }

  if (payload !== undefined) {
    const parsed = parseFileList(payload ?? '');
    if (parsed) {
      fill(keptEntries(storage, parsed.files), parsed.error ?? null);
    } else {
      failed(PARSE_FAILED, []);
      setStatus('LIST_FILES response could not be parsed.');
    }
    return;
  }
  const filled = ctx.ambientFileCacheRef.current[key];
  if (filled) {
    // The workspace's reply watcher took the reply in meanwhile.
    setListing({ storage, path: listPath, entries: filled.entries, error: null, loading: false, loaded: true });
    setStatus(filesLoaded(filled.entries.length, storage, listPath));
  } else {
    failed(LIST_TIMED_OUT, listingOf(storage, listPath).entries);
    setStatus('LIST_FILES timed out waiting for response.');
  }
  await refreshSnapshot();
}

/**
 * Runs the fetch deferred while the open device was busy, once the caller has
 * seen the device idle; one meant for another device than the open one is dropped.
 */
export async function runPendingBrowserFetch(ctx: BrowserContext): Promise<void> {
  const pending = ctx.pendingBrowserFetchRef.current;
  if (!pending) return;
  ctx.pendingBrowserFetchRef.current = null;
  if (pending.deviceId !== ctx.openDeviceId) return;
  await fetchBrowserEntries(ctx, pending.deviceId, pending.storage, pending.path, undefined, pending.view);
}

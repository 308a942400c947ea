// The Media section's work on the open controller: read its internal usage
// and media listing, delete a track, and upload one. An upload never streams
// the file through the command channel: the application serves it once from
// its media server and the controller fetches it over WiFi, so the upload
// follows the controller's own download until it completes or fails.

import { channelOf } from '../../routes/channel';
import { mediaUploadStart, mediaUploadStatus, mediaUploadStop, pickMediaFile } from '../../bridge/commands';
import { errorText } from '../../bridge/errors';
import type { PickedMediaFile } from '../../bridge/types';
import { refreshSnapshot } from '../../app/refreshSnapshot';
import { browserCacheKey, fetchBrowserEntries, type BrowserContext } from '../../audio/browser';
import { routeNow, sleep, storeSnapshot } from '../../audio/deviceNow';
import { parseStorageInfo } from '../../audio/parsers';
import { MEDIA_DIR, mediaPath } from '../../audio/storage';
import { deleteMedia, downloadFile, downloadStatus, getStorage, lanIp } from '../../routes/deviceClient';
import { routeContextFor } from '../../routes/useDeviceClient';
import { statusAt } from '../../stores/appStore';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import {
  claimMediaDelete,
  claimMediaUpload,
  releaseMediaDelete,
  releaseMediaUpload,
  setMediaUploadProgress,
  type MediaUploadProgress,
} from '../../stores/mediaUploadStore';
import {
  MEDIA_UPLOAD_LIMIT_MS,
  mediaDeleteErrorText,
  mediaNameProblem,
  mediaUploadErrorText,
  readDownloadStatus,
  rejectedCode,
} from './mediaRules';

export type { MediaUploadProgress };

export interface MediaLimits {
  uploadLimitMs: number;
  statusPollMs: number;
  /** Failed status reads in a row that end an upload. */
  missLimit: number;
  /** Wait for a Bluetooth GET_STORAGE reply before the snapshot is refreshed. */
  bleStorageSettleMs: number;
}

export const MEDIA_LIMITS: MediaLimits = {
  uploadLimitMs: MEDIA_UPLOAD_LIMIT_MS,
  statusPollMs: 1000,
  missLimit: 3,
  bleStorageSettleMs: 300,
};

export interface MediaContext {
  browser: BrowserContext;
  limits?: Partial<MediaLimits>;
}

export const UPLOAD_NEEDS_WIFI = 'Uploading media needs a WiFi connection to this device.';
export const UPLOAD_TIMED_OUT = 'The upload timed out. Nothing was changed on the device.';
export const LOST_CONTACT = 'Lost contact with the device during the upload. Check the listing to see whether it arrived.';

type Say = (text: string) => void;
const limitsOf = (ctx: MediaContext): MediaLimits => ({ ...MEDIA_LIMITS, ...ctx.limits });

/** `say` files the line where the refresh was asked for (the action it follows, by default here and now). */
export async function refreshInternalMedia(ctx: MediaContext, deviceId: string, say: Say = statusAt()): Promise<void> {
  try {
    if (routeNow(deviceId) === 'ble') {
      storeSnapshot(await channelOf(deviceId).send('GET_STORAGE'));
      // The reply arrives in a later snapshot, where the reply ingest files it.
      await sleep(limitsOf(ctx).bleStorageSettleMs);
      await refreshSnapshot();
    } else {
      const info = parseStorageInfo(await getStorage(await routeContextFor(deviceId)));
      if (info) useDeviceDataStore.getState().setAmbientStorageInfoByDevice((old) => ({ ...old, [deviceId]: info }));
    }
  } catch (error) {
    say(`Could not read storage usage: ${errorText(error)}`);
  }
  delete ctx.browser.ambientFileCacheRef.current[browserCacheKey(deviceId, 'SPIFFS', MEDIA_DIR)];
  await fetchBrowserEntries(ctx.browser, deviceId, 'SPIFFS', MEDIA_DIR, say, 'storage');
}

/**
 * One delete at a time per device: a second one asked while the first runs
 * (a double click) would find the file gone and report a failure after
 * "Deleted".
 */
export async function deleteInternalMedia(ctx: MediaContext, deviceId: string, name: string): Promise<void> {
  if (!claimMediaDelete(deviceId, name)) return;
  const path = mediaPath(name);
  const say = statusAt();
  say(`Deleting ${name}…`);
  try {
    try {
      const result = await deleteMedia(await routeContextFor(deviceId), path);
      if (result.snapshot) storeSnapshot(result.snapshot);
    } catch (error) {
      if (routeNow(deviceId) === 'ble') await refreshSnapshot();
      say(`Could not delete ${name}: ${mediaDeleteErrorText(errorText(error))}`);
      return;
    }
    say(`Deleted ${name}.`);
  } finally {
    releaseMediaDelete(deviceId);
  }
  await refreshInternalMedia(ctx, deviceId, say);
}

async function pickFile(say: Say): Promise<PickedMediaFile | null | undefined> {
  try {
    return await pickMediaFile();
  } catch (error) {
    say(`Could not read that file: ${errorText(error)}`);
    return undefined;
  }
}

/** Whether the controller reached the media server; undefined when the server cannot say. */
async function controllerReachedServer(): Promise<boolean | undefined> {
  try {
    const status = await mediaUploadStatus();
    return typeof status?.connections === 'number' ? status.connections > 0 : undefined;
  } catch {
    return undefined;
  }
}

/** Follows the controller's download; answers the final progress line. */
async function followDownload(ctx: MediaContext, deviceId: string, name: string): Promise<MediaUploadProgress> {
  const limits = limitsOf(ctx);
  const deadline = Date.now() + limits.uploadLimitMs;
  let misses = 0;
  for (;;) {
    if (Date.now() > deadline) return { label: UPLOAD_TIMED_OUT, pct: null, failed: true };
    await sleep(limits.statusPollMs);
    let data: unknown;
    try {
      data = await downloadStatus(await routeContextFor(deviceId));
      misses = 0;
    } catch (error) {
      misses += 1;
      console.warn('[media-upload] download_status failed:', errorText(error));
      if (misses >= limits.missLimit) return { label: LOST_CONTACT, pct: null, failed: true };
      continue;
    }
    const status = readDownloadStatus(data);
    if (!status) continue;
    if (status.state === 'error') {
      return { label: mediaUploadErrorText(status.msg, await controllerReachedServer()), pct: null, failed: true };
    }
    if (status.state === 'complete') return { label: `${name} is on the device.`, pct: 100, failed: false };
    const label =
      status.state === 'verifying'
        ? 'Checking the file on the device…'
        : status.state === 'downloading'
          ? `Copying ${name}…`
          : `Sending ${name} to the device…`;
    setMediaUploadProgress(deviceId, { label, pct: status.pct, failed: false });
  }
}

/**
 * One upload at a time for the whole application: the media server serves one
 * file, and a second start would stop the first upload's server. The line of
 * the upload stays with the device after the tab closes.
 */
export async function uploadInternalMedia(ctx: MediaContext, deviceId: string): Promise<void> {
  const say = statusAt();
  if (routeNow(deviceId) === 'ble') {
    say(UPLOAD_NEEDS_WIFI);
    return;
  }
  if (!claimMediaUpload(deviceId)) return;
  let landed = false;
  try {
    landed = await pickAndUpload(ctx, deviceId, say);
  } finally {
    releaseMediaUpload(deviceId);
  }
  // At 100 % nothing runs any more: Upload… is offered again while the list is read.
  if (landed) await refreshInternalMedia(ctx, deviceId, say);
}

/** The media list is read again: it reads "Loading…" until the listing comes, not the list from before the upload. */
function markMediaListReading(deviceId: string): void {
  useDeviceDataStore.getState().setBrowserByView((old) => {
    const views = old[deviceId];
    const listing = views?.storage;
    return listing ? { ...old, [deviceId]: { ...views, storage: { ...listing, loading: true } } } : old;
  });
}

/** True once the file is on the device and the media server has stopped. */
async function pickAndUpload(ctx: MediaContext, deviceId: string, say: Say): Promise<boolean> {
  const setProgress = (progress: MediaUploadProgress) => setMediaUploadProgress(deviceId, progress);
  const file = await pickFile(say);
  if (!file) return false;
  const spiffs = useDeviceDataStore.getState().ambientStorageInfoByDevice[deviceId]?.spiffs;
  const problem = mediaNameProblem(file.name, file.size, spiffs?.free, spiffs?.total);
  if (problem) {
    setProgress({ label: problem, pct: null, failed: true });
    return false;
  }
  let landed = false;
  setProgress({ label: `Preparing ${file.name}…`, pct: null, failed: false });
  try {
    const routeCtx = await routeContextFor(deviceId);
    const ip = await lanIp(routeCtx);
    // The download the device is told to make comes from this server: started in the device's turn.
    const server = await channelOf(deviceId).run({ label: 'media_upload_start', route: 'wifi' }, () => mediaUploadStart(file.path, ip));
    setProgress({ label: `Sending ${file.name} to the device…`, pct: null, failed: false });
    await downloadFile(routeCtx, { url: server.url, path: mediaPath(file.name), sha256: server.sha256 });
    const outcome = await followDownload(ctx, deviceId, file.name);
    landed = !outcome.failed;
    if (landed) markMediaListReading(deviceId);
    setProgress(outcome);
  } catch (error) {
    const text = errorText(error);
    const code = rejectedCode(text);
    setProgress({ label: code ? mediaUploadErrorText(code) : `Upload failed: ${text}`, pct: null, failed: true });
  } finally {
    try {
      await mediaUploadStop();
    } catch {
      // The server stops by itself after its own limit.
    }
  }
  return landed;
}

import { useEffect, useMemo } from 'react';
import { AutoFetchGuard } from '../../app/autoFetchGuard';
import { lastSegment, mp3Entries, usageSizeText } from '../../audio/storage';
import { useOpenDeviceControl } from '../../routes/routeHooks';
import { useAmbientBrowser } from '../../stores/AmbientBrowserProvider';
import { useAppStore } from '../../stores/appStore';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { setMediaUploadProgress, useMediaUploadStore } from '../../stores/mediaUploadStore';
import { NoteIcon } from '../../components/icons';
import { maxMediaBytes, messageSize, usagePercent } from './mediaRules';
import {
  deleteInternalMedia,
  refreshInternalMedia,
  uploadInternalMedia,
  type MediaContext,
  type MediaLimits,
  type MediaUploadProgress,
} from './mediaStorage';

export const otherUploadText = (name: string) =>
  `An upload to ${name} is running. Upload… is available again when it finishes.`;

export const BLUETOOTH_UPLOAD_NOTE =
  'Uploading media needs WiFi — this device is connected over Bluetooth. Switch its Connection Type to WiFi in Device Manager.';

/** `MediaStorageState`: the Media section's operations and the open device's upload line. */
export function useMediaStorageState(limits?: Partial<MediaLimits>) {
  const holders = useAmbientBrowser();
  const { timelineDeviceId } = useOpenDeviceControl();
  const progress = useMediaUploadStore((s) => (timelineDeviceId ? s.progressByDevice[timelineDeviceId] : undefined)) ?? null;
  const uploadingDeviceId = useMediaUploadStore((s) => s.uploadingDeviceId);
  const deleting = useMediaUploadStore((s) => (timelineDeviceId ? timelineDeviceId in s.deletingByDevice : false));
  const ctx = useMemo<MediaContext>(
    () => ({ browser: { ...holders, openDeviceId: timelineDeviceId }, limits }),
    [holders, timelineDeviceId, limits],
  );
  return {
    progress,
    uploadingDeviceId,
    deleting,
    refreshInternalMedia: (deviceId: string) => refreshInternalMedia(ctx, deviceId),
    deleteInternalMedia: (deviceId: string, name: string) => deleteInternalMedia(ctx, deviceId, name),
    uploadInternalMedia: (deviceId: string) => uploadInternalMedia(ctx, deviceId),
    dismissMediaUploadProgress: (deviceId: string) => setMediaUploadProgress(deviceId, null),
  };
}

/** The name a person knows the device by, for the note on other devices' tabs. */
function useDeviceName(deviceId: string | null): string | null {
  const session = useAppStore((s) => (deviceId ? s.scanSnapshot.discoveredDevices.find((d) => d.deviceId === deviceId) : undefined));
  const entry = useAppStore((s) => (deviceId ? s.cachedManagedDevices.find((d) => d.deviceId === deviceId) : undefined));
  if (!deviceId) return null;
  return session?.name || entry?.name || deviceId;
}

function UploadLine({ progress, running, onDismiss }: { progress: MediaUploadProgress; running: boolean; onDismiss(): void }) {
  return (
    <div
      className={progress.failed ? 'tp-upload-line failed' : progress.pct === 100 ? 'tp-upload-line done' : 'tp-upload-line'}
      role="status"
      aria-live="polite"
    >
      <span>{progress.label}</span>
      {progress.pct !== null && !progress.failed ? <span>{Math.round(progress.pct)}%</span> : null}
      {running ? null : (
        <button type="button" onClick={onDismiss}>
          Dismiss
        </button>
      )}
    </div>
  );
}

export function MediaSection() {
  const { timelineDeviceId: deviceId, canControlTimelineDevice, timelineDeviceActiveCommand, isBleRoute } = useOpenDeviceControl();
  const media = useMediaStorageState();
  const spiffs = useDeviceDataStore((s) => (deviceId ? s.ambientStorageInfoByDevice[deviceId]?.spiffs : undefined));
  const listing = useDeviceDataStore((s) => (deviceId ? s.browserByView[deviceId]?.storage : undefined));
  const internal = listing?.storage === 'SPIFFS' ? listing : undefined;
  const otherUploadName = useDeviceName(media.uploadingDeviceId !== deviceId ? media.uploadingDeviceId : null);

  const idle = Boolean(deviceId) && canControlTimelineDevice && !timelineDeviceActiveCommand;
  const { refreshInternalMedia: refresh } = media;
  useEffect(() => {
    if (!idle || !deviceId || !AutoFetchGuard.claim(deviceId, 'MEDIA_AUTOLOAD')) return;
    refresh(deviceId).catch((error) => console.warn('[media] first read failed:', error));
    // Only a change of device or readiness starts the first read.
  }, [idle, deviceId]);

  if (!deviceId) return null;
  const total = spiffs?.total ?? null;
  const limit = maxMediaBytes(total);
  // Running from the pick to the server's stop, a file being verified at 100 % included.
  const running = media.uploadingDeviceId !== null && media.uploadingDeviceId === deviceId;
  const loading = Boolean(internal?.loading);
  const busy = loading || running || media.deleting || Boolean(timelineDeviceActiveCommand);
  const files = internal ? mp3Entries(internal.entries) : [];
  const percent = usagePercent(spiffs?.used, total);
  const uploadTitle = isBleRoute
    ? BLUETOOTH_UPLOAD_NOTE
    : limit !== null
      ? `Add an .mp3 to this device. Max ${messageSize(limit)} per file, 24-character name.`
      : 'Add an .mp3 to this device. Press Refresh to read the size limit, 24-character name.';

  return (
    <div className="tp-media">
      <div className="tp-toolbar">
        <strong>Internal Storage</strong>
        <span className="tp-grow muted">
          {total !== null ? `${usageSizeText(spiffs?.free)} free of ${usageSizeText(total)}` : 'Press Refresh to read usage.'}
        </span>
        <button type="button" disabled={busy} onClick={() => void refresh(deviceId)}>
          {loading ? 'Loading…' : 'Refresh'}
        </button>
        <button
          type="button"
          className="primary"
          // A list being read again holds back Refresh, not the next upload.
          disabled={running || Boolean(timelineDeviceActiveCommand) || isBleRoute || otherUploadName !== null}
          title={uploadTitle}
          onClick={() => void media.uploadInternalMedia(deviceId)}
        >
          {running ? 'Uploading…' : 'Upload…'}
        </button>
      </div>
      {total !== null ? (
        <div
          className={percent > 80 ? 'tp-usage warning' : 'tp-usage'}
          role="meter"
          aria-label="Internal storage used"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percent}
        >
          <span style={{ width: `${percent}%` }} />
        </div>
      ) : null}
      {otherUploadName !== null && !isBleRoute ? <p className="tp-hint">{otherUploadText(otherUploadName)}</p> : null}
      {isBleRoute ? <p className="tp-hint">{BLUETOOTH_UPLOAD_NOTE}</p> : null}
      {/* An upload begun over WiFi tells its end here, also after the device moved to Bluetooth during it. */}
      {media.progress ? (
        <UploadLine progress={media.progress} running={running} onDismiss={() => media.dismissMediaUploadProgress(deviceId)} />
      ) : isBleRoute ? null : (
        <p className="tp-hint">
          {limit !== null
            ? `Up to ${messageSize(limit)} per file (half this device's media storage), names up to 24 characters. This space is shared with the device's own settings.`
            : "Names up to 24 characters. This space is shared with the device's own settings."}
        </p>
      )}
      {loading ? (
        <p className="muted">Loading…</p>
      ) : internal?.error ? (
        <p className="tp-error">{internal.error}</p>
      ) : files.length === 0 ? (
        <p className="muted">{internal?.loaded ? 'No media on this device.' : 'Press Refresh to read the media on this device.'}</p>
      ) : (
        <ul className="tp-list" aria-label="Media files">
          {files.map((entry) => {
            const name = lastSegment(entry.name);
            return (
              <li key={entry.name}>
                <NoteIcon />
                <span className="tp-row-name" title={name}>
                  {name}
                </span>
                <span className="tp-row-size">{usageSizeText(entry.size)}</span>
                <button
                  type="button"
                  disabled={busy}
                  title={`Delete ${name} from the device`}
                  aria-label={`Delete ${name}`}
                  onClick={() => void media.deleteInternalMedia(deviceId, name)}
                >
                  Delete
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

import { createFieldStore, withoutKey } from './fieldStore';

// Media uploads outlive the Storage tab: the line of each device's last upload
// stays until dismissed, and the one media server the application runs belongs
// to one upload at a time, from the file pick to the server's stop.
export interface MediaUploadProgress {
  label: string;
  pct: number | null;
  failed: boolean;
}

export interface MediaUploadFields {
  progressByDevice: Record<string, MediaUploadProgress>;
  /** The device whose upload holds the media server now. */
  uploadingDeviceId: string | null;
  /** The media file each device is deleting now. */
  deletingByDevice: Record<string, string>;
}

export const initialMediaUploadFields = (): MediaUploadFields => ({ progressByDevice: {}, uploadingDeviceId: null, deletingByDevice: {} });

export const useMediaUploadStore = createFieldStore(initialMediaUploadFields());

/** Takes the media server for this device's upload; false while another upload holds it. */
export function claimMediaUpload(deviceId: string): boolean {
  const { uploadingDeviceId, setUploadingDeviceId } = useMediaUploadStore.getState();
  if (uploadingDeviceId !== null) return false;
  setUploadingDeviceId(deviceId);
  return true;
}

/** Gives the media server back, unless a later upload already holds it. */
export function releaseMediaUpload(deviceId: string): void {
  useMediaUploadStore.getState().setUploadingDeviceId((current) => (current === deviceId ? null : current));
}

export function setMediaUploadProgress(deviceId: string, progress: MediaUploadProgress | null): void {
  useMediaUploadStore.getState().setProgressByDevice((old) => (progress ? { ...old, [deviceId]: progress } : withoutKey(old, deviceId)));
}

/** Marks a delete on this device as running; false while one already runs there. */
export function claimMediaDelete(deviceId: string, name: string): boolean {
  const { deletingByDevice, setDeletingByDevice } = useMediaUploadStore.getState();
  if (deviceId in deletingByDevice) return false;
  setDeletingByDevice({ ...deletingByDevice, [deviceId]: name });
  return true;
}

export function releaseMediaDelete(deviceId: string): void {
  useMediaUploadStore.getState().setDeletingByDevice((old) => withoutKey(old, deviceId));
}

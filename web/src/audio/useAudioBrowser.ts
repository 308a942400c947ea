import { useEffect, useMemo } from 'react';
import { useOpenDeviceControl } from '../routes/routeHooks';
import { useAmbientBrowser } from '../stores/AmbientBrowserProvider';
import { useShowEditor } from '../stores/ShowEditorProvider';
import { sendAudioSetting } from './audioSettings';
import { fetchBrowserEntries, runPendingBrowserFetch, type BrowserContext, type SoundView } from './browser';
import type { StorageKind } from './storage';

/** The audio browser and the live audio sender, bound to the open device and the browser context. */
export function useAudioBrowser() {
  const holders = useAmbientBrowser();
  const { timelineDeviceId } = useShowEditor();
  return useMemo(() => {
    const ctx: BrowserContext & Parameters<typeof sendAudioSetting>[0] = { ...holders, openDeviceId: timelineDeviceId };
    return {
      fetchBrowserEntries: (deviceId: string, storage: StorageKind, path: string, view?: SoundView) =>
        fetchBrowserEntries(ctx, deviceId, storage, path, undefined, view),
      runPendingBrowserFetch: () => runPendingBrowserFetch(ctx),
      sendAudioSetting: (command: string, value: number, message: string, force = false) =>
        sendAudioSetting(ctx, command, value, message, force),
    };
  }, [holders, timelineDeviceId]);
}

/**
 * Runs the browser fetch that waited for the open device once the device can
 * be controlled over Bluetooth with no command active and, as the caller
 * says, the workspace's own loading is idle.
 */
export function usePendingBrowserFetch(workspaceLoadIdle: boolean): void {
  const { runPendingBrowserFetch } = useAudioBrowser();
  const { canControlTimelineDevice, isBleRoute, timelineDeviceActiveCommand } = useOpenDeviceControl();
  const ready = workspaceLoadIdle && canControlTimelineDevice && isBleRoute && !timelineDeviceActiveCommand;
  useEffect(() => {
    if (ready) void runPendingBrowserFetch();
  }, [ready, runPendingBrowserFetch]);
}

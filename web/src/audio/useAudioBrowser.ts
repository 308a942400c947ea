import { useMemo } from 'react';
import { useAmbientBrowser } from '../stores/AmbientBrowserProvider';
import { useShowEditor } from '../stores/ShowEditorProvider';
import { sendAudioSetting } from './audioSettings';
import { fetchBrowserEntries, runPendingBrowserFetch, type BrowserContext } from './browser';
import type { StorageKind } from './storage';

/** The audio browser and the live audio sender, bound to the open device and the browser context. */
export function useAudioBrowser() {
  const holders = useAmbientBrowser();
  const { timelineDeviceId } = useShowEditor();
  return useMemo(() => {
    const ctx: BrowserContext & Parameters<typeof sendAudioSetting>[0] = { ...holders, openDeviceId: timelineDeviceId };
    return {
      fetchBrowserEntries: (deviceId: string, storage: StorageKind, path: string) => fetchBrowserEntries(ctx, deviceId, storage, path),
      runPendingBrowserFetch: () => runPendingBrowserFetch(ctx),
      sendAudioSetting: (command: string, value: number, message: string, force = false) =>
        sendAudioSetting(ctx, command, value, message, force),
    };
  }, [holders, timelineDeviceId]);
}

import { getBleScanSnapshot } from '../bridge/commands';
import type { BleScanSnapshot } from '../bridge/types';
import { useAppStore } from '../stores/appStore';

/** Catches the visible state up with the native side, typically after a failed command. */
export async function refreshSnapshot(): Promise<BleScanSnapshot | undefined> {
  try {
    const snapshot = await getBleScanSnapshot();
    useAppStore.getState().setScanSnapshot(snapshot);
    return snapshot;
  } catch (error) {
    console.error('[ble] snapshot refresh failed:', error);
    return undefined;
  }
}

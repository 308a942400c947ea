// The About tab's own reads and changes: storage figures and the clock over
// Bluetooth, forgetting what was read so the workspace reads it again, and the
// factory reset. The replies themselves reach the stores through the reply
// ingest; these only send and catch the snapshots up.

import { channelOf } from '../../routes/channel';
import { errorText } from '../../bridge/errors';
import { AutoFetchGuard } from '../../app/autoFetchGuard';
import { refreshSnapshot } from '../../app/refreshSnapshot';
import { routeNow, sessionNow, sleep, storeSnapshot } from '../../audio/deviceNow';
import { statusAt } from '../../stores/appStore';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { withoutKey } from '../../stores/fieldStore';
import { sectionPlace } from '../../stores/statusPlace';
import { failedText } from '../../routes/refusal';

export interface AboutLimits {
  clockWaitMs: number;
  clockStepMs: number;
  storageRefreshMs: readonly number[];
}

export const ABOUT_LIMITS: AboutLimits = {
  clockWaitMs: 8000,
  clockStepMs: 400,
  storageRefreshMs: [400, 900, 1800, 3000],
};

export const CLOCK_NEEDS_BLUETOOTH = 'Firmware / clock actions are only available over Bluetooth.';
export const STORAGE_NEEDS_BLUETOOTH = 'Storage info is only available over Bluetooth.';

/** The clock's section has a status line of its own, beside its buttons: the page may be scrolled far from the top. */
export const CLOCK_SECTION = 'clock';

export interface StorageRefreshMark {
  /** The device whose storage is being refreshed, shared with the audio browser. */
  set(update: (current: string | null) => string | null): void;
}

export async function refreshStorage(
  deviceId: string | null,
  activeCommand: string | null,
  mark: StorageRefreshMark,
  limits: AboutLimits = ABOUT_LIMITS,
): Promise<void> {
  if (!deviceId || activeCommand) return;
  const say = statusAt();
  if (routeNow(deviceId) !== 'ble') {
    say(STORAGE_NEEDS_BLUETOOTH);
    return;
  }
  mark.set(() => deviceId);
  const unmark = () => mark.set((current) => (current === deviceId ? null : current));
  say(`Refreshing storage info for ${deviceId}...`);
  try {
    storeSnapshot(await channelOf(deviceId).send('GET_STORAGE'));
    say(`GET_STORAGE sent to ${deviceId}. Waiting for storage details.`);
    for (const ms of limits.storageRefreshMs) setTimeout(() => void refreshSnapshot(), ms);
    // The figures come with one of those snapshots: the read lasts until the last.
    setTimeout(unmark, Math.max(0, ...limits.storageRefreshMs));
  } catch (error) {
    console.error('[ble] GET_STORAGE failed:', error);
    await refreshSnapshot();
    say(failedText('GET_STORAGE', error));
    unmark();
  }
}

/** Sends a clock command, then catches up until the device has nothing pending or the wait is over. */
async function clockCommand(deviceId: string, text: string, progress: string, failure: string, limits: AboutLimits): Promise<void> {
  const sayAtClock = statusAt(sectionPlace(CLOCK_SECTION));
  if (routeNow(deviceId) !== 'ble') {
    sayAtClock(CLOCK_NEEDS_BLUETOOTH);
    return;
  }
  sayAtClock(progress);
  try {
    storeSnapshot(await channelOf(deviceId).send(text));
    const end = Date.now() + limits.clockWaitMs;
    while (Date.now() < end) {
      await sleep(limits.clockStepMs);
      const snapshot = await refreshSnapshot();
      const session = snapshot ? sessionNow(deviceId, snapshot) : undefined;
      if (!session || (!session.pendingCommand && !session.bufferedResponseKind)) break;
    }
  } catch (error) {
    console.error(`[ble] ${text} failed:`, error);
    await refreshSnapshot();
    // The progress line would otherwise stay up as if the clock were still being read.
    sayAtClock(`${failure}: ${errorText(error)}`);
  }
}

export const handleGetTime = (deviceId: string, limits: AboutLimits = ABOUT_LIMITS) =>
  clockCommand(deviceId, 'GET_TIME', `Reading clock on ${deviceId}…`, 'Reading the clock failed', limits);

export const handleSetTime = (deviceId: string, unixSeconds: number, limits: AboutLimits = ABOUT_LIMITS) =>
  clockCommand(deviceId, `SET_TIME:${Math.floor(unixSeconds)}`, `Setting clock on ${deviceId}…`, 'Setting the clock failed', limits);

/**
 * Forgets what was read of the device so the workspace's automatic reads and
 * loaders read it again; `wakeLoader` restarts the LAN loader for it.
 */
export function clearCachedDeviceInfo(deviceId: string, wakeLoader?: (deviceId: string) => void): void {
  AutoFetchGuard.clearDevice(deviceId);
  wakeLoader?.(deviceId);
  const data = useDeviceDataStore.getState();
  data.setSystemByDevice((old) => withoutKey(old, deviceId));
  data.setControllerPayloadByDevice((old) => withoutKey(old, deviceId));
  data.setBuildInfoByDevice((old) => withoutKey(old, deviceId));
  data.setWifiStatusByDevice((old) => withoutKey(old, deviceId));
}

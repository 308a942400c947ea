// The page letting go: the window closing, Quit, an update's restart, a
// device removed. What the page switched on is switched off first, by the
// devices' reconcilers, in parallel and within a limit; what could not go
// stays in the kept ledger (offLedger.ts) for the next start.
//
// Window close, Quit and restart leave what runs the prop by itself: a show
// playing, a motor following its dial. A removal switches everything off.

import { channelOf, dropChannel } from './channel';
import { entriesOf, useOffLedger, type LedgerEntry } from './offLedger';
import { forgetDevice, offLimits } from './offs';

/** Sends the offs `pick` chooses, in parallel; answers the names of those that had not gone within `limitMs`. */
async function sendOffs(entries: Array<{ deviceId: string; entry: LedgerEntry }>, limitMs: number): Promise<string[]> {
  const pending = new Map<string, string>();
  const runs = entries.map(({ deviceId, entry }) => {
    const key = `${deviceId} ${entry.control}`;
    pending.set(key, entry.name);
    return channelOf(deviceId)
      .off(entry.control)
      .then(
        () => pending.delete(key),
        () => undefined,
      );
  });
  let timer: ReturnType<typeof setTimeout> | undefined;
  await Promise.race([Promise.all(runs), new Promise<void>((resolve) => (timer = setTimeout(resolve, limitMs)))]);
  clearTimeout(timer);
  return [...pending.values()];
}

/** What window close leaves standing: a playing show and a motor on its dial run the prop by themselves. */
const closesOnExit = (entry: LedgerEntry) => entry.control !== 'show' && !(entry.control === 'motor' && entry.dial === true);

/**
 * Window close, Quit, an update's restart: every device's offs at once,
 * within about 2 s (the shell gives the page 3 s). An earlier run's entries
 * not dealt with yet stay as they are.
 */
export function sendOffsBeforeClose(limitMs = offLimits().closeMs): Promise<string[]> {
  const entries: Array<{ deviceId: string; entry: LedgerEntry }> = [];
  for (const [deviceId, controls] of Object.entries(useOffLedger.getState().byDevice)) {
    for (const entry of Object.values(controls)) {
      if (entry.state !== 'left-on' && closesOnExit(entry)) entries.push({ deviceId, entry });
    }
  }
  return entries.length === 0 ? Promise.resolve([]) : sendOffs(entries, limitMs);
}

/**
 * Before a device is removed: all of its offs. Answers the names of those
 * that could not go. The entries stay until the removal has finished
 * (`removalFinished`): a removal that fails leaves the device the page's.
 */
export async function sendOffsBeforeRemoval(deviceId: string, limitMs = offLimits().removeMs): Promise<string[]> {
  const entries = entriesOf(deviceId).map((entry) => ({ deviceId, entry }));
  return entries.length === 0 ? [] : sendOffs(entries, limitMs);
}

/** The device is removed: its retries, heartbeats and entries go. */
export function removalFinished(deviceId: string): void {
  forgetDevice(deviceId, dropChannel(deviceId)?.offs);
}

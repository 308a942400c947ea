// Writing one file to the open device over either route, and knowing that it
// arrived: over WiFi by the MD5 the controller reports, over Bluetooth by the
// controller's own answer to SAVE_FILE.

import { md5 } from 'js-md5';
import { channelOf, CommandRefusedError, LinkDownError, UnconfirmedError } from '../routes/channel';
import { saveBleCacheEntry } from '../bridge/commands';
import type { BleDeviceSession, BleScanSnapshot } from '../bridge/types';
import { parseJsonObject } from '../model/json';
import { writeFile } from '../routes/deviceClient';
import { routeContextFor } from '../routes/useDeviceClient';
import { pollSession, replyOf, sessionNow, storeSnapshot, WAIT, type PollLimits } from '../audio/deviceNow';

export interface SaveConfirmLimits extends PollLimits {}

/** A short legacy SAVE_FILE returns before the controller answers; its answer is awaited up to 15 s. */
export const DEFAULT_SAVE_CONFIRM: SaveConfirmLimits = { polls: 60, intervalMs: 250 };

export const SAVE_NOT_CONFIRMED = 'the controller did not confirm the file within 15 s';
export const SAVE_REFUSED = 'the controller refused the file';
export const SAVE_DEVICE_GONE = 'the controller went away before it confirmed the file';

export const contentMd5 = (content: string): string => md5(content);

export function md5Mismatch(file: string, reported: string, expected: string): string {
  return `the controller reports MD5 ${reported} for ${file}, not ${expected} of the content sent`;
}

const writePending = (session: BleDeviceSession, command: string) =>
  session.pendingCommand === command || session.bufferedResponseKind === command;

/** The refusal a settled session or snapshot shows for the write, if any. */
function refusalOf(session: BleDeviceSession, snapshot: BleScanSnapshot, command: string): string | null {
  if (snapshot.lastEvent.includes(`reported an error while handling ${command}`)) return SAVE_REFUSED;
  const answer = parseJsonObject(replyOf(session, command));
  if (!answer) return null;
  if (typeof answer.error === 'string' && answer.error !== '') return `${SAVE_REFUSED}: ${answer.error}`;
  if (typeof answer.status === 'string' && answer.status.toLowerCase() === 'error') {
    return typeof answer.detail === 'string' && answer.detail !== '' ? `${SAVE_REFUSED}: ${answer.detail}` : SAVE_REFUSED;
  }
  return null;
}

/**
 * Waits for the controller's answer to a file write (SAVE_FILE, SET_SHOW) that
 * is still pending after its send; fails on a refusal or no answer.
 */
export async function confirmBleSave(
  deviceId: string,
  sent: BleScanSnapshot,
  limits = DEFAULT_SAVE_CONFIRM,
  command = 'SAVE_FILE',
): Promise<void> {
  const session = sessionNow(deviceId, sent);
  if (!session) throw new Error(SAVE_DEVICE_GONE);
  let settled: { session: BleDeviceSession; snapshot: BleScanSnapshot } = { session, snapshot: sent };
  if (writePending(session, command)) {
    const outcome = await pollSession(deviceId, limits, (polled, snapshot) =>
      writePending(polled, command) ? WAIT : { value: { session: polled, snapshot } },
    );
    if (!('value' in outcome)) throw new Error(outcome.ended === 'gone' ? SAVE_DEVICE_GONE : SAVE_NOT_CONFIRMED);
    settled = outcome.value;
  }
  const refusal = refusalOf(settled.session, settled.snapshot, command);
  if (refusal) throw new Error(refusal);
}

/** Sends "SAVE_FILE:<path>:<content>" and waits until the controller has it. */
export async function saveFileOverBluetooth(deviceId: string, path: string, content: string, limits?: SaveConfirmLimits): Promise<void> {
  let sent: BleScanSnapshot;
  try {
    // In the device's turn, and ended by the controller's own answer to this SAVE_FILE.
    sent = await channelOf(deviceId).send(`SAVE_FILE:${path}:${content}`);
  } catch (error) {
    if (error instanceof CommandRefusedError) throw new Error(error.detail && error.detail !== 'ERROR' ? `${SAVE_REFUSED}: ${error.detail}` : SAVE_REFUSED);
    if (error instanceof UnconfirmedError) throw new Error(SAVE_NOT_CONFIRMED);
    if (error instanceof LinkDownError) throw new Error(SAVE_DEVICE_GONE);
    throw error;
  }
  storeSnapshot(sent);
  await confirmBleSave(deviceId, sent, limits);
}

/**
 * Writes the file through the device client; answers the MD5 the controller
 * reports (empty when it reports none) after checking it against the content.
 */
export async function writeFileOverWifi(deviceId: string, file: string, content: string): Promise<string> {
  const reported = await writeFile(await routeContextFor(deviceId), file, content);
  const expected = contentMd5(content);
  if (reported !== '' && reported.toLowerCase() !== expected) throw new Error(md5Mismatch(file, reported, expected));
  return reported;
}

/** Keeps what was just written in the device's file cache under its own MD5; a failure is only logged. */
export async function cacheWrittenFile(deviceId: string, key: string, content: string): Promise<void> {
  try {
    await saveBleCacheEntry(deviceId, key, contentMd5(content), content);
  } catch (error) {
    console.warn(`[ble-cache] could not keep ${key} of ${deviceId}:`, error);
  }
}

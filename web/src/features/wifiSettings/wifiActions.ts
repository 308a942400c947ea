// What the WiFi tab does to a controller: read its status, scan, join a
// network, start its access point, switch WiFi on or off. Everything goes over
// Bluetooth whatever the device's route, since the point is to get it onto a
// network; every outcome lands on the status line.

import { channelOf, CommandRefusedError, UnconfirmedError } from '../../routes/channel';
import { reasonOf } from '../../routes/refusal';
import { refreshSnapshot } from '../../app/refreshSnapshot';
import { sessionNow, sleep, storeSnapshot } from '../../audio/deviceNow';
import {
  accessPointConfig,
  parseNetworkList,
  readWifiStatus,
  replyObject,
  setWifiText,
  stationConfig,
  toggledConfig,
  wifiEnabled,
  type WifiConfig,
  type WifiConnectResult,
  type WifiNetwork,
  type WifiStatus,
} from '../../model/wifi';
import { statusAt } from '../../stores/appStore';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { isSuperseded, ReplyTimeoutError } from '../../routes/replyWait';
import { sendAndAwaitReply } from '../../routes/channel';
import { withoutKey } from '../../stores/fieldStore';
import type { WifiMark } from '../../stores/wifiMarks';
import type { SentSnapshot } from '../../bridge/types';

export interface WifiLimits {
  statusPolls: number;
  statusPollMs: number;
  scanPolls: number;
  scanPollMs: number;
  joinDeadlineMs: number;
  joinStepMs: number;
  /** The send of a status read or a scan outside the join. */
  readSendMs: number;
  /** A join's status read: its send, then its own reply. */
  joinStatusSendMs: number;
  joinStatusReplyMs: number;
}

export const WIFI_LIMITS: WifiLimits = {
  statusPolls: 20,
  statusPollMs: 500,
  scanPolls: 10,
  scanPollMs: 300,
  joinDeadlineMs: 25000,
  joinStepMs: 1500,
  readSendMs: 15000,
  joinStatusSendMs: 5000,
  joinStatusReplyMs: 3000,
};

export type { WifiMark };

/** The marks of the action under way per kind, and the limits its actions run with. */
export interface WifiActionContext {
  mark(kind: WifiMark, deviceId: string): void;
  /** Ends the mark only while it still names the device. */
  unmark(kind: WifiMark, deviceId: string): void;
  limits?: Partial<WifiLimits>;
}

export const SCAN_TIMED_OUT = 'Scan timed out — no results received.';
export const AP_NOT_CONFIRMED = 'The access point change was not confirmed — check the controller.';
export const apRefusedText = (name: string, reason: string) => `The controller refused the access point "${name}": ${reason}`;
export const SSID_NEEDED = 'Please enter an SSID.';
export const AP_SSID_NEEDED = 'Please enter an SSID for the access point.';

export function scanCompleteText(count: number): string {
  if (count === 0) return 'WiFi scan complete — no networks found.';
  return `WiFi scan complete — ${count} ${count === 1 ? 'network' : 'networks'} found.`;
}

/**
 * A status shows the join done only when it is connected to the network joined:
 * a controller that keeps its old network after a failed join reports
 * connected too, under the old name. A status that names no network counts
 * only because every status the join reads is a reply to a read sent after the
 * join command.
 */
export const joinedNetwork = (status: WifiStatus | undefined, ssid: string): boolean =>
  status?.connected === true && (status.ssid === null || status.ssid === ssid);

export const joinFailedText = (ssid: string) =>
  `Couldn't connect to "${ssid}". Check the password is correct and that the network is in range, then try again.`;

type Say = (text: string) => void;
const data = () => useDeviceDataStore.getState();
const limitsOf = (ctx: WifiActionContext): WifiLimits => ({ ...WIFI_LIMITS, ...ctx.limits });

function storeFor<T>(setter: (update: (old: Record<string, T>) => Record<string, T>) => void, deviceId: string, value: T) {
  setter((old) => ({ ...old, [deviceId]: value }));
}
const storeConfig = (deviceId: string, config: WifiConfig) => storeFor(data().setWifiByDevice, deviceId, config);

function networksIn(payload: string): WifiNetwork[] | undefined {
  const list = parseNetworkList(payload);
  if (!list) console.warn('SCAN_WIFI payload was not valid JSON');
  return list;
}

/**
 * A status read of its own, sent now: the reply taken is the one to this send,
 * never an older status the session still holds. Undefined when no reply came
 * in time or it is no status object.
 */
async function freshStatus(deviceId: string, limits: WifiLimits): Promise<WifiStatus | undefined> {
  try {
    const reply = await sendAndAwaitReply(deviceId, 'GET_WIFI_STATUS', {
      sendMs: limits.joinStatusSendMs,
      replyMs: limits.joinStatusReplyMs,
    });
    const object = replyObject(reply.payload);
    return object ? readWifiStatus(object) : undefined;
  } catch (error) {
    // A Connection Type switch ends the waiting status read, not the join the
    // controller is carrying out: the next step reads again over Bluetooth.
    if (error instanceof ReplyTimeoutError || isSuperseded(error)) return undefined;
    throw error;
  }
}

/** Runs `work` under the mark; a failure refreshes the snapshot and reports `failurePrefix` and the error. */
async function marked(
  ctx: WifiActionContext,
  kind: WifiMark,
  deviceId: string,
  say: Say,
  failure: (error: string) => string,
  work: () => Promise<void>,
): Promise<void> {
  ctx.mark(kind, deviceId);
  try {
    await work();
  } catch (error) {
    await refreshSnapshot();
    say(failure(reasonOf(error)));
  } finally {
    ctx.unmark(kind, deviceId);
  }
}

/** The device is still in the stored snapshot: a device that has left answers nothing more. */
const stillThere = (deviceId: string) => () => sessionNow(deviceId) !== undefined;

/**
 * Sends `command` and resolves with its own reply's payload, or undefined when
 * no reply came within `polls` polls `pollMs` apart or the device left. A
 * snapshot that cannot be read, or a Connection Type switch, fails the read.
 */
async function ownReply(deviceId: string, command: string, polls: number, pollMs: number, sendMs: number): Promise<string | null | undefined> {
  try {
    const reply = await sendAndAwaitReply(
      deviceId,
      command,
      { sendMs, replyMs: polls * pollMs, pollMs },
      { isCurrent: stillThere(deviceId), failOnPollError: true },
    );
    return reply.payload;
  } catch (error) {
    // A device that left answers nothing more; one still there had the read
    // ended by a connection change, which is said as such, not as a silence.
    if (error instanceof ReplyTimeoutError || (isSuperseded(error) && !stillThere(deviceId)())) return undefined;
    throw error;
  }
}

/** `say` files its lines where the read was asked for (the action it follows, by default here and now). */
export function handleGetWifiStatus(ctx: WifiActionContext, deviceId: string, say: Say = statusAt()): Promise<void> {
  const limits = limitsOf(ctx);
  return marked(ctx, 'gettingStatus', deviceId, say, (e) => `GET_WIFI_STATUS failed: ${e}`, async () => {
    say(`Getting WiFi status from ${deviceId}…`);
    // The periodic status reads leave a GET_WIFI_STATUS reply in the session: only this read's own reply counts.
    const payload = await ownReply(deviceId, 'GET_WIFI_STATUS', limits.statusPolls, limits.statusPollMs, limits.readSendMs);
    if (payload !== undefined) say('WiFi status updated.');
  });
}

export function handleScanWifi(ctx: WifiActionContext, deviceId: string): Promise<void> {
  const say = statusAt();
  const limits = limitsOf(ctx);
  return marked(ctx, 'scanning', deviceId, say, (e) => `SCAN_WIFI failed: ${e}`, async () => {
    say(`Scanning for WiFi networks on ${deviceId}…`);
    const payload = await ownReply(deviceId, 'SCAN_WIFI', limits.scanPolls, limits.scanPollMs, limits.readSendMs);
    const list = payload ? networksIn(payload) : undefined;
    if (!list) {
      say(SCAN_TIMED_OUT);
      return;
    }
    storeFor(data().setWifiScanResultsByDevice, deviceId, list);
    say(scanCompleteText(list.length));
  });
}

export interface WifiCredentials {
  ssid: string;
  password: string;
}

export async function handleSaveStationWifi(ctx: WifiActionContext, deviceId: string, { ssid, password }: WifiCredentials): Promise<void> {
  const say = statusAt();
  const name = ssid.trim();
  if (name === '') {
    say(SSID_NEEDED);
    return;
  }
  const limits = limitsOf(ctx);
  const config = stationConfig(data().wifiByDevice[deviceId], name, password);
  data().setWifiConnectResultByDevice((old) => withoutKey(old, deviceId));
  await marked(ctx, 'saving', deviceId, say, (e) => `Couldn't connect to "${name}": ${e}`, async () => {
    say(`Connecting to "${name}"…`);
    storeSnapshot(await channelOf(deviceId).send(setWifiText(config)));
    storeConfig(deviceId, config);
    const deadline = Date.now() + limits.joinDeadlineMs;
    let status: WifiStatus | undefined;
    while (Date.now() < deadline) {
      say(`Connecting to "${name}"… (${Math.ceil((deadline - Date.now()) / 1000)}s)`);
      await sleep(limits.joinStepMs);
      status = (await freshStatus(deviceId, limits)) ?? status;
      if (joinedNetwork(status, name)) break;
    }
    const result: WifiConnectResult = status && joinedNetwork(status, name) ? { status: 'connected', ip: status.ip } : { status: 'failed' };
    storeFor(data().setWifiConnectResultByDevice, deviceId, result);
    if (result.status === 'failed') say(joinFailedText(name));
    else say(result.ip ? `Connected to "${name}" — IP: ${result.ip}.` : `Connected to "${name}".`);
  });
}

export async function handleSaveApWifi(ctx: WifiActionContext, deviceId: string, { ssid, password }: WifiCredentials): Promise<void> {
  const say = statusAt();
  const name = ssid.trim();
  if (name === '') {
    say(AP_SSID_NEEDED);
    return;
  }
  const config = accessPointConfig(data().wifiByDevice[deviceId], name, password);
  await marked(ctx, 'saving', deviceId, say, (e) => `SET_WIFI (AP) failed: ${e}`, async () => {
    say(`Starting access point "${name}"…`);
    let sent: SentSnapshot;
    try {
      // The channel ends the send with the controller's own OK or ERROR to this command's number.
      sent = await channelOf(deviceId).send(setWifiText(config));
    } catch (error) {
      // A refusal is the controller's answer, not a missing one: say which it was.
      if (error instanceof CommandRefusedError) say(apRefusedText(name, reasonOf(error)));
      else if (error instanceof UnconfirmedError) say(AP_NOT_CONFIRMED);
      else throw error;
      return;
    }
    storeSnapshot(sent);
    // Only the end of this command's own number confirms it. A send the native
    // side did not number has no end of its own: a SET_WIFI reply or a count
    // that rose since may be an earlier, given-up SET_WIFI's, so it is left
    // unconfirmed rather than called started.
    if (sent.sent === undefined) {
      say(AP_NOT_CONFIRMED);
      return;
    }
    say(`Access point "${name}" started.`);
    storeConfig(deviceId, config);
    void handleGetWifiStatus(ctx, deviceId, say);
  });
}

export function handleToggleWifiEnabled(ctx: WifiActionContext, deviceId: string): Promise<void> {
  const current = data().wifiByDevice[deviceId];
  const next = toggledConfig(current);
  const disabling = wifiEnabled(current);
  const say = statusAt();
  return marked(ctx, 'saving', deviceId, say, (e) => `WiFi toggle failed: ${e}`, async () => {
    say(disabling ? `Disabling WiFi on ${deviceId}…` : `Enabling WiFi on ${deviceId}…`);
    storeSnapshot(await channelOf(deviceId).send(setWifiText(next)));
    storeConfig(deviceId, next);
    say(disabling ? `WiFi disabled on ${deviceId}.` : `WiFi enabled on ${deviceId}.`);
  });
}

// Starting and following a controller firmware update. Over Bluetooth the
// controller downloads the image itself and reports progress through the
// "ota-progress" event; over the LAN the page asks for its status until it
// finishes. A controller that reboots goes quiet, whether into the new
// firmware or, cut off before the download was done, into the old one: when it
// answers again idle, without having said the update completed, only the
// version it reports tells which.

import { getBuildInfo, otaBeginUrl, otaStatus, RouteUnsupportedError } from '../../routes/deviceClient';
import { awaitOwnEnd, channelOf, routeContextFor } from '../../routes/channel';
import { awaitRestart } from '../../routes/offLedger';
import { reasonOf } from '../../routes/refusal';
import { bleOtaBeginUrl, cloudGetFirmwareLatest } from '../../bridge/commands';
import { errorText, isUnreachedServer, UNREACHED_SERVER_TEXT } from '../../bridge/errors';
import { listenEvent } from '../../bridge/native';
import type { FirmwareLatest, SentSnapshot } from '../../bridge/types';
import { refreshSnapshot } from '../../app/refreshSnapshot';
import { routeNow, sleep, storeSnapshot } from '../../audio/deviceNow';
import { readBuildInfo } from '../../model/buildInfo';
import { isRecord, parseJsonObject } from '../../model/json';
import { isNewerVersion } from '../../model/version';
import type { OtaBeginArgs } from '../../routes/deviceClient';
import { statusAt } from '../../stores/appStore';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { claimUpdate, releaseUpdate } from '../../stores/firmwareUpdateStore';
import { CLOCK_NEEDS_BLUETOOTH } from './aboutActions';
import { checkErrorText, flashRefusalText, HTTPS_ONLY, isHttpsUrl, otaErrorText } from './firmwareModel';

export interface FirmwareLimits {
  pollIntervalMs: number;
  pollFailureLimit: number;
  followLimitMs: number;
  /** Snapshot catch-ups after a Bluetooth update start, from the moment it was sent. */
  bleRefreshMs: readonly number[];
}

export const FIRMWARE_LIMITS: FirmwareLimits = {
  pollIntervalMs: 3000,
  pollFailureLimit: 3,
  followLimitMs: 300000,
  bleRefreshMs: [500, 1200, 2500, 4000, 6000, 9000, 13000, 18000, 24000, 30000],
};

/** Sets (or, with null, clears) the device's update progress text. */
export function setOtaProgress(deviceId: string, progress: Record<string, unknown> | string | null): void {
  const text = progress === null || typeof progress === 'string' ? progress : JSON.stringify(progress);
  useDeviceDataStore.getState().setOtaProgressByDevice((old) => ({ ...old, [deviceId]: text }));
}

export interface CheckPanel {
  setBusy(busy: boolean): void;
  setError(error: string | null): void;
  setResult(result: FirmwareLatest | null): void;
}

/** Asks the public catalogue for the newest firmware of the variant. */
export async function checkForUpdate(deviceId: string, variant: string, panel: CheckPanel): Promise<void> {
  panel.setBusy(true);
  panel.setError(null);
  panel.setResult(null);
  const say = statusAt();
  say(`Checking for firmware updates (${variant})…`);
  try {
    const latest = await cloudGetFirmwareLatest(variant);
    panel.setResult(latest);
    say(`Firmware check complete: latest is v${latest.version}`);
  } catch (error) {
    const message = errorText(error);
    // The client's own text stays as it is; a plain line before it says what it means.
    const shown = checkErrorText(variant, message);
    panel.setError(isUnreachedServer(message) ? `${UNREACHED_SERVER_TEXT}\n${shown}` : shown);
    say(`Firmware check failed for ${deviceId}`);
  } finally {
    panel.setBusy(false);
  }
}

/** The reads of the device an update is followed by. */
export interface LanFollow {
  otaStatus(): Promise<unknown>;
  /** The firmware version the device reports running. */
  firmwareVersion(): Promise<string | undefined>;
}

/** The LAN operations of the device an update runs on. */
export interface LanOta extends LanFollow {
  otaBeginUrl(args: OtaBeginArgs): Promise<unknown>;
}

/**
 * The LAN operations of one update, bound when the update starts: the start
 * and every status read of its follow go on the route, endpoint and key the
 * update began on, whatever route the device is switched to meanwhile.
 */
export function boundLanOta(deviceId: string): LanOta {
  const bound = routeContextFor(deviceId);
  // A failed binding fails the start; the follow never runs then.
  bound.catch(() => undefined);
  return {
    otaBeginUrl: async (args) => otaBeginUrl(await bound, args),
    otaStatus: async () => otaStatus(await bound),
    firmwareVersion: async () => readBuildInfo((await getBuildInfo(await bound)).data)?.version,
  };
}

function scheduleRefreshes(limits: FirmwareLimits): void {
  for (const ms of limits.bleRefreshMs) setTimeout(() => void refreshSnapshot(), ms);
}

async function bluetoothFailed(what: string, error: unknown, say: (text: string) => void): Promise<void> {
  console.error(`[ota] ${what} failed:`, error);
  await refreshSnapshot();
  // Without this the line would go on saying the update is starting.
  say(`OTA failed to start: ${reasonOf(error)}`);
}

/**
 * Starts the update to `latest` over the device's route. On the LAN the
 * follow is started and not awaited: it runs to its end wherever the user goes.
 */
export async function startOtaUpdate(
  deviceId: string,
  latest: FirmwareLatest,
  lan: LanOta,
  limits: FirmwareLimits = FIRMWARE_LIMITS,
): Promise<void> {
  const say = statusAt();
  const route = routeNow(deviceId);
  console.info(`[ota] install clicked — route=${route} v${latest.version}`);
  if (route !== 'ble') {
    const token = claimUpdate(deviceId);
    // Install Update is disabled while an update runs; a stray second press starts nothing.
    if (token === null) return;
    setOtaProgress(deviceId, null);
    say(`Starting OTA v${latest.version} on ${deviceId}…`);
    setOtaProgress(deviceId, { ota: 'Starting update…' });
    try {
      await lan.otaBeginUrl({ url: latest.url, variant: latest.variant, sha256: latest.sha256 });
    } catch (error) {
      releaseUpdate(deviceId, token);
      const message = errorText(error);
      console.error('[ota] ota_begin_url failed:', error);
      setOtaProgress(deviceId, { ota: 'error', msg: message });
      say(`OTA failed to start: ${message}`);
      return;
    }
    setOtaProgress(deviceId, { ota: "Accepted — downloading over the device's WiFi…" });
    // The update restarts the controller: what the page switched on stands until it has.
    awaitRestart(deviceId);
    say(`Update accepted by ${deviceId} — downloading over its WiFi…`);
    void followLanUpdate(deviceId, lan, latest.version, limits).finally(() => releaseUpdate(deviceId, token));
    return;
  }
  const token = claimUpdate(deviceId);
  if (token === null) return;
  setOtaProgress(deviceId, null);
  say(`Starting OTA v${latest.version} on ${deviceId}…`);
  try {
    // Taken as started only on the device's own end of this start; a refusal there fails it.
    const sent = await channelOf(deviceId).run({ label: 'ble_ota_begin_url', route: 'ble' }, (ctx) =>
      awaitOwnEnd(deviceId, 'OTA_BEGIN_URL', () => bleOtaBeginUrl(deviceId, latest), ctx.isCurrent),
    );
    storeSnapshot(sent);
    const refusal = startRefusal(sent, deviceId);
    if (refusal !== null) {
      releaseUpdate(deviceId, token);
      console.error('[ota] OTA_BEGIN_URL refused:', refusal);
      setOtaProgress(deviceId, { ota: 'error', msg: refusal });
      say(`OTA failed to start: ${otaErrorText(refusal)}`);
      return;
    }
    awaitRestart(deviceId);
    scheduleRefreshes(limits);
    holdUntilReportedEnd(deviceId, token, limits.followLimitMs);
  } catch (error) {
    releaseUpdate(deviceId, token);
    await bluetoothFailed('ble_ota_begin_url', error, say);
  }
}

/**
 * A Bluetooth update runs on the controller, which reports its progress as
 * events. Like a LAN follow, the update takes them in wherever the user goes,
 * so About reads as the controller said once it is opened again; it stays
 * marked until the controller says it completed or failed, or until the
 * follow limit.
 */
function holdUntilReportedEnd(deviceId: string, token: number, limitMs: number): void {
  let unlisten: (() => void) | null = null;
  let ended = false;
  const release = () => {
    ended = true;
    clearTimeout(timer);
    stop();
    unlisten?.();
    releaseUpdate(deviceId, token);
  };
  const timer = setTimeout(release, limitMs);
  const stop = useDeviceDataStore.subscribe((state) => {
    const ota = parseJsonObject(state.otaProgressByDevice[deviceId] ?? '')?.ota;
    if (ota === 'complete' || ota === 'error') release();
  });
  listenEvent<unknown>('ota-progress', (event) => {
    if (isRecord(event) && event.deviceId === deviceId && typeof event.payload === 'string') setOtaProgress(deviceId, event.payload);
  }).then(
    (off) => (ended ? off() : (unlisten = off)),
    (error: unknown) => console.warn(`[ota] could not follow the update's progress: ${errorText(error)}`),
  );
}

/**
 * A secure controller refuses an update start in its answer, not as a failed
 * command: {"status":"error","msg":<code>}. Only the reply naming this send
 * counts; the refusal's code, or null when the device took the start.
 */
function startRefusal(sent: SentSnapshot, deviceId: string): string | null {
  const session = sent.discoveredDevices.find((s) => s.deviceId === deviceId);
  if (!session || session.lastResponseCommand !== 'OTA_BEGIN_URL') return null;
  if (sent.sent && session.lastResponseSeq !== sent.sent.seq) return null;
  const answer = parseJsonObject(session.lastResponsePayload ?? '');
  if (!answer || answer.status !== 'error') return null;
  return typeof answer.msg === 'string' && answer.msg !== '' ? answer.msg : 'unknown';
}

const LOST_CONTACT = { ota: 'error', msg: 'lost contact with the device' } as const;

/** The follow's last word on an update the device still runs when the follow stops. */
export const STILL_UPDATING =
  'The device still reports the update running, but it is no longer followed here. Once it has restarted, press Refresh above to read its version.';

/**
 * Follows a LAN update through its status reads until it ends, fails or runs
 * out of time. A status read is taken as it stands, also after the device was
 * quiet for a while: active follows on, complete and error end the follow.
 * Only a device gone idle without saying the update is complete is judged by
 * the version it reports: the target's is complete, an older one (or none by
 * the follow's limit) lost contact.
 */
export async function followLanUpdate(
  deviceId: string,
  device: LanFollow,
  target: string,
  limits: FirmwareLimits = FIRMWARE_LIMITS,
): Promise<void> {
  const start = Date.now();
  let failures = 0;
  let seenActive = false;
  /** Quiet after being active, or idle without a verdict: the version has not told yet. */
  let undecided = false;
  /** The last status read said the update runs. */
  let saysActive = false;
  /** Whether the version read ended the follow. */
  const judgeVersion = async (): Promise<boolean> => {
    let version: string | undefined;
    try {
      version = await device.firmwareVersion();
    } catch (error) {
      console.warn('[ota] firmware version read failed:', error);
      return false;
    }
    // A version without a number says nothing about which image runs.
    if (version === undefined || !/\d/.test(version)) return false;
    const updated = !isNewerVersion(target, version);
    console.info(`[ota] device answers again running v${version} (update to v${target} ${updated ? 'took' : 'did not take'})`);
    setOtaProgress(deviceId, updated ? { ota: 'complete', version } : LOST_CONTACT);
    return true;
  };
  await sleep(limits.pollIntervalMs);
  while (Date.now() - start < limits.followLimitMs) {
    let result: unknown;
    try {
      result = await device.otaStatus();
    } catch (error) {
      // A read the follow cannot make on its own route is no sign of a finished update.
      if (error instanceof RouteUnsupportedError) {
        console.warn('[ota] status read not possible on this route:', error);
        setOtaProgress(deviceId, LOST_CONTACT);
        return;
      }
      failures += 1;
      console.warn(`[ota] status read ${failures} failed:`, error);
      if (failures >= limits.pollFailureLimit) {
        if (!seenActive) {
          setOtaProgress(deviceId, LOST_CONTACT);
          return;
        }
        if (!undecided) console.info('[ota] the device went quiet — following on until it answers');
        undecided = true;
        saysActive = false;
      }
      await sleep(limits.pollIntervalMs);
      continue;
    }
    failures = 0;
    if (isRecord(result)) {
      const { state, active, pct, msg } = result;
      if (active === true) seenActive = true;
      saysActive = active === true;
      setOtaProgress(deviceId, {
        ota: state === 'downloading' ? 'progress' : typeof state === 'string' ? state : 'progress',
        ...(typeof pct === 'number' ? { pct } : {}),
        ...(typeof msg === 'string' && msg !== '' ? { msg } : {}),
      });
      if (state === 'error') return;
      if (state === 'complete') {
        setOtaProgress(deviceId, { ota: 'complete' });
        return;
      }
      // Idle again without having said it completed: it may have restarted between two reads.
      if (seenActive && active === false) {
        undecided = true;
        if (await judgeVersion()) return;
      } else if (saysActive) {
        undecided = false;
      }
    }
    await sleep(limits.pollIntervalMs);
  }
  if (saysActive) setOtaProgress(deviceId, { ota: STILL_UPDATING });
  else if (undecided) setOtaProgress(deviceId, LOST_CONTACT);
}

/**
 * "Flash URL": the device downloads the image at `url` itself. Only https
 * addresses are sent. Answers why it did not start, in words, or null.
 */
export async function flashFirmwareUrl(deviceId: string, url: string, limits: FirmwareLimits = FIRMWARE_LIMITS): Promise<string | null> {
  const say = statusAt();
  if (routeNow(deviceId) !== 'ble') {
    say(CLOCK_NEEDS_BLUETOOTH);
    return null;
  }
  if (!isHttpsUrl(url)) {
    say(HTTPS_ONLY);
    return null;
  }
  setOtaProgress(deviceId, null);
  say(`Starting OTA on ${deviceId}…`);
  try {
    storeSnapshot(await channelOf(deviceId).send(`OTA_BEGIN:${url}`, { endMs: 60000 }));
    scheduleRefreshes(limits);
    return null;
  } catch (error) {
    const words = flashRefusalText(errorText(error));
    console.error('[ota] OTA_BEGIN failed:', error);
    await refreshSnapshot();
    say(`OTA failed to start: ${words}`);
    return words;
  }
}

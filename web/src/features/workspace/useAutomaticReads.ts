import { useEffect, useState } from 'react';
import type { View } from '../../app/frame';
import { AutoFetchGuard } from '../../app/autoFetchGuard';
import { refreshSnapshot } from '../../app/refreshSnapshot';
import { errorText } from '../../bridge/errors';
import { replyObject } from '../../model/wifi';
import { FailureBackoff } from '../../routes/backoff';
import { type ReplyWaitLimits } from '../../routes/replyWait';
import { sendAndAwaitReply } from '../../routes/channel';
import { useOpenDeviceControl } from '../../routes/routeHooks';
import { useAppStore } from '../../stores/appStore';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { wifiActionRunning } from '../../stores/wifiMarks';
import type { BootstrapProgress } from './loading/types';
import { WORKSPACE_LIMITS } from './limits';

const READ_LIMITS: ReplyWaitLimits = { sendMs: 15000, replyMs: 15000 };

/**
 * One read over Bluetooth, in the device's turn: it holds the turn until its
 * reply came (which the page-wide ingest files), so that no other exchange's
 * send wipes that reply first. A failure is logged; resolves false on failure.
 */
async function read(deviceId: string, command: string): Promise<boolean> {
  try {
    await sendAndAwaitReply(deviceId, command, READ_LIMITS, { leaveToIngest: true });
    return true;
  } catch (error) {
    console.warn(`[auto-fetch] ${command} for ${deviceId} failed:`, errorText(error));
    await refreshSnapshot();
    return false;
  }
}

export interface AutomaticReadInputs {
  view: View;
  /** The workspace tab shown now. */
  shownTab: string;
  bootstrapProgress: BootstrapProgress | null;
  /** A Bluetooth load step is in flight. */
  bootstrapInFlight?: boolean;
  wifiStatusMs?: number;
  /** The GET_WIFI send and the wait for its reply. */
  wifiReadLimits?: ReplyWaitLimits;
}

/** Automatic GET_WIFI reads of a device pause after a reply that is no configuration. */
export const wifiConfigBackoff = new FailureBackoff();

/** The reads the workspace sends by itself for the open device. */
export function useAutomaticReads({
  view,
  shownTab,
  bootstrapProgress,
  bootstrapInFlight = false,
  wifiStatusMs = WORKSPACE_LIMITS.wifiStatusMs,
  wifiReadLimits = READ_LIMITS,
}: AutomaticReadInputs): void {
  const { timelineDeviceId: deviceId, canControlTimelineDevice, bleReady, isBleRoute, timelineDeviceActiveCommand } = useOpenDeviceControl();
  const systemMap = useDeviceDataStore((s) => s.systemByDevice);
  const controllerPayloads = useDeviceDataStore((s) => s.controllerPayloadByDevice);
  const controllers = useDeviceDataStore((s) => s.controllerByDevice);
  const buildInfoMap = useDeviceDataStore((s) => s.buildInfoByDevice);
  const wifiStatus = useDeviceDataStore((s) => (deviceId ? s.wifiStatusByDevice[deviceId] : undefined));
  const wifiConfig = useDeviceDataStore((s) => (deviceId ? s.wifiByDevice[deviceId] : undefined));
  const sessions = useAppStore((s) => s.scanSnapshot.discoveredDevices);
  const idle = deviceId !== null && canControlTimelineDevice && !timelineDeviceActiveCommand;

  // Build, system and controller information: the first one missing, once per connection.
  // They wait for a Bluetooth load step: the cache check may be about to supply them.
  useEffect(() => {
    if (!idle || !deviceId || bootstrapInFlight) return;
    const wanted: string[] = [];
    if (!buildInfoMap[deviceId] && bleReady) wanted.push('GET_BUILD_INFO');
    if (isBleRoute && !systemMap[deviceId]) wanted.push('GET_SYSTEM');
    // In the workspace the Bluetooth load reads controller.json until it has the
    // controller; once it has, a description forgotten since (About's Refresh)
    // is read here, or the Show Editor would lose its DMX section for good.
    if (isBleRoute && !controllerPayloads[deviceId] && (view !== 'timeline' || controllers[deviceId])) wanted.push('GET_CONTROLLER');
    const command = wanted.find((name) => !AutoFetchGuard.has(deviceId, name));
    if (!command || !AutoFetchGuard.claim(deviceId, command)) return;
    console.info(`[auto-fetch] firing ${command} for ${deviceId}`);
    void read(deviceId, command);
  }, [idle, deviceId, bootstrapInFlight, bleReady, isBleRoute, view, buildInfoMap, systemMap, controllerPayloads, controllers, sessions]);

  // The About tab's WiFi status, once.
  const aboutShown = view === 'timeline' && shownTab === 'about';
  useEffect(() => {
    if (!aboutShown || !idle || !bleReady || !deviceId || wifiStatus) return;
    if (!AutoFetchGuard.claim(deviceId, 'GET_WIFI_STATUS')) return;
    void read(deviceId, 'GET_WIFI_STATUS');
  }, [aboutShown, idle, bleReady, deviceId, wifiStatus]);

  // The WiFi Settings tab's configuration, until the device has one. A reply
  // that is no configuration is asked again only after a pause (5 s, doubling
  // to 60 s); opening the tab again retries at once.
  const wifiShown = view === 'timeline' && shownTab === 'wifi-settings';
  const [wifiRetry, setWifiRetry] = useState(0);
  useEffect(() => {
    if (wifiShown && deviceId) wifiConfigBackoff.clear(deviceId);
  }, [wifiShown, deviceId]);
  useEffect(() => {
    if (!wifiShown || !idle || !bleReady || !deviceId || wifiConfig !== undefined) return undefined;
    const wait = wifiConfigBackoff.waitFor(deviceId);
    if (wait > 0) {
      const timer = setTimeout(() => setWifiRetry((n) => n + 1), wait);
      return () => clearTimeout(timer);
    }
    let active = true;
    sendAndAwaitReply(deviceId, 'GET_WIFI', wifiReadLimits).then(
      (reply) => {
        const config = replyObject(reply.payload);
        if (config) {
          wifiConfigBackoff.clear(deviceId);
          useDeviceDataStore.getState().setWifiByDevice((old) => ({ ...old, [deviceId]: config }));
          return;
        }
        wifiConfigBackoff.failed(deviceId);
        if (active) setWifiRetry((n) => n + 1);
      },
      async (error: unknown) => {
        console.warn(`[auto-fetch] GET_WIFI for ${deviceId} failed:`, errorText(error));
        await refreshSnapshot();
        console.warn(`GET_WIFI failed for ${deviceId}; treating as unconfigured`);
        useDeviceDataStore.getState().setWifiByDevice((old) => (deviceId in old ? old : { ...old, [deviceId]: {} }));
      },
    );
    return () => {
      active = false;
    };
  }, [wifiShown, idle, bleReady, deviceId, wifiConfig, wifiReadLimits, wifiRetry]);

  // The WiFi Settings tab's status, at once and periodically, once the Bluetooth load is done.
  const statusPolling = wifiShown && deviceId !== null && canControlTimelineDevice && bleReady && bootstrapProgress === null;
  // A tick holds off while a WiFi action or any command is in flight on the device:
  // its status reply would stand in for theirs.
  useEffect(() => {
    if (!statusPolling || !deviceId) return;
    let reading = false;
    const tick = () => {
      const session = useAppStore.getState().scanSnapshot.discoveredDevices.find((s) => s.deviceId === deviceId);
      // One status read at a time: an unanswered one still holds the device's turn.
      if (reading || wifiActionRunning(deviceId) || session?.pendingCommand) return;
      reading = true;
      void read(deviceId, 'GET_WIFI_STATUS').finally(() => {
        reading = false;
      });
    };
    tick();
    const timer = setInterval(tick, wifiStatusMs);
    return () => clearInterval(timer);
  }, [statusPolling, deviceId, wifiStatusMs]);
}

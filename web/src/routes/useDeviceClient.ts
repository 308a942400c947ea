import { useMemo } from 'react';
import { sendBleCommand } from '../bridge/ble';
import { useRouteStore } from '../stores/routeStore';
import { useShowEditor } from '../stores/ShowEditorProvider';
import { effectiveRoute, isLanRoute } from './connectionRoutes';
import * as ops from './deviceClient';
import type { RouteContext } from './deviceClient';
import { resolveLanEndpoint } from './lanResolve';
import { serialOf } from './probe';

export const NO_DEVICE_OPEN = 'No device is open.';

/** A fresh context for one operation: the route as it is now and, on WiFi, the resolved endpoint. */
export async function routeContextFor(deviceId: string | null): Promise<RouteContext> {
  if (!deviceId) throw new Error(NO_DEVICE_OPEN);
  const route = effectiveRoute(useRouteStore.getState().routeByDevice, deviceId);
  const ctx: RouteContext = { route, bleDeviceId: deviceId, bleSend: (text) => sendBleCommand(deviceId, text) };
  if (isLanRoute(route)) ctx.lan = await resolveLanEndpoint(deviceId, serialOf(deviceId), route);
  return ctx;
}

type Operation = (ctx: RouteContext, ...args: never[]) => Promise<unknown>;
type Bound<F> = F extends (ctx: RouteContext, ...args: infer A) => infer R ? (...args: A) => R : never;

function bind<F extends Operation>(deviceId: string | null, operation: F): Bound<F> {
  return (async (...args: never[]) => operation(await routeContextFor(deviceId), ...args)) as Bound<F>;
}

interface LiveLane {
  /** Settles once the latest call of the lane has been handed to its route (not answered). */
  handed: Promise<void>;
  /** The context of the latest "on", which its "off" reuses. */
  onContext: Promise<RouteContext> | null;
}

const liveLanes = new Map<string, LiveLane>();

/**
 * Live output of one device, kept in order per output: a call goes out only
 * after the one before it was handed to its route, and an "off" goes over the
 * route its "on" used, so a slow resolution can never put the off first and
 * leave the output on.
 */
export function orderedLiveOutput(deviceId: string | null) {
  return (output: string, on: boolean): Promise<void> => {
    const key = `${deviceId ?? ''}\u0000${output}`;
    const previous = liveLanes.get(key);
    const context =
      !on && previous?.onContext ? previous.onContext.catch(() => routeContextFor(deviceId)) : routeContextFor(deviceId);
    let markHanded!: () => void;
    const lane: LiveLane = { handed: new Promise<void>((resolve) => (markHanded = resolve)), onContext: on ? context : null };
    liveLanes.set(key, lane);
    const run = async () => {
      try {
        const ctx = await context;
        await previous?.handed;
        const sent = ops.liveOutput(ctx, output, on);
        markHanded();
        await sent;
      } finally {
        markHanded();
        if (!on && liveLanes.get(key) === lane) liveLanes.delete(key);
      }
    };
    return run();
  };
}

/** The device operations of the open device, over whichever route it uses at the moment of each call. */
export function useDeviceClient() {
  const { timelineDeviceId: deviceId } = useShowEditor();
  const route = useRouteStore((s) => (deviceId ? effectiveRoute(s.routeByDevice, deviceId) : 'ble'));
  const operations = useMemo(
    () => ({
      setOutput: bind(deviceId, ops.setOutput),
      readFile: bind(deviceId, ops.readFile),
      listFiles: bind(deviceId, ops.listFiles),
      getStorage: bind(deviceId, ops.getStorage),
      lanIp: bind(deviceId, ops.lanIp),
      downloadFile: bind(deviceId, ops.downloadFile),
      downloadStatus: bind(deviceId, ops.downloadStatus),
      writeFile: bind(deviceId, ops.writeFile),
      setLed: bind(deviceId, ops.setLed),
      audioControl: bind(deviceId, ops.audioControl),
      runShow: bind(deviceId, ops.runShow),
      stopShow: bind(deviceId, ops.stopShow),
      runTrigger: bind(deviceId, ops.runTrigger),
      requestTelemetry: bind(deviceId, ops.requestTelemetry),
      getBuildInfo: bind(deviceId, ops.getBuildInfo),
      getOutputAmperage: bind(deviceId, ops.getOutputAmperage),
      reboot: bind(deviceId, ops.reboot),
      deleteFile: bind(deviceId, ops.deleteFile),
      deleteMedia: bind(deviceId, ops.deleteMedia),
      otaBeginUrl: bind(deviceId, ops.otaBeginUrl),
      otaStatus: bind(deviceId, ops.otaStatus),
      stopAll: bind(deviceId, ops.stopAll),
      identify: bind(deviceId, ops.identify),
      clearFault: bind(deviceId, ops.clearFault),
      playAudio: bind(deviceId, ops.playAudio),
      motorControl: bind(deviceId, ops.motorControl),
      motorGetStatus: bind(deviceId, ops.motorGetStatus),
      motorAmpLimit: bind(deviceId, ops.motorAmpLimit),
      motorPotMode: bind(deviceId, ops.motorPotMode),
      liveOutput: orderedLiveOutput(deviceId),
    }),
    [deviceId],
  );
  return { deviceId, route, isLan: isLanRoute(route), ...operations };
}

export type DeviceClient = ReturnType<typeof useDeviceClient>;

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
      liveOutput: bind(deviceId, ops.liveOutput),
    }),
    [deviceId],
  );
  return { deviceId, route, isLan: isLanRoute(route), ...operations };
}

export type DeviceClient = ReturnType<typeof useDeviceClient>;

import { useEffect, useRef } from 'react';
import type { BleDeviceSession } from '../bridge/types';
import { useAppStore } from '../stores/appStore';
import { useRouteStore } from '../stores/routeStore';
import { useShowEditor } from '../stores/ShowEditorProvider';
import { effectiveRoute, isBleReady } from './connectionRoutes';
import { probeBackoff, probeInFlight, validateRoute } from './probe';
import { PROBE_INTERVAL_MS } from './types';

export function useRouteValidation(): { validateRoute: typeof validateRoute } {
  return { validateRoute };
}

const wifiDevices = (routeByDevice: Readonly<Record<string, string>>) =>
  Object.entries(routeByDevice)
    .filter(([, route]) => route === 'wifi')
    .map(([deviceId]) => deviceId);

function logFailure(error: unknown): void {
  console.warn('[lan-probe] validation failed:', error);
}

/** The background validation of WiFi routes; mounted once by the application frame. */
export function useRouteScheduler(): void {
  const routeByDevice = useRouteStore((s) => s.routeByDevice);

  useEffect(() => {
    const timer = setInterval(() => {
      const { routeByDevice: routes, statusByDevice } = useRouteStore.getState();
      for (const deviceId of wifiDevices(routes)) {
        // A probe still unanswered is not joined by another on the same lane.
        if (probeInFlight(deviceId) || !probeBackoff.isDue(deviceId)) continue;
        // One that was answering is judged by one quick try; one that was not gets both attempts.
        const quickFail = statusByDevice[deviceId]?.health === 'connected';
        validateRoute(deviceId, { quickFail }).catch(logFailure);
      }
    }, PROBE_INTERVAL_MS);
    return () => clearInterval(timer);
  }, []);

  // A device that joins WiFi is validated at once, whatever its back-off; so is
  // one that came back to WiFi, whose earlier probe no longer counts, unless
  // whatever moved it there has just found it answering.
  const previousRoutes = useRef(routeByDevice);
  useEffect(() => {
    const { statusByDevice } = useRouteStore.getState();
    const before = previousRoutes.current;
    previousRoutes.current = routeByDevice;
    for (const deviceId of wifiDevices(routeByDevice)) {
      const status = statusByDevice[deviceId];
      const rejoined = before !== routeByDevice && before[deviceId] !== 'wifi' && status?.health !== 'connected';
      if (!status || rejoined) validateRoute(deviceId).catch(logFailure);
    }
  }, [routeByDevice]);
}

export interface OpenDeviceControl {
  timelineDeviceId: string | null;
  timelineTargetDevice: BleDeviceSession | null;
  route: 'ble' | 'wifi' | null;
  isBleRoute: boolean;
  bleReady: boolean;
  canControlTimelineDevice: boolean;
  timelineDeviceActiveCommand: string | null;
}

/** Whether the device open in the workspace can be controlled now, and over what. */
export function useOpenDeviceControl(): OpenDeviceControl {
  const { timelineDeviceId } = useShowEditor();
  const session = useAppStore((s) =>
    timelineDeviceId ? s.scanSnapshot.discoveredDevices.find((d) => d.deviceId === timelineDeviceId) : undefined,
  );
  const route = useRouteStore((s) => (timelineDeviceId ? effectiveRoute(s.routeByDevice, timelineDeviceId) : null));
  const health = useRouteStore((s) => (timelineDeviceId ? s.statusByDevice[timelineDeviceId]?.health : undefined));
  const bleReady = isBleReady(session);
  const isBleRoute = route === 'ble';
  return {
    timelineDeviceId,
    timelineTargetDevice: session ?? null,
    route,
    isBleRoute,
    bleReady,
    canControlTimelineDevice: route === null ? false : isBleRoute ? bleReady : health === 'connected',
    timelineDeviceActiveCommand: session?.pendingCommand || session?.bufferedResponseKind || null,
  };
}

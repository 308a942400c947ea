import { useCallback, useEffect, useRef, useState } from 'react';
import type { View } from '../../../app/frame';
import { effectiveRoute, isLanRoute } from '../../../routes/connectionRoutes';
import { routeContextFor } from '../../../routes/useDeviceClient';
import { useRouteStore } from '../../../stores/routeStore';
import { onLanReloadRequest } from '../../../stores/lanReload';
import { currentLoadTest } from '../../../stores/loadGenerations';
import { useShowEditor } from '../../../stores/ShowEditorProvider';
import { showFileName } from '../../../model';
import { runLanLoad } from './lanBootstrap';
import type { BleBookkeeping } from './types';

// Devices already loaded over the LAN in this opening; page-wide.
const lanLoaded = new Set<string>();

export function resetLanLoaded(): void {
  lanLoaded.clear();
}

export interface LanBootstrapInputs {
  view: View;
  deviceId: string | null;
  /** Shared with the Bluetooth load: which devices had their first trigger selected. */
  marks: Pick<BleBookkeeping, 'firstSelectionRef'>;
}

/** LanBootstrap: loads the open WiFi device's files once per opening, or again after forgetLanBootstrap. */
export function useLanBootstrap({ view, deviceId, marks }: LanBootstrapInputs) {
  const { setSelectedShowFilename, setActiveInputTab, selectedShowFilename } = useShowEditor();
  const selected = useRef(selectedShowFilename);
  selected.current = selectedShowFilename;
  const route = useRouteStore((s) => (deviceId ? effectiveRoute(s.routeByDevice, deviceId) : null));
  const health = useRouteStore((s) => (deviceId ? s.statusByDevice[deviceId]?.health : undefined));
  const [generation, setGeneration] = useState(0);
  const [lanLoading, setLanLoading] = useState(false);
  // Bumped when a load ends: a load with nothing to read sets lanLoading and
  // clears it in one batch, and the render that knows the device loaded must come all the same.
  const [, setEnded] = useState(0);
  const inFlight = useRef(false);
  // Which device is open, and which opening: a load of an earlier opening stores nothing more.
  const opening = useRef({ deviceId, serial: 0 });
  if (opening.current.deviceId !== deviceId) opening.current = { deviceId, serial: opening.current.serial + 1 };

  useEffect(() => {
    for (const id of Array.from(lanLoaded)) if (id !== deviceId) lanLoaded.delete(id);
  }, [deviceId]);

  const forgetLanBootstrap = useCallback((id: string) => {
    lanLoaded.delete(id);
    setGeneration((n) => n + 1);
  }, []);
  useEffect(() => onLanReloadRequest(forgetLanBootstrap), [forgetLanBootstrap]);

  useEffect(() => {
    if (view !== 'timeline' || !deviceId || route === null) return;
    if (!isLanRoute(route)) {
      console.info('[lan-bootstrap] gate: skip — not a LAN route');
      return;
    }
    if (health !== 'connected') {
      console.info('[lan-bootstrap] gate: wait — route not green yet');
      return;
    }
    if (lanLoaded.has(deviceId) || inFlight.current) return;
    inFlight.current = true;
    setLanLoading(true);
    const serial = opening.current.serial;
    // A refresh, a route switch or a reset during the load starts a new
    // generation: this load then stores nothing more, and the next one starts
    // once it has stopped.
    const sameGeneration = currentLoadTest(deviceId);
    const current = () =>
      opening.current.serial === serial &&
      sameGeneration() &&
      isLanRoute(effectiveRoute(useRouteStore.getState().routeByDevice, deviceId));
    runLanLoad({
      deviceId,
      context: () => routeContextFor(deviceId),
      current,
      selectShowFile: setSelectedShowFilename,
      setActiveInputTab,
      // The first trigger once per device, as over Bluetooth; after that the
      // user's file stays while the device still has it.
      keepsSelection: (files) => {
        const first = marks.firstSelectionRef.current;
        const keep = first.has(deviceId) && files.includes(showFileName(selected.current));
        first.add(deviceId);
        return keep;
      },
    })
      // Only a load that ran to its end marks the device loaded: one cut by a
      // route switch or a refresh runs again once the route is back.
      .then(
        (ended) => {
          if (ended && opening.current.serial === serial) lanLoaded.add(deviceId);
        },
        (error: unknown) => {
          if (opening.current.serial === serial) lanLoaded.add(deviceId);
          console.error(`[lan-bootstrap] load of ${deviceId} failed:`, error);
        },
      )
      .finally(() => {
        inFlight.current = false;
        setLanLoading(false);
        setEnded((n) => n + 1);
      });
  }, [view, deviceId, route, health, generation, lanLoading, setSelectedShowFilename, setActiveInputTab, marks]);

  // The load starts in the effect after this render; the workspace counts it as loading already.
  const starting =
    view === 'timeline' && deviceId !== null && route !== null && isLanRoute(route) && health === 'connected' && !lanLoaded.has(deviceId);
  return { lanLoading: lanLoading || starting, forgetLanBootstrap };
}

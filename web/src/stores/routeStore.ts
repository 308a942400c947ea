import type { ConnectionRouteId, RouteStatus } from '../routes/types';
import { DEMO_DEVICE_ID, SELECTABLE_ROUTES } from './constants';
import { createFieldStore } from './fieldStore';
import { isPlainObject, readJson, STORAGE_CONNECTION_ROUTES, writeJson } from './storage';

export interface RouteFields {
  routeByDevice: Record<string, ConnectionRouteId>;
  pinnedByDevice: Record<string, ConnectionRouteId>;
  statusByDevice: Record<string, RouteStatus>;
}

/** The routes the user pinned; anything but a selectable route is dropped. */
export function loadPinnedRoutes(): Record<string, ConnectionRouteId> {
  const stored = readJson(STORAGE_CONNECTION_ROUTES);
  const pinned: Record<string, ConnectionRouteId> = {};
  if (!isPlainObject(stored)) return pinned;
  for (const [deviceId, route] of Object.entries(stored)) {
    if (typeof route === 'string' && (SELECTABLE_ROUTES as readonly string[]).includes(route)) {
      pinned[deviceId] = route as ConnectionRouteId;
    }
  }
  return pinned;
}

export interface RouteOperations {
  /** Sets the device's route; with pinned, also remembers it as the user's choice. */
  setRoute(deviceId: string, route: ConnectionRouteId, options?: { pinned?: boolean }): void;
  setStatus(deviceId: string, status: RouteStatus): void;
}

export function initialRouteFields(): RouteFields {
  const pinned = loadPinnedRoutes();
  return {
    routeByDevice: { ...pinned, [DEMO_DEVICE_ID]: 'wifi' },
    pinnedByDevice: pinned,
    statusByDevice: {},
  };
}

export function createRouteStore() {
  return createFieldStore<RouteFields, RouteOperations>(initialRouteFields(), (set, get) => ({
    setRoute(deviceId, route, options = {}) {
      set((state) => {
        // A failure found on the route the device leaves says nothing of the one it takes.
        const status = state.statusByDevice[deviceId];
        const moved = state.routeByDevice[deviceId] !== route && (status?.health === 'error' || status?.lastFailure !== undefined);
        const { [deviceId]: _left, ...others } = state.statusByDevice;
        return {
          routeByDevice: { ...state.routeByDevice, [deviceId]: route },
          ...(options.pinned ? { pinnedByDevice: { ...state.pinnedByDevice, [deviceId]: route } } : {}),
          ...(moved ? { statusByDevice: others } : {}),
        };
      });
      writeJson(STORAGE_CONNECTION_ROUTES, get().pinnedByDevice);
    },
    setStatus(deviceId, status) {
      const before = get().statusByDevice[deviceId];
      // A route that failed is checked again (the periodic probe, a sweep, the route chosen
      // again): the failure stands while the check runs, so the screens keep its words and
      // the way back instead of dropping them for the check's length.
      const failure = before?.health === 'error' ? before : before?.health === 'validating' ? before.lastFailure : undefined;
      // A route that answered, checked again, keeps its last reading until the check finds
      // otherwise: the signal bars do not blink out (and the row's layout jump) each time.
      const reading = before?.health === 'connected' || before?.health === 'validating' ? before.signal : null;
      let stored = status;
      if (status.health === 'validating') {
        if (failure) stored = { ...stored, lastFailure: failure };
        if (stored.signal === null && reading !== null) stored = { ...stored, signal: reading };
      }
      // The periodic probe of a route that keeps answering the same wakes nothing.
      if (before && before.health === stored.health && before.detail === stored.detail && before.signal === stored.signal) return;
      set((state) => ({ statusByDevice: { ...state.statusByDevice, [deviceId]: stored } }));
    },
  }));
}

export const useRouteStore = createRouteStore();

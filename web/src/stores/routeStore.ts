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
      set((state) => ({
        routeByDevice: { ...state.routeByDevice, [deviceId]: route },
        ...(options.pinned ? { pinnedByDevice: { ...state.pinnedByDevice, [deviceId]: route } } : {}),
      }));
      writeJson(STORAGE_CONNECTION_ROUTES, get().pinnedByDevice);
    },
    setStatus(deviceId, status) {
      // The periodic probe of a route that keeps answering the same wakes nothing.
      const before = get().statusByDevice[deviceId];
      if (before && before.health === status.health && before.detail === status.detail && before.signal === status.signal) return;
      set((state) => ({ statusByDevice: { ...state.statusByDevice, [deviceId]: status } }));
    },
  }));
}

export const useRouteStore = createRouteStore();

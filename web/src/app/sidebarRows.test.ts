// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { BleDeviceSession } from '../bridge/types';
import type { ConnectionRouteId, RouteStatus } from '../routes/types';
import { session, snapshot } from '../testing/fixtures';
import { sidebarRows } from './sidebarRows';
import { createRouteStore } from '../stores/routeStore';
import { DISCOVERING } from '../routes/probe';

const FAILED: RouteStatus = { health: 'error', detail: 'Not found on network', signal: null };
const CONNECTED: RouteStatus = { health: 'connected', detail: 'LAN 10.0.0.5', signal: -60 };

describe('a sidebar row', () => {
  it.each<[string, ConnectionRouteId, RouteStatus | undefined, Partial<BleDeviceSession> | null, boolean]>([
    // A wrong WiFi password, say: the WiFi route fails while the Bluetooth link is up.
    ['WiFi fails, linked over Bluetooth', 'wifi', FAILED, { connectionState: 'connected' }, true],
    ['WiFi fails, seen advertising', 'wifi', FAILED, { lastSeenRssi: -71 }, true],
    ['WiFi fails, listed but not in range', 'wifi', FAILED, {}, false],
    ['WiFi fails, no session', 'wifi', FAILED, null, false],
    ['WiFi works', 'wifi', CONNECTED, { connectionState: 'connected' }, false],
    ['on Bluetooth', 'ble', undefined, { connectionState: 'connected' }, false],
  ])('%s: WiFi unreachable but online: %s', (_what, route, status, reach, expected) => {
    const sessions = reach === null ? [] : [session('A', reach)];
    const [row] = sidebarRows([{ deviceId: 'A', name: 'Porch' }], snapshot(sessions), { A: route }, status ? { A: status } : {});
    expect(row!.wifiUnreachable).toBe(expected);
  });
});

describe('a sidebar row while a WiFi route that failed is checked again', () => {
  it.each<[string, RouteStatus[], Partial<BleDeviceSession> | null, boolean]>([
    ['linked over Bluetooth', [FAILED, DISCOVERING], { connectionState: 'connected' }, true],
    ['seen advertising', [FAILED, DISCOVERING], { lastSeenRssi: -71 }, true],
    ['Bluetooth lost meanwhile', [FAILED, DISCOVERING], {}, false],
    ['the check succeeded', [FAILED, DISCOVERING, CONNECTED], { connectionState: 'connected' }, false],
    ['first check, nothing failed before', [DISCOVERING], { connectionState: 'connected' }, false],
  ])('%s: still "WiFi unreachable": %s', (_what, statuses, reach, expected) => {
    const routes = createRouteStore();
    routes.getState().setRoute('A', 'wifi', { pinned: true });
    for (const status of statuses) routes.getState().setStatus('A', status);
    const sessions = reach === null ? [] : [session('A', reach)];
    const [row] = sidebarRows([{ deviceId: 'A', name: 'Porch' }], snapshot(sessions), routes.getState().routeByDevice, routes.getState().statusByDevice);
    expect(row!.wifiUnreachable).toBe(expected);
  });
});

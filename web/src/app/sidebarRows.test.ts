// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { BleDeviceSession } from '../bridge/types';
import type { ConnectionRouteId, RouteStatus } from '../routes/types';
import { session, snapshot } from '../testing/fixtures';
import { sidebarRows } from './sidebarRows';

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

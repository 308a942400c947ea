// Shared set-up of the route and device-client tests: clean stores, a fake
// bridge, silenced diagnostics that tests can still read.

import { vi } from 'vitest';
import type { LanDevice, RegisteredDevice } from '../bridge/types';
import { publishCloudSession } from '../cloud/currentSession';
import { initialDeviceDataFields, useDeviceDataStore } from '../stores/deviceDataStore';
import { useLanStore } from '../stores/lanStore';
import { initialRouteFields, useRouteStore } from '../stores/routeStore';
import { installFakeBridge, type FakeBridge } from './fakeBridge';
import { probeBackoff } from '../routes/probe';
import { resetSweepState } from '../routes/sweep';

export interface RouteKit {
  bridge: FakeBridge;
  uninstall(): void;
  /** Every diagnostic line written so far, of any level. */
  lines(): string[];
}

export function setUpRouteKit(): RouteKit {
  localStorage.clear();
  useRouteStore.setState(initialRouteFields());
  useLanStore.setState({ keyByDevice: {}, endpointByDevice: {} });
  useDeviceDataStore.setState(initialDeviceDataFields());
  probeBackoff.reset();
  resetSweepState();
  publishCloudSession(null);
  const { bridge, uninstall } = installFakeBridge();
  const spies = (['info', 'warn', 'error'] as const).map((level) =>
    vi.spyOn(console, level).mockImplementation(() => undefined),
  );
  return {
    bridge,
    uninstall,
    lines: () => spies.flatMap((spy) => spy.mock.calls.map((call) => call.map(String).join(' '))),
  };
}

export function lanDevice(serial: string | null, ip: string, overrides: Partial<LanDevice> = {}): LanDevice {
  return {
    name: `zelvo-${serial ?? ip}`,
    serial,
    ip,
    addresses: [ip],
    tcpPort: 5886,
    udpPort: 5885,
    hostname: `${ip}.local`,
    ...overrides,
  };
}

export function registered(deviceId: string, serial: string | null): RegisteredDevice {
  return {
    device_id: deviceId,
    label: null,
    model: 'brava',
    serial_number: serial,
    firmware: null,
    controller_name: null,
    registered_at: null,
    updated_at: null,
  };
}

export const KEY_A = 'A'.repeat(43) + '=';
export const KEY_B = 'B'.repeat(43) + '=';

export function signIn(accessToken = 'token-1'): void {
  publishCloudSession({ accessToken, refreshToken: null, idToken: null, expiresAt: null, updatedAt: 0 });
}

export function setSerial(deviceId: string, serial: string): void {
  useDeviceDataStore.getState().setSystemByDevice((old) => ({ ...old, [deviceId]: { serial } }));
}

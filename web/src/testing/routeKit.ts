// Shared set-up of the route and device-client tests: clean stores, a fake
// bridge, silenced diagnostics that tests can still read.

import { vi } from 'vitest';
import type { LanDevice, RegisteredDevice } from '../bridge/types';
import { publishCloudSession } from '../cloud/currentSession';
import { initialDeviceDataFields, useDeviceDataStore } from '../stores/deviceDataStore';
import { DEMO_MANAGED_ENTRY, useAppStore } from '../stores/appStore';
import { INITIAL_SNAPSHOT } from '../stores/constants';
import { useDeviceSerialStore } from '../stores/deviceSerialStore';
import { useLanStore } from '../stores/lanStore';
import { initialRouteFields, useRouteStore } from '../stores/routeStore';
import { installFakeBridge, type FakeBridge } from './fakeBridge';
import { FakeController } from './fakeController';
import { probeBackoff } from '../routes/probe';
import { resetSweepState } from '../routes/sweep';
import { resetReportsAtProof } from '../routes/lanResolve';
import { markStoredKeysUpgraded } from '../routes/keyUpgrade';
import '../routes/channelWiring';

export interface RouteKit {
  bridge: FakeBridge;
  uninstall(): void;
  /** Every diagnostic line written so far, of any level. */
  lines(): string[];
}

export function setUpRouteKit(): RouteKit {
  localStorage.clear();
  // A start of this release with nothing stored by an earlier one.
  markStoredKeysUpgraded();
  useRouteStore.setState(initialRouteFields());
  useLanStore.setState({ keyByDevice: {}, pendingKeyByDevice: {}, vouchByDevice: {}, endpointByDevice: {} });
  useDeviceDataStore.setState(initialDeviceDataFields());
  useDeviceSerialStore.setState({ serialByDevice: {}, toldByDevice: {} });
  useAppStore.setState({ scanSnapshot: INITIAL_SNAPSHOT, cachedManagedDevices: [DEMO_MANAGED_ENTRY] });
  probeBackoff.reset();
  resetSweepState();
  resetReportsAtProof();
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

/**
 * A key held for the device and vouched for its serial, which the device told
 * itself: the state a device is in once it was set up over Bluetooth.
 */
export function holdKey(deviceId: string, key: string, serial = 'ZV-1'): void {
  useDeviceSerialStore.getState().keepSerial(deviceId, serial, true);
  void useLanStore.getState().setKey(deviceId, key, serial);
}

/** ble_provision_lan_key as the native side answers it: the key it delivered, which is the one it was given. */
export function deliverKeys(bridge: FakeBridge): () => string[] {
  bridge.on('ble_provision_lan_key', (args) => String(args.keyB64));
  return () => bridge.callsOf('ble_provision_lan_key').map((args) => String(args.keyB64));
}

/** The device linked over Bluetooth, not opened yet: its files were never read on this start. */
export function linkOverBluetooth(bridge: FakeBridge, deviceId: string, serial: string | null): FakeController {
  const files = { 'system.json': JSON.stringify(serial === null ? {} : { serial }) };
  const controller = new FakeController(deviceId, { files }).install(bridge);
  useAppStore.getState().setScanSnapshot(controller.snapshot());
  return controller;
}

/** Puts devices into the managed list (before the demo controller, as the list keeps it). */
export function manage(...deviceIds: string[]): void {
  useAppStore.setState({ cachedManagedDevices: [...deviceIds.map((deviceId) => ({ deviceId })), DEMO_MANAGED_ENTRY] });
}

/** A controller on the fake network: it opens only frames sealed with its own key. */
export interface NetController {
  ip: string;
  key: string;
  /** What its system.json says. */
  serial: string | null;
  /** It closes the connection on a frame it cannot open, rather than letting the sender time out. */
  hangsUp?: boolean;
}

export interface Delivery {
  ip: string;
  command: string;
  keyB64: string;
  args: unknown;
  /** Whether the controller could open it (sealed with its key). */
  opened: boolean;
}

/**
 * lan_send_command on a network of controllers: an address where none listens
 * times out on connect; a controller drops a frame it cannot open (the sender
 * times out) and answers every other with ok, system.json with its serial.
 * Everything that reached a controller is in `delivered`.
 */
export function fakeLan(bridge: FakeBridge, controllers: NetController[]) {
  const delivered: Delivery[] = [];
  bridge.on('lan_send_command', (args) => {
    const ip = String(args.ip);
    const keyB64 = String(args.keyB64);
    const command = String(args.command);
    const controller = controllers.find((c) => c.ip === ip);
    if (!controller) return Promise.reject(`TCP ${ip}:5886 connect timed out after 3000 ms`);
    const opened = controller.key === keyB64;
    delivered.push({ ip, command, keyB64, args: args.args, opened });
    if (!opened) return Promise.reject(controller.hangsUp ? `TCP ${ip}:5886 error: End of file (sending 123 B)` : `TCP ${ip}:5886 timed out after 10000 ms`);
    const file = (args.args as { file?: unknown } | undefined)?.file;
    if (command === 'read_file' && file === 'system.json') {
      return { id: 'r', status: 'ok', detail: null, data: JSON.stringify(controller.serial ? { serial: controller.serial } : {}) };
    }
    if (command === 'get_diagnostics') return { id: 'r', status: 'ok', detail: null, data: { wifi_rssi: -55 } };
    return { id: 'r', status: 'ok', detail: null, data: null };
  });
  return {
    delivered,
    /** What reached the controller at `ip`. */
    at: (ip: string) => delivered.filter((d) => d.ip === ip),
  };
}

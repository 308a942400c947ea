// The two controllers of the identity tests: A is the controller being used
// (serial ZV-A, 10.0.0.5), B another one (ZV-B, 10.0.0.9). The fake network
// delivers a frame to whatever listens at its address; only a controller
// holding the key opens it.

import { afterEach, beforeEach, vi } from 'vitest';
import type { LanDevice } from '../bridge/types';
import { useLanStore } from '../stores/lanStore';
import { KEY_A, KEY_B, setUpRouteKit, type NetController, type RouteKit } from './routeKit';

export const A = 'dev-a';
export const B = 'dev-b';
export const A_IP = '10.0.0.5';
export const B_IP = '10.0.0.9';
export const KEY_FRESH = 'F'.repeat(43) + '=';
export const ctlA: NetController = { ip: A_IP, key: KEY_A, serial: 'ZV-A' };
export const ctlB: NetController = { ip: B_IP, key: KEY_B, serial: 'ZV-B' };

export interface IdentityKit {
  kit(): RouteKit;
  announce(...entries: LanDevice[]): void;
  notOnBluetooth(): void;
  /** The keys as the keyring holds them. */
  storedKeys(): Record<string, string>;
}

/** Clean stores and a fake bridge for each test of the file, on fake timers. */
export function useIdentityKit(): IdentityKit {
  let kit: RouteKit;
  beforeEach(() => {
    vi.useFakeTimers();
    kit = setUpRouteKit();
    kit.bridge.answer('debug_log', null);
  });
  afterEach(() => {
    kit.uninstall();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });
  return {
    kit: () => kit,
    announce: (...entries) => void kit.bridge.answer('lan_discover', entries),
    notOnBluetooth: () => void kit.bridge.fail('ble_provision_lan_key', 'Device is not connected over Bluetooth'),
    storedKeys: () => JSON.parse(kit.bridge.credentials.get('lan-keys') ?? '{}') as Record<string, string>,
  };
}

export const lan = () => useLanStore.getState();

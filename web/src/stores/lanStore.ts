import { CREDENTIAL_LAN_KEYS, readCredential, storeCredential } from '../bridge/native';
import type { LanEndpoint } from '../routes/types';
import { createFieldStore } from './fieldStore';
import { isPlainObject, readJson, STORAGE_LAN_ENDPOINTS, writeJson } from './storage';

// Endpoints are plain facts and live in local storage; LAN keys are secrets and
// live in the desktop's credential store, as one JSON object of every key.

export interface LanFields {
  keyByDevice: Record<string, string>;
  endpointByDevice: Record<string, LanEndpoint>;
}

function portOr(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isInteger(value) && value > 0 && value < 65536 ? value : fallback;
}

export function loadLanEndpoints(): Record<string, LanEndpoint> {
  const stored = readJson(STORAGE_LAN_ENDPOINTS);
  const endpoints: Record<string, LanEndpoint> = {};
  if (!isPlainObject(stored)) return endpoints;
  for (const [deviceId, value] of Object.entries(stored)) {
    if (!isPlainObject(value) || typeof value.ip !== 'string' || value.ip === '') continue;
    endpoints[deviceId] = {
      ip: value.ip,
      tcpPort: portOr(value.tcpPort, 5886),
      udpPort: portOr(value.udpPort, 5885),
      serial: typeof value.serial === 'string' ? value.serial : null,
      discoveredAt: 0,
    };
  }
  return endpoints;
}

function parseKeys(text: string | null): Record<string, string> {
  if (text === null) return {};
  try {
    const parsed: unknown = JSON.parse(text);
    if (!isPlainObject(parsed)) return {};
    const keys: Record<string, string> = {};
    for (const [deviceId, key] of Object.entries(parsed)) if (typeof key === 'string') keys[deviceId] = key;
    return keys;
  } catch {
    return {};
  }
}

function persistKeys(keys: Record<string, string>): void {
  storeCredential(CREDENTIAL_LAN_KEYS, JSON.stringify(keys)).catch((error: unknown) => {
    console.warn('[lan-key] could not store the LAN keys:', error);
  });
}

export function createLanStore() {
  let keysLoaded: Promise<void> | null = null;

  return createFieldStore<LanFields, {
    setKey(deviceId: string, key: string): void;
    clearKey(deviceId: string): void;
    setEndpoint(deviceId: string, endpoint: LanEndpoint): void;
    loadKeys(): Promise<void>;
  }>({ keyByDevice: {}, endpointByDevice: loadLanEndpoints() }, (set, get) => ({
    setKey(deviceId, key) {
      set((state) => ({ keyByDevice: { ...state.keyByDevice, [deviceId]: key } }));
      persistKeys(get().keyByDevice);
    },
    clearKey(deviceId) {
      set((state) => {
        const { [deviceId]: _removed, ...rest } = state.keyByDevice;
        return { keyByDevice: rest };
      });
      persistKeys(get().keyByDevice);
    },
    setEndpoint(deviceId, endpoint) {
      set((state) => ({ endpointByDevice: { ...state.endpointByDevice, [deviceId]: endpoint } }));
      writeJson(STORAGE_LAN_ENDPOINTS, get().endpointByDevice);
    },
    /**
     * Reads the stored keys once; later calls share the first read. A key set
     * while the read was under way is newer than the stored one and wins.
     */
    loadKeys() {
      keysLoaded ??= readCredential(CREDENTIAL_LAN_KEYS).then(
        (text) => set((state) => ({ keyByDevice: { ...parseKeys(text), ...state.keyByDevice } })),
        (error: unknown) => console.warn('[lan-key] could not read the stored LAN keys:', error),
      );
      return keysLoaded;
    },
  }));
}

export const useLanStore = createLanStore();

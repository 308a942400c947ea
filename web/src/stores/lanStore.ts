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
      // Only a serial read at the address with the device's own key counts; an
      // older entry's serial may have been taken from a neighbour's announcement.
      serial: value.serialProven === true && typeof value.serial === 'string' && value.serial !== '' ? value.serial : null,
      discoveredAt: 0,
    };
  }
  return endpoints;
}

/** Every endpoint in memory holds, as its serial, the one read there when it was proven: marked so on disk. */
function persistEndpoints(endpoints: Record<string, LanEndpoint>): void {
  writeJson(
    STORAGE_LAN_ENDPOINTS,
    Object.fromEntries(
      Object.entries(endpoints).map(([deviceId, endpoint]) => [deviceId, endpoint.serial ? { ...endpoint, serialProven: true } : endpoint]),
    ),
  );
}

/** The stored keys could not be read: which keys are held is unknown. */
export class LanKeysUnreadable extends Error {
  constructor(readonly reason: unknown) {
    super(`could not read the stored LAN keys: ${String(reason)}`);
    this.name = 'LanKeysUnreadable';
  }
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

/** How the stored keys are read again after a failed read: waits doubling from `retryMs` up to `maxRetryMs`. */
export interface LanKeyReadLimits {
  retryMs: number;
  maxRetryMs: number;
}

export const LAN_KEY_READ_LIMITS: LanKeyReadLimits = { retryMs: 2000, maxRetryMs: 60_000 };

export function createLanStore(limits: LanKeyReadLimits = LAN_KEY_READ_LIMITS) {
  let keysLoaded: Promise<void> | null = null;
  // Until the stored keys have been read, writing the keys in memory would
  // erase every stored one: changes wait, and are merged in once the read succeeds.
  let keysRead = false;
  let unsaved = false;
  const clearedBeforeRead = new Set<string>();
  let retryMs = limits.retryMs;
  // After a failed read, the retry waits on this timer.
  let retryTimer: ReturnType<typeof setTimeout> | null = null;
  let lastReadFailure: unknown = null;

  return createFieldStore<LanFields, {
    setKey(deviceId: string, key: string): void;
    clearKey(deviceId: string): void;
    setEndpoint(deviceId: string, endpoint: LanEndpoint): void;
    dropEndpoint(deviceId: string): void;
    loadKeys(): Promise<void>;
    ensureKeys(): Promise<void>;
  }>({ keyByDevice: {}, endpointByDevice: loadLanEndpoints() }, (set, get) => {
    const persist = () => {
      if (keysRead) {
        persistKeys(get().keyByDevice);
        return;
      }
      unsaved = true;
      void get().loadKeys();
    };
    return {
      setKey(deviceId, key) {
        clearedBeforeRead.delete(deviceId);
        set((state) => ({ keyByDevice: { ...state.keyByDevice, [deviceId]: key } }));
        persist();
      },
      clearKey(deviceId) {
        if (!keysRead) clearedBeforeRead.add(deviceId);
        set((state) => {
          const { [deviceId]: _removed, ...rest } = state.keyByDevice;
          return { keyByDevice: rest };
        });
        persist();
      },
      setEndpoint(deviceId, endpoint) {
        set((state) => ({ endpointByDevice: { ...state.endpointByDevice, [deviceId]: endpoint } }));
        persistEndpoints(get().endpointByDevice);
      },
      dropEndpoint(deviceId) {
        if (!(deviceId in get().endpointByDevice)) return;
        set((state) => {
          const { [deviceId]: _dropped, ...rest } = state.endpointByDevice;
          return { endpointByDevice: rest };
        });
        persistEndpoints(get().endpointByDevice);
      },
      /**
       * Reads the stored keys; later calls share the read. A key set while the
       * read was under way is newer than the stored one and wins. A failed read
       * is tried again after a growing wait.
       */
      loadKeys() {
        keysLoaded ??= readCredential(CREDENTIAL_LAN_KEYS).then(
          (text) => {
            keysRead = true;
            const stored = parseKeys(text);
            for (const deviceId of clearedBeforeRead) delete stored[deviceId];
            clearedBeforeRead.clear();
            set((state) => ({ keyByDevice: { ...stored, ...state.keyByDevice } }));
            if (unsaved) {
              unsaved = false;
              persistKeys(get().keyByDevice);
            }
          },
          (error: unknown) => {
            console.warn('[lan-key] could not read the stored LAN keys:', error);
            const wait = retryMs;
            retryMs = Math.min(retryMs * 2, limits.maxRetryMs);
            lastReadFailure = error;
            retryTimer = setTimeout(() => {
              retryTimer = null;
              keysLoaded = null;
              void get().loadKeys();
            }, wait);
          },
        );
        return keysLoaded;
      },
      /**
       * Resolves once the stored keys have been read, and rejects with
       * LanKeysUnreadable when they cannot be: a read that failed earlier is
       * tried again at once rather than taken for "no keys".
       */
      async ensureKeys() {
        if (retryTimer !== null) {
          clearTimeout(retryTimer);
          retryTimer = null;
          keysLoaded = null;
        }
        await get().loadKeys();
        if (!keysRead) throw new LanKeysUnreadable(lastReadFailure);
      },
    };
  });
}

export const useLanStore = createLanStore();

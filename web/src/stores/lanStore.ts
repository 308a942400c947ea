import { CREDENTIAL_LAN_KEYS, readCredential, storeCredential } from '../bridge/native';
import type { LanEndpoint } from '../routes/types';
import { createFieldStore } from './fieldStore';
import { isPlainObject, readJson, STORAGE_LAN_ENDPOINTS, STORAGE_LAN_KEY_SERIALS, writeJson } from './storage';

// Endpoints are plain facts and live in local storage; LAN keys are secrets and
// live in the desktop's credential store, as one JSON object of every key. What
// each key was vouched for is a record of its own in local storage, beside the
// keyring's object rather than inside it: an older build drops what it cannot
// read there, and would take the whole object with it.

export interface LanFields {
  keyByDevice: Record<string, string>;
  /**
   * A key stored before it was pushed to the device and not yet known to have
   * reached it: until an exchange shows which one the device uses, both this
   * and the held key are the device's candidates.
   */
  pendingKeyByDevice: Record<string, string>;
  /** By device, then by key tag: the serial the key was vouched for. */
  vouchByDevice: Record<string, Record<string, string>>;
  endpointByDevice: Record<string, LanEndpoint>;
}

/** The keyring entry that holds a device's pending key, beside its held one. */
const PENDING_SUFFIX = '#pending';

/**
 * Names a key in local storage without giving it away: 32 bits of a 256-bit
 * random key tell nothing about the rest, and a key changed by another build
 * no longer matches its old vouch.
 */
export function keyTag(key: string): string {
  let hash = 0x811c9dc5;
  for (let i = 0; i < key.length; i += 1) {
    hash ^= key.charCodeAt(i);
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash.toString(16).padStart(8, '0');
}

/** The serial this key of the device was vouched for: pushed to it after its Bluetooth told the serial, the account's key for it, or proven so. */
export function vouchedSerial(fields: Pick<LanFields, 'vouchByDevice'>, deviceId: string, key: string): string | undefined {
  return fields.vouchByDevice[deviceId]?.[keyTag(key)];
}

function loadVouches(): Record<string, Record<string, string>> {
  const stored = readJson(STORAGE_LAN_KEY_SERIALS);
  const vouches: Record<string, Record<string, string>> = {};
  if (!isPlainObject(stored)) return vouches;
  for (const [deviceId, byTag] of Object.entries(stored)) {
    if (!isPlainObject(byTag)) continue;
    const entries = Object.entries(byTag).filter((entry): entry is [string, string] => typeof entry[1] === 'string' && entry[1] !== '');
    if (entries.length > 0) vouches[deviceId] = Object.fromEntries(entries);
  }
  return vouches;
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

interface StoredKeys {
  held: Record<string, string>;
  pending: Record<string, string>;
}

function parseKeys(text: string | null): StoredKeys {
  const keys: StoredKeys = { held: {}, pending: {} };
  if (text === null) return keys;
  try {
    const parsed: unknown = JSON.parse(text);
    if (!isPlainObject(parsed)) return keys;
    for (const [name, key] of Object.entries(parsed)) {
      if (typeof key !== 'string') continue;
      if (name.endsWith(PENDING_SUFFIX)) keys.pending[name.slice(0, -PENDING_SUFFIX.length)] = key;
      else keys.held[name] = key;
    }
    return keys;
  } catch {
    return keys;
  }
}

function keyringText(fields: LanFields): string {
  const record: Record<string, string> = { ...fields.keyByDevice };
  for (const [deviceId, key] of Object.entries(fields.pendingKeyByDevice)) record[deviceId + PENDING_SUFFIX] = key;
  return JSON.stringify(record);
}

/** How the stored keys are read again after a failed read: waits doubling from `retryMs` up to `maxRetryMs`. */
export interface LanKeyReadLimits {
  retryMs: number;
  maxRetryMs: number;
}

export const LAN_KEY_READ_LIMITS: LanKeyReadLimits = { retryMs: 2000, maxRetryMs: 60_000 };

const without = <T,>(record: Record<string, T>, deviceId: string): Record<string, T> => {
  if (!(deviceId in record)) return record;
  const { [deviceId]: _removed, ...rest } = record;
  return rest;
};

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
    /** Holds the key; with a serial, records that it was vouched for it. Resolves once written, rejects when the keyring refuses. */
    setKey(deviceId: string, key: string, vouchedFor?: string): Promise<void>;
    /** Keeps a key about to be pushed beside the held one, until the device is known to use one of them. */
    setPendingKey(deviceId: string, key: string, vouchedFor?: string): Promise<void>;
    /** The pending key reached the device: it becomes the held one. */
    promotePendingKey(deviceId: string): Promise<void>;
    dropPendingKey(deviceId: string): Promise<void>;
    /** Records the serial a held key was vouched for. */
    vouch(deviceId: string, key: string, serial: string): void;
    /** Forgets every vouch of the device's keys (its serial turned out to be another). */
    dropVouches(deviceId: string): void;
    clearKey(deviceId: string): Promise<void>;
    setEndpoint(deviceId: string, endpoint: LanEndpoint): void;
    dropEndpoint(deviceId: string): void;
    loadKeys(): Promise<void>;
    ensureKeys(): Promise<void>;
  }>({ keyByDevice: {}, pendingKeyByDevice: {}, vouchByDevice: loadVouches(), endpointByDevice: loadLanEndpoints() }, (set, get) => {
    const write = (): Promise<void> =>
      storeCredential(CREDENTIAL_LAN_KEYS, keyringText(get())).catch((error: unknown) => {
        console.warn('[lan-key] could not store the LAN keys:', error);
        throw error;
      });
    /** Written now once the stored keys were read; before that, merged and written when the read succeeds. */
    const persist = (): Promise<void> => {
      if (keysRead) return write();
      unsaved = true;
      void get().loadKeys();
      return Promise.resolve();
    };
    const persistVouches = () => writeJson(STORAGE_LAN_KEY_SERIALS, get().vouchByDevice);
    const addVouch = (deviceId: string, key: string, serial: string | undefined) => {
      if (!serial) return;
      const tag = keyTag(key);
      if (get().vouchByDevice[deviceId]?.[tag] === serial) return;
      set((state) => ({ vouchByDevice: { ...state.vouchByDevice, [deviceId]: { ...state.vouchByDevice[deviceId], [tag]: serial } } }));
      persistVouches();
    };
    return {
      setKey(deviceId, key, vouchedFor) {
        clearedBeforeRead.delete(deviceId);
        addVouch(deviceId, key, vouchedFor);
        set((state) => ({
          keyByDevice: { ...state.keyByDevice, [deviceId]: key },
          pendingKeyByDevice: state.pendingKeyByDevice[deviceId] === key ? without(state.pendingKeyByDevice, deviceId) : state.pendingKeyByDevice,
        }));
        return persist();
      },
      setPendingKey(deviceId, key, vouchedFor) {
        const before = get().pendingKeyByDevice[deviceId];
        set((state) => ({ pendingKeyByDevice: { ...state.pendingKeyByDevice, [deviceId]: key } }));
        return persist().then(
          () => addVouch(deviceId, key, vouchedFor),
          (error: unknown) => {
            // Not kept, so not pushed: the key must not outlive this attempt in memory either.
            if (get().pendingKeyByDevice[deviceId] === key) {
              set((state) => ({
                pendingKeyByDevice: before === undefined ? without(state.pendingKeyByDevice, deviceId) : { ...state.pendingKeyByDevice, [deviceId]: before },
              }));
            }
            throw error;
          },
        );
      },
      promotePendingKey(deviceId) {
        const pending = get().pendingKeyByDevice[deviceId];
        return pending === undefined ? Promise.resolve() : get().setKey(deviceId, pending);
      },
      dropPendingKey(deviceId) {
        if (!(deviceId in get().pendingKeyByDevice)) return Promise.resolve();
        set((state) => ({ pendingKeyByDevice: without(state.pendingKeyByDevice, deviceId) }));
        return persist();
      },
      vouch(deviceId, key, serial) {
        addVouch(deviceId, key, serial);
      },
      dropVouches(deviceId) {
        if (!(deviceId in get().vouchByDevice)) return;
        set((state) => ({ vouchByDevice: without(state.vouchByDevice, deviceId) }));
        persistVouches();
      },
      clearKey(deviceId) {
        if (!keysRead) clearedBeforeRead.add(deviceId);
        set((state) => ({ keyByDevice: without(state.keyByDevice, deviceId), pendingKeyByDevice: without(state.pendingKeyByDevice, deviceId) }));
        return persist();
      },
      setEndpoint(deviceId, endpoint) {
        set((state) => ({ endpointByDevice: { ...state.endpointByDevice, [deviceId]: endpoint } }));
        persistEndpoints(get().endpointByDevice);
      },
      dropEndpoint(deviceId) {
        if (!(deviceId in get().endpointByDevice)) return;
        set((state) => ({ endpointByDevice: without(state.endpointByDevice, deviceId) }));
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
            for (const deviceId of clearedBeforeRead) {
              delete stored.held[deviceId];
              delete stored.pending[deviceId];
            }
            clearedBeforeRead.clear();
            set((state) => ({
              keyByDevice: { ...stored.held, ...state.keyByDevice },
              pendingKeyByDevice: { ...stored.pending, ...state.pendingKeyByDevice },
            }));
            if (unsaved) {
              unsaved = false;
              write().catch(() => undefined);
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

// The web view's local storage. It never holds a secret. Unreadable values read
// as absent and failed writes are ignored: the value in memory stays.

export const STORAGE_MANAGED_DEVICES = 'zelvo_managed_devices';
export const STORAGE_CONNECTION_ROUTES = 'zelvo_connection_routes';
export const STORAGE_LAN_ENDPOINTS = 'zelvo_lan_endpoints';
export const STORAGE_TIMEZONE = 'zelvo_timezone';
export const STORAGE_DEVICE_SERIALS = 'zelvo_device_serials';
export const STORAGE_DEVICE_SERIALS_TOLD = 'zelvo_device_serials_told';
export const STORAGE_LAN_KEY_SERIALS = 'zelvo_lan_key_serials';

function storage(): Storage | undefined {
  try {
    return typeof window === 'undefined' ? undefined : window.localStorage;
  } catch {
    return undefined;
  }
}

export function readText(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function readJson(key: string): unknown {
  const text = readText(key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function writeText(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // Full or unavailable storage: keep going with the value in memory.
  }
}

export function writeJson(key: string, value: unknown): void {
  writeText(key, JSON.stringify(value));
}

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

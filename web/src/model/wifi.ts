// The controller's WiFi as the page reads it from replies: its configuration
// (kept whole, so members the page does not know go back unchanged), its
// status, and the networks a scan found. Shared by the WiFi and About tabs.

import { isRecord } from './json';

export type WifiConfig = Record<string, unknown>;

export type WifiStatus = {
  connected: boolean;
  mode: string;
  ssid: string | null;
  ip: string | null;
  clients: number | null;
  rssi: number | null;
};

export type WifiNetwork = {
  ssid: string;
  rssi: number | null;
  secure: boolean | null;
};

export type WifiConnectResult = { status: 'connected'; ip: string | null } | { status: 'failed' };

const text = (value: unknown): string | null => (typeof value === 'string' ? value : null);
const number = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);

function parseJson(payload: string | null | undefined): { ok: true; value: unknown } | { ok: false } {
  if (typeof payload !== 'string') return { ok: false };
  try {
    return { ok: true, value: JSON.parse(payload) };
  } catch {
    return { ok: false };
  }
}

/** The reply's JSON object, or undefined when it is not one. */
export function replyObject(payload: string | null | undefined): Record<string, unknown> | undefined {
  const parsed = parseJson(payload);
  return parsed.ok && isRecord(parsed.value) ? parsed.value : undefined;
}

export function readWifiStatus(reply: Record<string, unknown>): WifiStatus {
  return {
    connected: reply.connected === true,
    mode: text(reply.mode) ?? 'off',
    ssid: text(reply.ssid),
    ip: text(reply.ip),
    clients: number(reply.clients),
    rssi: number(reply.rssi),
  };
}

/**
 * The networks of a SCAN_WIFI reply; undefined when the payload is not JSON.
 * Firmware versions answer a list, {networks: […]}, or an object of entries.
 */
export function parseNetworkList(payload: string | null | undefined): WifiNetwork[] | undefined {
  const parsed = parseJson(payload);
  if (!parsed.ok) return undefined;
  const value = parsed.value;
  let entries: unknown[] = [];
  if (Array.isArray(value)) {
    entries = value;
  } else if (isRecord(value)) {
    entries = Array.isArray(value.networks)
      ? value.networks
      : Object.values(value).filter((member) => isRecord(member) && 'ssid' in member);
  }
  return entries
    .filter((entry): entry is Record<string, unknown> => isRecord(entry) && typeof entry.ssid === 'string' && entry.ssid !== '')
    .map((entry) => ({
      ssid: entry.ssid as string,
      rssi: number(entry.rssi),
      secure: typeof entry.secure === 'boolean' ? entry.secure : null,
    }));
}

/** Four bars at -60 dBm or better, down to one below -80; none without a reading. */
export function signalBarCount(rssi: number | null): number {
  if (rssi === null) return 0;
  if (rssi >= -60) return 4;
  if (rssi >= -70) return 3;
  if (rssi >= -80) return 2;
  return 1;
}

export function signalWord(rssi: number): string {
  if (rssi >= -60) return 'Excellent';
  if (rssi >= -70) return 'Good';
  if (rssi >= -80) return 'Fair';
  return 'Weak';
}

/** Only `enabled: false` switches WiFi off; a config without it, or none at all, counts as on. */
export const wifiEnabled = (config: WifiConfig | undefined): boolean => config?.enabled !== false;

/**
 * The stored config with the given members set: members it already has keep
 * their place, new ones follow in the order given.
 */
export function withMembers(config: WifiConfig | undefined, members: WifiConfig): WifiConfig {
  return { ...(config ?? {}), ...members };
}

/** The SSID is trimmed; the password goes as typed, since spaces can belong to it. */
export function stationConfig(config: WifiConfig | undefined, ssid: string, password: string): WifiConfig {
  return withMembers(config, { type: 'station', ssid: ssid.trim(), password, enabled: true });
}

export function accessPointConfig(config: WifiConfig | undefined, ssid: string, password: string): WifiConfig {
  return withMembers(config, { type: 'ap', ssid: ssid.trim(), password, enabled: true });
}

export function toggledConfig(config: WifiConfig | undefined): WifiConfig {
  return withMembers(config, { enabled: !wifiEnabled(config) });
}

export const setWifiText = (config: WifiConfig) => `SET_WIFI:${JSON.stringify(config)}`;

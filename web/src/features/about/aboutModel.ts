// What the About tab writes for a controller's descriptions: sizes, outputs,
// inputs, audio, storage cards, network and clock texts. Descriptions come
// from several firmware generations, so every field is looked up loosely.

import { usageSizeText } from '../../audio/storage';
import type { StorageVolumeInfo } from '../../audio/parsers';
import { findDeviceField } from '../../model/controller';
import { isRecord } from '../../model/json';
import type { WifiStatus } from '../../model/wifi';
import { formatInZone } from '../../model/schedule';
import type { ClockReading } from '../../model/buildInfo';

type Json = Record<string, unknown>;

const UNKNOWN = 'Unknown';

/**
 * A flash size as the controller reports it: bytes from 1024 up, smaller
 * positive numbers are megabytes (older firmware reports "16" for 16 MB).
 */
export function flashSizeText(value: unknown): string {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  if (!Number.isFinite(n) || n < 0) return UNKNOWN;
  if (n >= 1048576) return `${Math.round(n / 1048576)} MB`;
  if (n >= 1024) return `${Math.round(n / 1024)} KB`;
  if (n > 0) return `${n} MB`;
  return '0 B';
}

const isTrue = (value: unknown) => value === true || value === 'true';
const peripheralsOf = (controller: Json | undefined): Json => (isRecord(controller?.peripherals) ? controller.peripherals : {});
const modulesOf = (controller: Json | undefined): Json => (isRecord(controller?.modules) ? controller.modules : {});

export const hasRtc = (controller: Json | undefined) => isTrue(modulesOf(controller).rtc);
export const hasLora = (controller: Json | undefined) => isTrue(modulesOf(controller).lora);

export function flashText(controller: Json | undefined): string {
  return flashSizeText(findDeviceField(controller, 'flash', 'flashMemory', 'flashSize', 'flash_size'));
}

/** The external flash row's value; undefined when the controller has none. */
export function externalFlashText(controller: Json | undefined): string | undefined {
  const found = findDeviceField(controller, 'extflash', 'extFlash', 'ext_flash');
  if (found === UNKNOWN || found === '0' || found.trim() === '') return undefined;
  return flashSizeText(found);
}

export function outputsText(controller: Json | undefined): string {
  const list = peripheralsOf(controller).outputs;
  const outputs = Array.isArray(list)
    ? list.filter((o): o is Json => isRecord(o) && o.id !== undefined && o.id !== null && o.id !== '')
    : [];
  if (outputs.length === 0) return findDeviceField(controller, 'outputCount', 'output_count', 'outputs');
  const types = [...new Set(outputs.map((o) => o.type).filter((t): t is string => typeof t === 'string'))];
  if (types.length === 0) return String(outputs.length);
  if (types.length === 1) return `${outputs.length} (${types[0]})`;
  return `${outputs.length} (mixed: ${types.join(', ')})`;
}

export function inputsText(controller: Json | undefined): string {
  const peripherals = peripheralsOf(controller);
  // The firmware's own spelling comes first; the plain one is what older descriptions use.
  if (Array.isArray(peripherals.intputs)) return String(peripherals.intputs.length);
  if (Array.isArray(peripherals.inputs)) return String(peripherals.inputs.length);
  return findDeviceField(controller, 'inputCount', 'input_count');
}

export function audioText(controller: Json | undefined): string {
  const audio = peripheralsOf(controller).audio;
  if (!Array.isArray(audio) || audio.length === 0) return UNKNOWN;
  return audio
    .map((entry) => {
      const item = isRecord(entry) ? entry : {};
      const id = String(item.id ?? '');
      return item.power !== undefined && item.power !== null && item.power !== '' ? `${id} (${String(item.power)})` : id;
    })
    .join(', ');
}

export interface StorageCard {
  usedText: string;
  totalText: string;
  freeText: string;
  /** Whole percent used, at most 100; 0 for a zero total. */
  share: number;
}

/** A volume's card; undefined ("Not available") without both its total and its used figure. */
export function storageCard(volume: StorageVolumeInfo | undefined): StorageCard | undefined {
  if (!volume || volume.total === null || volume.used === null) return undefined;
  const share = volume.total > 0 ? Math.min(100, Math.round((volume.used / volume.total) * 100)) : 0;
  return {
    usedText: usageSizeText(volume.used),
    totalText: usageSizeText(volume.total),
    freeText: usageSizeText(volume.free),
    share,
  };
}

export interface NetworkFacts {
  connected: boolean;
  statusText: string;
  ip: string;
  signal: string;
}

/** What the Network section says, from the WiFi status, the LAN endpoint (on a LAN route) and the system description. */
export function networkFacts(
  wifi: WifiStatus | undefined,
  system: Json | undefined,
  lanAddress: string | undefined,
  routeSignal: number | null | undefined,
): NetworkFacts {
  const systemIp = findDeviceField(system, 'ip', 'ipAddress', 'ip_address', 'localIp', 'local_ip');
  const address = wifi?.ip || lanAddress || (systemIp !== UNKNOWN ? systemIp : undefined);
  const connected = wifi?.connected === true || address !== undefined;
  const rssi = wifi?.rssi ?? routeSignal ?? null;
  return {
    connected,
    statusText: connected ? `Connected${wifi?.ssid ? ` — ${wifi.ssid}` : ''}` : 'Not connected',
    ip: address ?? UNKNOWN,
    signal: rssi !== null ? `${rssi} dBm` : findDeviceField(system, 'rssi', 'signalStrength', 'signal_strength', 'signal'),
  };
}

export const zoneLabel = (zone: string) => zone.replace(/_/g, ' ');

/** The reading's instant as "YYYY-MM-DD  HH:MM" in the zone. */
export const clockTimeText = (reading: ClockReading, zone: string) => formatInZone(reading.unix * 1000, zone).replace('T', '  ');

export const temperatureText = (reading: ClockReading) => (reading.temp_c === null ? UNKNOWN : `${reading.temp_c.toFixed(1)} °C`);

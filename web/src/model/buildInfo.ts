// What a controller says about its running firmware (GET_BUILD_INFO, or the
// LAN command get_build_info) and its real-time clock (GET_TIME, SET_TIME).
// Every field may be missing: older firmware answers fewer of them.

import { isRecord } from './json';

export interface BuildInfo {
  version?: string;
  build?: string;
  git?: string;
  channel?: string;
  ota_slot?: string;
  image_state?: string;
  rollback?: boolean;
  /** The variant the running image was built for. */
  hw_variant?: string;
  /** The variant stored in the device's identity. */
  nvs_hw_variant?: string;
  caps?: { motor?: boolean };
}

export interface ClockReading {
  /** Seconds since 1970, UTC. */
  unix: number;
  iso: string;
  /** Null when the reply leaves it out: an absent reading is not a reading of zero. */
  temp_c: number | null;
  /** Null when the reply does not say; only an explicit false means the clock stopped. */
  running: boolean | null;
}

const TEXT_FIELDS = ['version', 'build', 'git', 'channel', 'ota_slot', 'image_state', 'hw_variant', 'nvs_hw_variant'] as const;

/** The fields of a stored build-information value that have their types; undefined when it is no object. */
export function readBuildInfo(value: unknown): BuildInfo | undefined {
  if (!isRecord(value)) return undefined;
  const info: BuildInfo = {};
  for (const key of TEXT_FIELDS) {
    const field = value[key];
    if (typeof field === 'string') info[key] = field;
  }
  if (typeof value.rollback === 'boolean') info.rollback = value.rollback;
  if (isRecord(value.caps)) info.caps = typeof value.caps.motor === 'boolean' ? { motor: value.caps.motor } : {};
  return info;
}

/** The device's firmware variant: the one in its identity, else the one the image was built for. */
export const firmwareVariant = (info: BuildInfo | undefined): string | undefined =>
  info?.nvs_hw_variant || info?.hw_variant || undefined;

export function readClockReading(value: unknown): ClockReading | undefined {
  if (!isRecord(value) || typeof value.unix !== 'number' || typeof value.iso !== 'string') return undefined;
  return {
    unix: value.unix,
    iso: value.iso,
    temp_c: typeof value.temp_c === 'number' && Number.isFinite(value.temp_c) ? value.temp_c : null,
    running: typeof value.running === 'boolean' ? value.running : null,
  };
}

// The motor's overload protection as its forms edit it: the fields filled from
// a status and the settings "Apply" sends.

import type { MotorStatus } from '../bridge/types';

export type TripMode = 'count' | 'window';

export interface OverloadFields {
  ampLimit: string;
  debounceMs: string;
  maxTrips: string;
  tripMode: TripMode;
  windowMs: string;
}

export interface AmpLimitSettings {
  limit_a: number;
  debounce_ms: number;
  max_trips: number;
  trip_mode: TripMode;
  window_ms: number;
}

export const DEFAULT_OVERLOAD_FIELDS: OverloadFields = { ampLimit: '0', debounceMs: '200', maxTrips: '6', tripMode: 'window', windowMs: '10000' };

/** The fields as the device's status has them. */
export function overloadFieldsOf(status: MotorStatus): OverloadFields {
  return {
    ampLimit: status.ampLimit > 0 ? status.ampLimit.toFixed(2) : '0',
    debounceMs: String(Math.round(status.debounceMs)),
    maxTrips: String(Math.round(status.maxTrips)),
    tripMode: status.tripMode,
    windowMs: String(Math.round(status.windowMs)),
  };
}

/** What decides the fields: they are refilled only when one of these changes. */
export const overloadKey = (status: MotorStatus | null | undefined) =>
  status ? [status.ampLimit, status.debounceMs, status.maxTrips, status.tripMode, status.windowMs].join('|') : '';

// A field read as a number; blank and unreadable texts give NaN.
const numberOf = (text: string) => (text.trim() === '' ? Number.NaN : Number(text));
const orZero = (value: number) => (Number.isFinite(value) ? value : 0);

/** Apply is offered only for an amp limit that is a number, 0 or above. */
export function ampLimitValid(text: string): boolean {
  const value = numberOf(text);
  return Number.isFinite(value) && value >= 0;
}

/** The settings Apply sends: whole milliseconds and trips, nothing below its floor. */
export function ampLimitSettings(fields: OverloadFields): AmpLimitSettings {
  const trips = Math.round(orZero(numberOf(fields.maxTrips)));
  return {
    limit_a: Math.max(0, orZero(numberOf(fields.ampLimit))),
    debounce_ms: Math.max(0, Math.round(orZero(numberOf(fields.debounceMs)))),
    max_trips: Math.max(1, trips),
    trip_mode: fields.tripMode,
    window_ms: Math.max(0, Math.round(orZero(numberOf(fields.windowMs)))),
  };
}

export const twoDecimals = (value: number) => value.toFixed(2);

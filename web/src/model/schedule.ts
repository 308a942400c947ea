import type { UtcSchedule } from './types';

// Schedules are kept as device-local wall time in the editor and as UTC in the
// files. Zone offsets come from the web view's Intl data.

interface WallTime {
  year: number;
  month: number;
  day: number;
  hour: number;
  minute: number;
}

const formatters = new Map<string, Intl.DateTimeFormat>();

function makeFormatter(timeZone: string): Intl.DateTimeFormat {
  return new Intl.DateTimeFormat('en-US', {
    timeZone,
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
  });
}

/** Whether the web view's Intl data knows the zone. */
export function isKnownTimeZone(timeZone: string): boolean {
  try {
    makeFormatter(timeZone);
    return true;
  } catch {
    return false;
  }
}

// A zone the runtime does not know (a stored choice from another computer, or
// the system's) is read and written as UTC instead of failing every schedule:
// a file then reads back the same UTC fields it was read with.
function formatterFor(timeZone: string): Intl.DateTimeFormat {
  let formatter = formatters.get(timeZone);
  if (!formatter) {
    if (isKnownTimeZone(timeZone)) {
      formatter = makeFormatter(timeZone);
    } else {
      console.warn(`[schedule] time zone "${timeZone}" is not known here; schedules are read and written in UTC`);
      formatter = makeFormatter('UTC');
    }
    formatters.set(timeZone, formatter);
  }
  return formatter;
}

/** The zone's name as the schedule hints show it; an unknown zone says that UTC is used. */
export function scheduleZoneText(timeZone: string): string {
  const name = timeZone.replace(/_/g, ' ');
  return isKnownTimeZone(timeZone) ? name : `UTC (the time zone "${name}" is not known on this computer)`;
}

function wallTimeIn(instant: number, timeZone: string): WallTime {
  const fields: Record<string, number> = {};
  for (const part of formatterFor(timeZone).formatToParts(instant)) {
    if (part.type !== 'literal') fields[part.type] = Number(part.value);
  }
  const read = (key: string) => (Number.isFinite(fields[key]) ? fields[key]! : 0);
  // Some engines write midnight as hour 24 of the same day.
  const hour = read('hour') === 24 ? 0 : read('hour');
  return { year: read('year'), month: read('month'), day: read('day'), hour, minute: read('minute') };
}

const two = (n: number) => String(n).padStart(2, '0');

function wallText(wall: WallTime): string {
  return `${String(wall.year).padStart(4, '0')}-${two(wall.month)}-${two(wall.day)}T${two(wall.hour)}:${two(wall.minute)}`;
}

function wallAsUtc(wall: WallTime): number {
  return Date.UTC(wall.year, wall.month - 1, wall.day, wall.hour, wall.minute);
}

/** The instant as local wall time YYYY-MM-DDTHH:MM in the zone, 24-hour clock. */
export function formatInZone(instant: Date | number, timeZone: string): string {
  return wallText(wallTimeIn(typeof instant === 'number' ? instant : instant.getTime(), timeZone));
}

function isPresent(value: unknown): boolean {
  return value !== undefined && value !== null && value !== '' && Number(value) !== 0;
}

/** A file's UTC schedule as local wall time in the zone; null without a readable time. */
export function scheduleToLocal(
  time: unknown,
  year?: unknown,
  month?: unknown,
  day?: unknown,
  timeZone = 'UTC',
): string | null {
  if (typeof time !== 'string' || time === '') return null;
  const [hourText, minuteText] = time.split(':');
  const hour = Number(hourText);
  const minute = Number(minuteText);
  if (!Number.isFinite(hour) || !Number.isFinite(minute)) return null;
  let instant: number;
  if (isPresent(year) && isPresent(month) && isPresent(day)) {
    instant = Date.UTC(Number(year), Number(month) - 1, Number(day), hour, minute);
  } else {
    const today = new Date();
    instant = Date.UTC(today.getUTCFullYear(), today.getUTCMonth(), today.getUTCDate(), hour, minute);
  }
  if (!Number.isFinite(instant)) return null;
  return formatInZone(instant, timeZone);
}

/** Milliseconds the zone's wall clock is ahead of UTC at the instant. */
function zoneOffset(instant: number, timeZone: string): number {
  return wallAsUtc(wallTimeIn(instant, timeZone)) - Math.floor(instant / 60000) * 60000;
}

// Offsets stay within ±14 h, so every instant that can show a given wall time
// lies within this distance of that wall time read as UTC.
const OFFSET_REACH = 14 * 3600 * 1000;
const MAX_CORRECTIONS = 8;

/**
 * The instant at which the zone's clock shows the wall time (given as if it were
 * UTC). A wall time skipped by a change to daylight saving time moves forward
 * by the gap; one that occurs twice takes the earlier instant. Both are the
 * offset in force before the change.
 */
export function instantOfWallTime(wall: number, timeZone: string): number {
  // Correct the guess by the offset found at it until it no longer moves.
  const seen = new Set<number>();
  let guess = wall;
  let stable = false;
  for (let step = 0; step < MAX_CORRECTIONS; step += 1) {
    const offset = zoneOffset(guess, timeZone);
    seen.add(offset);
    const next = wall - offset;
    if (next === guess) {
      stable = true;
      break;
    }
    guess = next;
  }
  const before = zoneOffset(wall - OFFSET_REACH, timeZone);
  const after = zoneOffset(wall + OFFSET_REACH, timeZone);
  if (stable) {
    // A repeated hour has a second instant; the larger offset is the earlier one.
    const candidates = [before, after].filter((offset) => zoneOffset(wall - offset, timeZone) === offset);
    const offset = Math.max(wall - guess, ...candidates);
    return wall - offset;
  }
  // The correction swings across a gap: read the wall time with the offset
  // before the change, which lands the same distance past the gap.
  return wall - Math.min(before, after, ...seen);
}

/** Local wall time in the zone as the UTC fields a trigger file holds; null without a time. */
export function scheduleFromLocal(local: string | null | undefined, timeZone = 'UTC'): UtcSchedule | null {
  if (typeof local !== 'string' || local === '') return null;
  const t = local.indexOf('T');
  if (t < 0 || local.slice(t + 1) === '') return null;
  const [year, month, day] = local.slice(0, t).split('-').map(Number);
  const [hour, minute] = local.slice(t + 1).split(':').map(Number);
  const wall = Date.UTC(year!, (month ?? NaN) - 1, day ?? NaN, hour ?? NaN, minute ?? 0);
  if (!Number.isFinite(wall)) return null;
  const utc = new Date(instantOfWallTime(wall, timeZone));
  return {
    scheduleTime: `${two(utc.getUTCHours())}:${two(utc.getUTCMinutes())}:00`,
    scheduleYear: utc.getUTCFullYear(),
    scheduleMonth: utc.getUTCMonth() + 1,
    scheduleDay: utc.getUTCDate(),
  };
}

export const FALLBACK_TIME_ZONES: readonly string[] = [
  'UTC',
  'America/New_York',
  'America/Chicago',
  'America/Denver',
  'America/Los_Angeles',
  'America/Phoenix',
  'America/Anchorage',
  'America/Honolulu',
  'America/Toronto',
  'America/Vancouver',
  'America/Sao_Paulo',
  'Europe/London',
  'Europe/Paris',
  'Europe/Berlin',
  'Europe/Moscow',
  'Asia/Dubai',
  'Asia/Kolkata',
  'Asia/Tokyo',
  'Asia/Shanghai',
  'Asia/Singapore',
  'Australia/Sydney',
  'Australia/Melbourne',
  'Pacific/Auckland',
];

interface ZoneLister {
  supportedValuesOf?: (key: 'timeZone') => string[];
}

/** Every zone the web view's Intl knows, else the fallback list. */
export function listTimeZoneOptions(intl: ZoneLister = Intl as ZoneLister): readonly string[] {
  try {
    const zones = intl.supportedValuesOf?.('timeZone');
    return zones && zones.length > 0 ? zones : FALLBACK_TIME_ZONES;
  } catch {
    return FALLBACK_TIME_ZONES;
  }
}

export const timeZoneOptions: readonly string[] = listTimeZoneOptions();

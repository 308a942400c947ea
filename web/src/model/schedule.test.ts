// @vitest-environment node
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  FALLBACK_TIME_ZONES,
  formatInZone,
  listTimeZoneOptions,
  isKnownTimeZone,
  parseTriggerFile,
  scheduleFromLocal,
  scheduleZoneText,
  scheduleToLocal,
  timeZoneOptions,
  toTriggerFile,
  type TriggerEntry,
} from './index';

afterEach(() => vi.useRealTimers());

describe('formatInZone', () => {
  it.each([
    [Date.UTC(2025, 0, 15, 18, 30), 'America/New_York', '2025-01-15T13:30'],
    [Date.UTC(2025, 6, 15, 18, 30), 'America/New_York', '2025-07-15T14:30'],
    [Date.UTC(2025, 0, 1, 0, 5), 'UTC', '2025-01-01T00:05'],
    [Date.UTC(2024, 11, 31, 23, 30), 'Asia/Kolkata', '2025-01-01T05:00'],
    [Date.UTC(2025, 0, 15, 11, 0), 'Pacific/Auckland', '2025-01-16T00:00'],
  ])('%i in %s', (instant, zone, text) => {
    expect(formatInZone(instant, zone)).toBe(text);
    expect(formatInZone(new Date(instant), zone)).toBe(text);
  });
});

describe('a trigger file schedule', () => {
  const file = JSON.stringify({
    triggers: [{ id: 1, triggerType: 'time', scheduleTime: '18:30:00', scheduleYear: 2025, scheduleMonth: 1, scheduleDay: 15 }],
  });

  it('reads as local time in the device zone and writes back the same UTC fields', () => {
    const response = parseTriggerFile(file, 'trigger1.json', 0, 'America/New_York')!;
    expect(response.shows[0]).toMatchObject({ triggerType: 'scheduled', scheduleTime: '2025-01-15T13:30' });
    const entry = toTriggerFile(response, 'America/New_York').triggers[0] as TriggerEntry;
    expect(entry).toMatchObject({ triggerType: 'time', scheduleTime: '18:30:00', scheduleYear: 2025, scheduleMonth: 1, scheduleDay: 15 });
  });

  it('in a zone this computer does not know reads and writes UTC, giving the stored fields back', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const zone = 'Mars/Olympus_Mons';
    expect(isKnownTimeZone(zone)).toBe(false);
    const response = parseTriggerFile(file, 'trigger1.json', 0, zone);
    expect(response?.shows[0]).toMatchObject({ triggerType: 'scheduled', scheduleTime: '2025-01-15T18:30' });
    const entry = toTriggerFile(response!, zone).triggers[0] as TriggerEntry;
    expect(entry).toMatchObject({ scheduleTime: '18:30:00', scheduleYear: 2025, scheduleMonth: 1, scheduleDay: 15 });
    expect(scheduleZoneText(zone)).toBe('UTC (the time zone "Mars/Olympus Mons" is not known on this computer)');
    expect(scheduleZoneText('America/New_York')).toBe('America/New York');
  });

  it('without a date is today (UTC) at that time; seconds are ignored', () => {
    vi.useFakeTimers({ now: Date.UTC(2025, 6, 4, 23, 59) });
    expect(scheduleToLocal('02:15:59', undefined, undefined, undefined, 'UTC')).toBe('2025-07-04T02:15');
    expect(scheduleToLocal('02:15', 2025, 0, 3, 'Europe/Berlin')).toBe('2025-07-04T04:15');
  });

  it.each([[null], [''], ['soon'], [1830]])('%j gives no local time', (time) => {
    expect(scheduleToLocal(time, 2025, 1, 15)).toBeNull();
  });
});

describe('scheduleFromLocal', () => {
  it.each([
    ['2025-01-15T13:30', 'America/New_York', '18:30:00', 2025, 1, 15],
    ['2025-07-15T14:30', 'America/New_York', '18:30:00', 2025, 7, 15],
    ['2025-01-16T00:00', 'Pacific/Auckland', '11:00:00', 2025, 1, 15],
    ['2025-01-01T05:00', 'Asia/Kolkata', '23:30:00', 2024, 12, 31],
    ['2025-03-01T10:00', 'UTC', '10:00:00', 2025, 3, 1],
  ])('%s in %s', (local, zone, time, year, month, day) => {
    expect(scheduleFromLocal(local, zone)).toEqual({ scheduleTime: time, scheduleYear: year, scheduleMonth: month, scheduleDay: day });
  });

  // America/New_York: 2025-03-09 02:00 EST jumps to 03:00 EDT (07:00 UTC);
  // 2025-11-02 02:00 EDT falls back to 01:00 EST (06:00 UTC).
  // Europe/Berlin: 2025-03-30 02:00 CET jumps to 03:00 CEST (01:00 UTC);
  // 2025-10-26 03:00 CEST falls back to 02:00 CET (01:00 UTC).
  it.each([
    ['the hour before the jump', '2025-03-09T01:30', 'America/New_York', '06:30:00', 9, '2025-03-09T01:30'],
    ['a time in the skipped hour moves on by the gap', '2025-03-09T02:30', 'America/New_York', '07:30:00', 9, '2025-03-09T03:30'],
    ['the first minute of the skipped hour', '2025-03-09T02:00', 'America/New_York', '07:00:00', 9, '2025-03-09T03:00'],
    ['the hour after the jump', '2025-03-09T03:30', 'America/New_York', '07:30:00', 9, '2025-03-09T03:30'],
    ['a repeated time takes the earlier instant', '2025-11-02T01:30', 'America/New_York', '05:30:00', 2, '2025-11-02T01:30'],
    ['the first minute of the repeated hour', '2025-11-02T01:00', 'America/New_York', '05:00:00', 2, '2025-11-02T01:00'],
    ['the hour after the fall back', '2025-11-02T02:30', 'America/New_York', '07:30:00', 2, '2025-11-02T02:30'],
    ['skipped in Berlin', '2025-03-30T02:30', 'Europe/Berlin', '01:30:00', 30, '2025-03-30T03:30'],
    ['repeated in Berlin', '2025-10-26T02:30', 'Europe/Berlin', '00:30:00', 26, '2025-10-26T02:30'],
  ])('%s (%s %s)', (_what, local, zone, time, day, shownAgain) => {
    const utc = scheduleFromLocal(local, zone)!;
    expect(utc.scheduleTime).toBe(time);
    expect(utc.scheduleDay).toBe(day);
    expect(scheduleToLocal(utc.scheduleTime, utc.scheduleYear, utc.scheduleMonth, utc.scheduleDay, zone)).toBe(shownAgain);
  });

  it.each([[null], [''], ['2025-01-15'], ['2025-01-15T'], ['not a dateTnot a time']])('%j gives null', (local) => {
    expect(scheduleFromLocal(local, 'UTC')).toBeNull();
  });
});

describe('timeZoneOptions', () => {
  it('are the web view’s zones, or the fallback list when it cannot list them', () => {
    expect(listTimeZoneOptions({ supportedValuesOf: () => ['UTC', 'Europe/Paris'] })).toEqual(['UTC', 'Europe/Paris']);
    expect(listTimeZoneOptions({})).toBe(FALLBACK_TIME_ZONES);
    expect(listTimeZoneOptions({ supportedValuesOf: () => [] })).toBe(FALLBACK_TIME_ZONES);
    const refusing = () => {
      throw new RangeError('no');
    };
    expect(listTimeZoneOptions({ supportedValuesOf: refusing })).toBe(FALLBACK_TIME_ZONES);
    expect(timeZoneOptions).toContain('Europe/Berlin');
    expect(FALLBACK_TIME_ZONES).toHaveLength(23);
  });
});

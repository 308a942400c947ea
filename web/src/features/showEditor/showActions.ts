// The show settings, trigger options and DMX fixtures of the selected show as
// plain functions; each returns the same show when it changes nothing.

import {
  generateLightning,
  listOf,
  showDurationSeconds,
  type DmxChannelKey,
  type DmxFixture,
  type TimelineShow,
} from '../../model';

export const DMX_ADDRESS_MIN = 1;
export const DMX_ADDRESS_MAX = 512;
export const MAX_INTERRUPT_INPUTS = 8;
export const SHORTEST_SHOW_FIELD_SECONDS = 0.1;

/** An integer 1 … 512, else null. */
export function parseDmxAddress(text: string): number | null {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return null;
  const value = Number(trimmed);
  return value >= DMX_ADDRESS_MIN && value <= DMX_ADDRESS_MAX ? value : null;
}

export type AddFixtureOutcome = { show: TimelineShow; clearField: true } | { clearField: false };

/** A new fixture at the address, the list kept sorted; an address already present adds nothing but still empties the field. */
export function addDmxFixture(show: TimelineShow, text: string): AddFixtureOutcome {
  const address = parseDmxAddress(text);
  if (address === null) return { clearField: false };
  const fixtures = listOf<DmxFixture>(show.dmx);
  if (fixtures.some((fixture) => fixture?.address === address)) return { show, clearField: true };
  const fixture: DmxFixture = {
    address,
    name: `Fixture ${address}`,
    hasWhite: false,
    redSequences: [],
    greenSequences: [],
    blueSequences: [],
    whiteSequences: [],
    strobeSequences: [],
  };
  const dmx = [...fixtures, fixture].sort((a, b) => a.address - b.address);
  return { show: { ...show, dmx }, clearField: true };
}

export function removeDmxFixture(show: TimelineShow, address: number): TimelineShow {
  const fixtures = listOf<DmxFixture>(show.dmx);
  if (!fixtures.some((fixture) => fixture?.address === address)) return show;
  return { ...show, dmx: fixtures.filter((fixture) => fixture?.address !== address) };
}

export function updateFixture(show: TimelineShow, address: number, change: (fixture: DmxFixture) => DmxFixture): TimelineShow {
  const fixtures = listOf<DmxFixture>(show.dmx);
  const index = fixtures.findIndex((fixture) => fixture?.address === address);
  if (index < 0) return show;
  const next = change(fixtures[index]!);
  if (next === fixtures[index]) return show;
  const dmx = [...fixtures];
  dmx[index] = next;
  return { ...show, dmx };
}

/** A channel field's text: a number above 0 is kept as typed, anything else removes the channel. */
export function channelMapWith(
  map: DmxFixture['channelMap'],
  key: DmxChannelKey,
  text: string,
): NonNullable<DmxFixture['channelMap']> {
  const value = text.trim() === '' ? Number.NaN : Number(text);
  const { [key]: _old, ...rest } = map ?? {};
  return Number.isFinite(value) && value > 0 ? { ...rest, [key]: value } : rest;
}

/** The colour lanes replaced by one lightning pattern over the show's length; strobe emptied, white kept. */
export function withLightning(
  show: TimelineShow,
  address: number,
  intensity: number,
  lengthSeconds: number,
  random?: () => number,
): TimelineShow {
  return updateFixture(show, address, (fixture) => ({ ...fixture, ...generateLightning(lengthSeconds, intensity, random) }));
}

/** Checkboxes "Input 1" … for the trigger tabs, at least one and at most eight. */
export const interruptInputCount = (triggerTabCount: number) => Math.min(Math.max(triggerTabCount, 1), MAX_INTERRUPT_INPUTS);

export function toggleInterruptInput(show: TimelineShow, index: number): TimelineShow {
  const current = listOf<number>(show.interruptInputs);
  const next = current.includes(index) ? current.filter((entry) => entry !== index) : [...current, index];
  return { ...show, interruptInputs: next.sort((a, b) => a - b) };
}

/** "Duration (s)" as shown: one decimal of a duration above 0, else empty. */
export function durationFieldText(show: TimelineShow): string {
  const ms = Number(show.duration ?? Number.NaN);
  return Number.isFinite(ms) && ms > 0 ? (ms / 1000).toFixed(1) : '';
}

/**
 * The field holds a duration the show's events run past: the show lasts until
 * its last event ends, and that is what the ruler shows and Send writes. Null
 * while the field's duration covers every event.
 */
export function durationFollowsNote(show: TimelineShow): string | null {
  const ms = Number(show.duration ?? Number.NaN);
  if (!Number.isFinite(ms) || ms <= 0) return null;
  const runs = showDurationSeconds(show);
  if (runs * 1000 <= ms + 50) return null;
  return `The events run to ${runs.toFixed(1)} s, so the show lasts until its last event ends: ${runs.toFixed(1)} s is what is shown and sent.`;
}

/** The duration a left field sets: whole milliseconds of at least 0.1 s, else none. */
export function durationFromField(text: string): string | null {
  const value = text.trim() === '' ? Number.NaN : Number(text);
  return Number.isFinite(value) && value >= SHORTEST_SHOW_FIELD_SECONDS ? String(Math.round(value * 1000)) : null;
}

/** The post-delay a left field sets, in milliseconds; 0 for anything that is not a number. */
export function postDelayFromField(text: string): number {
  const value = text.trim() === '' ? Number.NaN : Number(text);
  return Number.isFinite(value) ? Math.max(0, Math.round(value * 1000)) : 0;
}

export const postDelayFieldText = (show: TimelineShow) =>
  String((typeof show.postDelay === 'number' && Number.isFinite(show.postDelay) ? show.postDelay : 0) / 1000);

/** Whether the controller can hold a schedule: a description that is not known counts as able. */
export function hasRealTimeClock(payload: unknown): boolean {
  let value: unknown = payload;
  if (typeof payload === 'string') {
    if (payload.trim() === '') return true;
    try {
      value = JSON.parse(payload);
    } catch {
      return true;
    }
  }
  if (value === null || typeof value !== 'object') return true;
  const rtc = (value as { modules?: { rtc?: unknown } }).modules?.rtc;
  return rtc === true || rtc === 'true';
}

import { listOf, newSequenceId, roundTime, sequenceEnd, sortSequences } from './sequences';
import type { ActivationSequence, DmxFixture, TimelineShow } from './types';

const COLOUR_LANES = ['redSequences', 'greenSequences', 'blueSequences'] as const;

/**
 * A sorted lane with every run of overlapping events joined into one span; a
 * span keeps its earliest event's record (and id). Events that only touch stay
 * apart, as they do not overlap.
 */
export function uniteOverlaps(sorted: readonly ActivationSequence[]): ActivationSequence[] {
  const united: ActivationSequence[] = [];
  let span: ActivationSequence | undefined;
  let spanEnd = 0;
  for (const event of sorted) {
    if (span && event.start < spanEnd) {
      const end = Math.max(spanEnd, sequenceEnd(event));
      if (end > spanEnd) {
        span = { ...span, duration: roundTime(end - span.start) };
        spanEnd = end;
      }
      united[united.length - 1] = span;
      continue;
    }
    span = event;
    spanEnd = sequenceEnd(event);
    united.push(event);
  }
  return united;
}

function mergeFixture(fixture: DmxFixture, newId: () => string): DmxFixture {
  const white = listOf<ActivationSequence>(fixture?.whiteSequences);
  if (fixture?.hasWhite === true || white.length === 0) return fixture;
  const merged: DmxFixture = { ...fixture, whiteSequences: [] };
  for (const lane of COLOUR_LANES) {
    const copies = white.map((event) => ({ ...event, id: newId() }));
    merged[lane] = uniteOverlaps(sortSequences([...listOf<ActivationSequence>(fixture[lane]), ...copies]));
  }
  return merged;
}

/**
 * A fixture without a white channel shows white as red, green and blue together:
 * its white events move onto those three lanes, united with what is there.
 */
export function mergeDmxWhite(show: TimelineShow, newId: () => string = () => newSequenceId()): TimelineShow {
  if (!Array.isArray(show.dmx)) return show;
  let changed = false;
  const dmx = show.dmx.map((fixture) => {
    const merged = mergeFixture(fixture, newId);
    if (merged !== fixture) changed = true;
    return merged;
  });
  return changed ? { ...show, dmx } : show;
}

// A document stored in place of a device file whose read failed or timed out
// (the blank trigger, show.json's empty fallback) lets the editor go on, but it
// is not the device's file: it is never shown as saved, never offered as the
// device's version and never the base of a write. The mark goes with the very
// object, so any document stored from a real read or a confirmed write is
// unmarked by being another object.

import type { ShowResponse } from './types';

const standIns = new WeakSet<object>();

/** A marked copy of the document, to store in place of a file that could not be read. */
export function notReadStandIn(document: ShowResponse): ShowResponse {
  const copy = structuredClone(document);
  standIns.add(copy);
  return copy;
}

export const isNotRead = (document: ShowResponse | null | undefined): boolean => !!document && standIns.has(document);

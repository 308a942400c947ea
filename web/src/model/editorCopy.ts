import { EXTRA_TRIGGER_ENTRIES, type ShowResponse } from './types';

// The editor works on a deep copy of the stored document and tells unsaved
// changes by comparing the copy's JSON text with the text taken at load or save.

/**
 * A deep copy of a document, carried trigger entries included: a structured
 * clone or a JSON round trip drops symbol-keyed values, and the working copy
 * must keep them for the next save.
 */
export function cloneShowResponse(response: ShowResponse): ShowResponse {
  const copy = structuredClone(response);
  const extras = response[EXTRA_TRIGGER_ENTRIES];
  if (extras) copy[EXTRA_TRIGGER_ENTRIES] = extras;
  return copy;
}

// Documents are values: an edit returns a new document and nothing is changed
// in place (change detection by identity rests on that already), so the text
// of a document can be kept by identity and a redraw that tests an unchanged
// document costs nothing.
const textOf = new WeakMap<ShowResponse, string>();

/** The JSON text of a document; carried trigger entries are not part of it. */
export function documentText(response: ShowResponse): string {
  let text = textOf.get(response);
  if (text === undefined) {
    text = JSON.stringify(response);
    textOf.set(response, text);
  }
  return text;
}

export function hasUnsavedChanges(response: ShowResponse | null | undefined, baseline: string | null | undefined): boolean {
  if (!response || baseline === null || baseline === undefined) return false;
  return documentText(response) !== baseline;
}

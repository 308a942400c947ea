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

/** The baseline text of a document; carried trigger entries are not part of it. */
export function documentText(response: ShowResponse): string {
  return JSON.stringify(response);
}

export function hasUnsavedChanges(response: ShowResponse | null | undefined, baseline: string | null | undefined): boolean {
  if (!response || baseline === null || baseline === undefined) return false;
  return documentText(response) !== baseline;
}

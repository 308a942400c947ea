// The name a trigger is saved under in the device's library, as the save prompt checks it.

import { LIBRARY_NAME_LIMIT } from '../../../showfiles/library';

/** The typed text without spaces around it and without a trailing ".json" in any case. */
export const promptName = (text: string) => text.trim().replace(/\.json$/i, '');

/** The first check the name fails, or null when it can be saved. */
export function promptNameProblem(name: string): string | null {
  if (name === '') return 'Enter a name.';
  if (name.includes('/')) return "Names cannot contain '/'.";
  const length = `${name}.json`.length;
  if (length > LIBRARY_NAME_LIMIT) return `${length} characters; the device allows ${LIBRARY_NAME_LIMIT}.`;
  return null;
}

/** Whether the library already holds a file of that name. */
export const nameTaken = (files: readonly string[] | null, name: string) =>
  (files ?? []).some((file) => file.replace(/\.json$/i, '') === name);

// The show editor's state as a plain object for tests of the operations that
// read and change it, with the context those operations take.

import { applyUpdate, type Update } from '../stores/fieldStore';
import { initialShowEditorFields, type ShowEditorFields, type ShowEditorValue } from '../stores/ShowEditorProvider';
import { emptyLoaderMarks, type ShowFileContext, type ShowFileLimits } from '../showfiles/context';
import type { LibraryContext, LibraryFields } from '../showfiles/library';

export interface EditorKit {
  fields: ShowEditorFields;
  ctx: LibraryContext;
  library: Partial<LibraryFields>;
}

export function editorKit(fields: Partial<ShowEditorFields> = {}, options: { activeTab?: string | null; limits?: Partial<ShowFileLimits> } = {}): EditorKit {
  const state: ShowEditorFields = { ...initialShowEditorFields(), ...fields };
  const value = new Proxy(state, {
    get(target, key: string) {
      if (key.startsWith('set') && key.length > 3) {
        const field = (key.charAt(3).toLowerCase() + key.slice(4)) as keyof ShowEditorFields;
        return (update: Update<unknown>) => {
          (target as unknown as Record<string, unknown>)[field] = applyUpdate(update, target[field]);
        };
      }
      return target[key as keyof ShowEditorFields];
    },
  }) as unknown as ShowEditorValue;
  const library: Partial<LibraryFields> = {};
  const ctx: ShowFileContext = {
    editor: () => value,
    marks: emptyLoaderMarks(),
    activeTab: () => options.activeTab ?? null,
    limits: options.limits,
  };
  return { fields: state, library, ctx: { ...ctx, library: { set: (patch) => Object.assign(library, patch) } } };
}

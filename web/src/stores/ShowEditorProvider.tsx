import { createContext, useContext, useMemo, useState, type ReactNode } from 'react';
import type { StorageKind } from '../audio/storage';
import type { ShowResponse } from '../model/types';
import { DEFAULT_ZOOM_INDEX } from './constants';
import { applyUpdate, type Setters, type Update } from './fieldStore';

// Interface state of the workspace and the show editor. The value types of the
// editor's own pieces are refined by the screens that fill them.
export interface ShowEditorFields {
  timelineDeviceId: string | null;
  selectedShowId: string | number | null;
  selectedShowFilename: string;
  timelineEditorResponse: ShowResponse | null;
  timelineEditorBaseline: string | null;
  savingShowDeviceId: string | null;
  timelineZoomIndex: number;
  selectedTimelineClipId: string | null;
  timelineClipEditor: unknown;
  timelineClipEditorError: string | null;
  timelineOutputNameEditor: unknown;
  timelineOutputNameEditorError: string | null;
  timelineContextMenu: unknown;
  showDevicePickerOpen: boolean;
  showLoadMenuOpen: boolean;
  showSaveMenuOpen: boolean;
  saveFilenamePrompt: unknown;
  showAmbientDialog: boolean;
  showTriggerDialog: boolean;
  triggerInitDialog: unknown;
  ambientDialogPendingFile: string | null;
  ambientDialogPendingDirectory: string | null;
  /** Where the pending ambient file or folder lives: the saved sound's storage until one is picked from a listing. */
  ambientDialogPendingStorage: StorageKind | null;
  ambientDialogPickMode: 'file' | 'directory';
  ambientDialogMode: string;
  ambientDialogCustomOrder: string[];
  triggerDialogPendingFile: string | null;
  /** Where the pending trigger file lives: the saved sound's storage until a file is picked from a listing. */
  triggerDialogPendingStorage: StorageKind | null;
  activeInputTab: number;
  triggerOptionsOpen: boolean;
  activeManualTestingTab: string;
  dmxAddressInput: string;
}

export function initialShowEditorFields(): ShowEditorFields {
  return {
    timelineDeviceId: null,
    selectedShowId: null,
    selectedShowFilename: 'show.json',
    timelineEditorResponse: null,
    timelineEditorBaseline: null,
    savingShowDeviceId: null,
    timelineZoomIndex: DEFAULT_ZOOM_INDEX,
    selectedTimelineClipId: null,
    timelineClipEditor: null,
    timelineClipEditorError: null,
    timelineOutputNameEditor: null,
    timelineOutputNameEditorError: null,
    timelineContextMenu: null,
    showDevicePickerOpen: false,
    showLoadMenuOpen: false,
    showSaveMenuOpen: false,
    saveFilenamePrompt: null,
    showAmbientDialog: false,
    showTriggerDialog: false,
    triggerInitDialog: null,
    ambientDialogPendingFile: null,
    ambientDialogPendingDirectory: null,
    ambientDialogPendingStorage: null,
    ambientDialogPickMode: 'file',
    ambientDialogMode: 'sequential',
    ambientDialogCustomOrder: [],
    triggerDialogPendingFile: null,
    triggerDialogPendingStorage: null,
    activeInputTab: 0,
    triggerOptionsOpen: false,
    activeManualTestingTab: 'outputs',
    dmxAddressInput: '',
  };
}

export type ShowEditorValue = ShowEditorFields & Setters<ShowEditorFields>;

const ShowEditorContext = createContext<ShowEditorValue | null>(null);

/** Setters that keep their identity for the provider's whole life. */
export function useFieldState<S extends object>(initial: () => S): S & Setters<S> {
  const [state, setState] = useState(initial);
  const setters = useMemo(() => {
    const out: Record<string, (update: unknown) => void> = {};
    for (const key of Object.keys(initial()) as Array<keyof S & string>) {
      out[`set${key.charAt(0).toUpperCase()}${key.slice(1)}`] = (update) =>
        setState((previous) => {
          const next = applyUpdate(update as Update<S[typeof key]>, previous[key]);
          return Object.is(next, previous[key]) ? previous : { ...previous, [key]: next };
        });
    }
    return out as Setters<S>;
    // The key set is fixed, so the setters are built once.
  }, []);
  return useMemo(() => ({ ...state, ...setters }), [state, setters]);
}

export function ShowEditorProvider({ children }: { children: ReactNode }) {
  const value = useFieldState(initialShowEditorFields);
  return <ShowEditorContext.Provider value={value}>{children}</ShowEditorContext.Provider>;
}

export function useShowEditor(): ShowEditorValue {
  const value = useContext(ShowEditorContext);
  if (!value) throw new Error('useShowEditor must be used within a ShowEditorProvider');
  return value;
}

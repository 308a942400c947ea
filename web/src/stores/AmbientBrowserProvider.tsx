import { createContext, useContext, useMemo, useRef, type MutableRefObject, type ReactNode } from 'react';
import { useFieldState } from './ShowEditorProvider';
import type { Setters } from './fieldStore';

// Interface state of the audio file browser. The holders keep their contents
// across redraws without causing one; the audio browser decides their use.
export interface AmbientBrowserFields {
  ambientStorageRefreshDeviceId: string | null;
  ambientAudioRefreshDeviceId: string | null;
  ambientPreviewDeviceId: string | null;
}

export interface AmbientBrowserHolders {
  /** Tail of the chain of audio-browser commands: each runs after the previous one. */
  ambientCommandQueueRef: MutableRefObject<Promise<unknown>>;
  ambientInFlightRef: MutableRefObject<Set<string>>;
  ambientPendingRef: MutableRefObject<Map<string, unknown>>;
  ambientFileCacheRef: MutableRefObject<Record<string, unknown>>;
  ambientBootstrapInFlightRef: MutableRefObject<boolean>;
  pendingBrowserFetchRef: MutableRefObject<unknown>;
  browserProcessedPayloadRef: MutableRefObject<Record<string, unknown>>;
}

export type AmbientBrowserValue = AmbientBrowserFields & Setters<AmbientBrowserFields> & AmbientBrowserHolders;

const AmbientBrowserContext = createContext<AmbientBrowserValue | null>(null);

const initialFields = (): AmbientBrowserFields => ({
  ambientStorageRefreshDeviceId: null,
  ambientAudioRefreshDeviceId: null,
  ambientPreviewDeviceId: null,
});

export function AmbientBrowserProvider({ children }: { children: ReactNode }) {
  const fields = useFieldState(initialFields);
  const holders: AmbientBrowserHolders = {
    ambientCommandQueueRef: useRef<Promise<unknown>>(Promise.resolve()),
    ambientInFlightRef: useRef(new Set<string>()),
    ambientPendingRef: useRef(new Map<string, unknown>()),
    ambientFileCacheRef: useRef<Record<string, unknown>>({}),
    ambientBootstrapInFlightRef: useRef(false),
    pendingBrowserFetchRef: useRef<unknown>(null),
    browserProcessedPayloadRef: useRef<Record<string, unknown>>({}),
  };
  // The holders are stable refs, so the value changes only with the fields.
  const value = useMemo(() => ({ ...fields, ...holders }), [fields]);
  return <AmbientBrowserContext.Provider value={value}>{children}</AmbientBrowserContext.Provider>;
}

export function useAmbientBrowser(): AmbientBrowserValue {
  const value = useContext(AmbientBrowserContext);
  if (!value) throw new Error('useAmbientBrowser must be used within an AmbientBrowserProvider');
  return value;
}

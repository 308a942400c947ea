import { createContext, useContext, useMemo, useRef, type MutableRefObject, type ReactNode } from 'react';
import { useFieldState } from './ShowEditorProvider';
import type { Setters } from './fieldStore';
import type { CachedListing, PendingBrowserFetch } from '../audio/browser';
import type { PendingAudioValue } from '../audio/audioSettings';

// Interface state of the audio file browser. The holders keep their contents
// across redraws without causing one; the audio browser decides their use.
export interface AmbientBrowserFields {
  ambientStorageRefreshDeviceId: string | null;
  ambientAudioRefreshDeviceId: string | null;
}

export interface AmbientBrowserHolders {
  /** Tail of the chain of audio-browser commands: each runs after the previous one. */
  /** Device id → the tail of that device's live audio values. */
  ambientCommandQueueRef: MutableRefObject<Map<string, Promise<unknown>>>;
  ambientInFlightRef: MutableRefObject<Set<string>>;
  ambientPendingRef: MutableRefObject<Map<string, PendingAudioValue>>;
  ambientFileCacheRef: MutableRefObject<Record<string, CachedListing>>;
  ambientBootstrapInFlightRef: MutableRefObject<boolean>;
  pendingBrowserFetchRef: MutableRefObject<PendingBrowserFetch | null>;
}

export type AmbientBrowserValue = AmbientBrowserFields & Setters<AmbientBrowserFields> & AmbientBrowserHolders;

const AmbientBrowserContext = createContext<AmbientBrowserValue | null>(null);

const initialFields = (): AmbientBrowserFields => ({
  ambientStorageRefreshDeviceId: null,
  ambientAudioRefreshDeviceId: null,
});

export function AmbientBrowserProvider({ children }: { children: ReactNode }) {
  const fields = useFieldState(initialFields);
  const holders: AmbientBrowserHolders = {
    ambientCommandQueueRef: useRef(new Map<string, Promise<unknown>>()),
    ambientInFlightRef: useRef(new Set<string>()),
    ambientPendingRef: useRef(new Map<string, PendingAudioValue>()),
    ambientFileCacheRef: useRef<Record<string, CachedListing>>({}),
    ambientBootstrapInFlightRef: useRef(false),
    pendingBrowserFetchRef: useRef<PendingBrowserFetch | null>(null),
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

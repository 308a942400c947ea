// A user action that would replace the Show Editor's unsaved edits (opening
// another controller or another trigger's tab, ↺ Refresh, opening a library or
// local file) asks first.
// The editor publishes which trigger holds unsaved edits; background work
// (filings, the refresh after a reconnect) never comes through here and keeps
// the edits behind its own notice.

import { create } from 'zustand';

export const discardQuestion = (trigger: string) => `Discard unsaved changes to ${trigger}?`;

interface PendingDiscard {
  trigger: string;
  proceed(): void;
  /** The user kept editing, or a newer request took the question over. */
  kept?: () => void;
}

export interface DiscardGuardState {
  /** The trigger whose working copy holds unsaved edits; null when nothing would be lost. */
  unsavedTrigger: string | null;
  /** The action waiting for the user's answer. */
  pending: PendingDiscard | null;
  setUnsavedTrigger(trigger: string | null): void;
  /** Runs the action now when no edits would be lost, else asks once and runs it only on Discard; `kept` runs otherwise. */
  confirmDiscard(action: () => void, kept?: () => void): void;
  discard(): void;
  keepEditing(): void;
  /** The editor is gone: nothing to ask about, and nothing the question held runs. */
  forget(): void;
}

export const useDiscardGuard = create<DiscardGuardState>()((set, get) => ({
  unsavedTrigger: null,
  pending: null,
  setUnsavedTrigger: (unsavedTrigger) => {
    if (get().unsavedTrigger === unsavedTrigger) return;
    const pending = get().pending;
    // The question follows what it asks about: once nothing would be lost (the
    // edits were saved meanwhile), it goes and the action runs.
    if (unsavedTrigger === null && pending) {
      set({ unsavedTrigger, pending: null });
      pending.proceed();
      return;
    }
    set({ unsavedTrigger });
  },
  confirmDiscard: (action, kept) => {
    const trigger = get().unsavedTrigger;
    if (trigger === null) {
      action();
      return;
    }
    // A second request while the question is open replaces the first: the user asked for the latest.
    const replaced = get().pending;
    set({ pending: { trigger, proceed: action, kept } });
    replaced?.kept?.();
  },
  discard: () => {
    const pending = get().pending;
    set({ pending: null });
    pending?.proceed();
  },
  keepEditing: () => {
    const pending = get().pending;
    set({ pending: null });
    pending?.kept?.();
  },
  forget: () => set({ unsavedTrigger: null, pending: null }),
}));

/** Runs the action through the guard. */
export const confirmDiscard = (action: () => void, kept?: () => void) => useDiscardGuard.getState().confirmDiscard(action, kept);

// Where the user is: the screen shown and the controller it is about. A status
// line text remembers the place it was reported from, and a screen shows only
// texts of its own place, so a switch in Manual Testing does not speak on WiFi
// Settings and a WiFi load does not speak for a Bluetooth controller.

import { useLayoutEffect } from 'react';
import { create } from 'zustand';

export interface StatusPlace {
  /** The screen (a workspace tab id, or "devices"); null: any screen of the device. */
  screen: string | null;
  deviceId: string | null;
  /**
   * The part of the screen a text belongs to (one section of a screen shown at a
   * time, or a group of controls with a status line of its own); null or absent:
   * the screen as a whole.
   */
  section?: string | null;
}

/** The section a screen shows now, set by the screen itself. */
export interface ShownSection {
  screen: string;
  name: string;
}

interface PlaceState {
  place: StatusPlace;
  section: ShownSection | null;
  setPlace(place: StatusPlace): void;
  setSection(section: ShownSection | null): void;
}

export const useStatusPlace = create<PlaceState>()((set, get) => ({
  place: { screen: null, deviceId: null },
  section: null,
  setPlace: (place) => {
    const current = get().place;
    if (current.screen !== place.screen || current.deviceId !== place.deviceId) set({ place: { screen: place.screen, deviceId: place.deviceId } });
  },
  setSection: (section) => {
    const current = get().section;
    if (current?.screen !== section?.screen || current?.name !== section?.name) set({ section });
  },
}));

const shownSectionOf = (state: PlaceState): string | null =>
  state.section && state.section.screen === state.place.screen ? state.section.name : null;

/** Where the user is now, with the section of the screen shown. */
export const currentPlace = (): StatusPlace => {
  const state = useStatusPlace.getState();
  const section = shownSectionOf(state);
  return section === null ? state.place : { ...state.place, section };
};

/**
 * The place a job about one device reports from: where the user is, while that
 * is the device's; else the device's own screen named (a recording on A ended
 * by opening B says so on A's Show Editor, not on B's).
 */
export function placeFor(deviceId: string, screen: string): StatusPlace {
  const here = currentPlace();
  return here.deviceId === deviceId ? here : { screen, deviceId };
}

/** The place a group of controls with a status line of its own reports from. */
export const sectionPlace = (section: string): StatusPlace => ({ ...useStatusPlace.getState().place, section });

export const samePlace = (a: StatusPlace | null, b: StatusPlace | null): boolean =>
  a !== null && b !== null && a.screen === b.screen && a.deviceId === b.deviceId && (a.section ?? null) === (b.section ?? null);

/**
 * Whether a text reported at the origin belongs on the screen at the place; a
 * text of no origin belongs everywhere. A text of a section shows only in that
 * section; the screen's own texts in every section of it.
 */
export function statusShownAt(origin: StatusPlace | null, place: StatusPlace): boolean {
  if (!origin) return true;
  const screenMatches = (origin.screen === null || origin.screen === place.screen) && origin.deviceId === place.deviceId;
  const section = origin.section ?? null;
  return screenMatches && (section === null || section === (place.section ?? null));
}

/**
 * The section of the screen shown now, for a screen whose parts each keep
 * their own status line (null: the screen as a whole). Set before the parts'
 * own effects run, so what they report is filed under it.
 */
export function useStatusSection(screen: string, name: string | null): void {
  useLayoutEffect(() => {
    useStatusPlace.getState().setSection(name === null ? null : { screen, name });
  }, [screen, name]);
  // Leaving, it clears only a section of its own: the next screen may have set its own already.
  useLayoutEffect(
    () => () => {
      if (useStatusPlace.getState().section?.screen === screen) useStatusPlace.getState().setSection(null);
    },
    [screen],
  );
}

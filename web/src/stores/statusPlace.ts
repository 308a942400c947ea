// Where the user is: the screen shown and the controller it is about. A status
// line text remembers the place it was reported from, and a screen shows only
// texts of its own place, so a switch in Manual Testing does not speak on WiFi
// Settings and a WiFi load does not speak for a Bluetooth controller.

import { create } from 'zustand';

export interface StatusPlace {
  /** The screen (a workspace tab id, or "devices"); null: any screen of the device. */
  screen: string | null;
  deviceId: string | null;
}

interface PlaceState {
  place: StatusPlace;
  setPlace(place: StatusPlace): void;
}

export const useStatusPlace = create<PlaceState>()((set, get) => ({
  place: { screen: null, deviceId: null },
  setPlace: (place) => {
    const current = get().place;
    if (current.screen !== place.screen || current.deviceId !== place.deviceId) set({ place });
  },
}));

export const currentPlace = (): StatusPlace => useStatusPlace.getState().place;

/** Whether a text reported at the origin belongs on the screen at the place; a text of no origin belongs everywhere. */
export function statusShownAt(origin: StatusPlace | null, place: StatusPlace): boolean {
  if (!origin) return true;
  return (origin.screen === null || origin.screen === place.screen) && origin.deviceId === place.deviceId;
}

import { createFieldStore } from './fieldStore';

// The WiFi tab's busy marks, per device and kind of action. They sit outside
// the tab because the workspace's periodic status read must hold off while one
// of them talks to the same device (its reply would end their wait). An action
// on one device never ends or replaces another device's mark; the single field
// of each kind names a device still marked (the latest), for views of one.
export type WifiMark = 'saving' | 'scanning' | 'gettingStatus';

export type WifiMarkFields = Record<WifiMark, string | null> & {
  /** Kind → device ids marked now. */
  held: Record<WifiMark, readonly string[]>;
};

export const initialWifiMarks = (): WifiMarkFields => ({
  saving: null,
  scanning: null,
  gettingStatus: null,
  held: { saving: [], scanning: [], gettingStatus: [] },
});

export const useWifiMarks = createFieldStore(initialWifiMarks());

export function setWifiMark(kind: WifiMark, deviceId: string): void {
  const { held } = useWifiMarks.getState();
  const ids = held[kind].includes(deviceId) ? held[kind] : [...held[kind], deviceId];
  useWifiMarks.setState({ [kind]: deviceId, held: { ...held, [kind]: ids } } as Partial<WifiMarkFields>);
}

/** Ends the device's mark; another device's mark of the kind stays. */
export function endWifiMark(kind: WifiMark, deviceId: string): void {
  const state = useWifiMarks.getState();
  if (!state.held[kind].includes(deviceId) && state[kind] !== deviceId) return;
  const ids = state.held[kind].filter((id) => id !== deviceId);
  const shown = state[kind] === deviceId ? (ids.at(-1) ?? null) : state[kind];
  useWifiMarks.setState({ [kind]: shown, held: { ...state.held, [kind]: ids } } as Partial<WifiMarkFields>);
}

/** Whether the device holds a mark of the kind. */
export const wifiMarked = (state: WifiMarkFields, kind: WifiMark, deviceId: string | null | undefined): boolean =>
  Boolean(deviceId) && (state.held[kind].includes(deviceId!) || state[kind] === deviceId);

/** A WiFi action is talking to the device now. */
export function wifiActionRunning(deviceId: string): boolean {
  const marks = useWifiMarks.getState();
  return wifiMarked(marks, 'saving', deviceId) || wifiMarked(marks, 'scanning', deviceId) || wifiMarked(marks, 'gettingStatus', deviceId);
}

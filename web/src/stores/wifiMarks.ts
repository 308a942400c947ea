import { createFieldStore } from './fieldStore';

// The WiFi tab's busy marks: the device each kind of action runs on. They sit
// outside the tab because the workspace's periodic status read must hold off
// while one of them talks to the same device (its reply would end their wait).
export type WifiMark = 'saving' | 'scanning' | 'gettingStatus';

export type WifiMarkFields = Record<WifiMark, string | null>;

export const initialWifiMarks = (): WifiMarkFields => ({ saving: null, scanning: null, gettingStatus: null });

export const useWifiMarks = createFieldStore(initialWifiMarks());

export function setWifiMark(kind: WifiMark, deviceId: string): void {
  useWifiMarks.setState({ [kind]: deviceId } as Partial<WifiMarkFields>);
}

/** Ends the mark if it still names the device: a later action on another device keeps its own. */
export function endWifiMark(kind: WifiMark, deviceId: string): void {
  if (useWifiMarks.getState()[kind] === deviceId) useWifiMarks.setState({ [kind]: null } as Partial<WifiMarkFields>);
}

/** A WiFi action is talking to the device now. */
export function wifiActionRunning(deviceId: string): boolean {
  const marks = useWifiMarks.getState();
  return marks.saving === deviceId || marks.scanning === deviceId || marks.gettingStatus === deviceId;
}

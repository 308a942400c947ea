// Busy marks per device: a save, a raw command, a Bluetooth-exclusive
// transfer, a sound preview. Each device's job sets and clears its own; a job on one controller
// never ends another's mark. Counted, so two jobs of one kind on one device
// end the mark only when both have ended.
//
// The single fields the screens read (the editor's savingShowDeviceId, the
// app's sendingCommandDeviceId and bleExclusiveDeviceId) follow along: a job
// names its device there when it starts and, when it ends, hands the field to
// another device still marked, else clears it, but only if it still names the
// job's own device.

import { create } from 'zustand';
import type { Update } from './fieldStore';
import { useAppStore } from './appStore';

export type DeviceMark = 'saving' | 'sending' | 'exclusive' | 'preview';

type Marks = Record<DeviceMark, Record<string, number>>;

const noMarks = (): Marks => ({ saving: {}, sending: {}, exclusive: {}, preview: {} });

export const useDeviceMarks = create<{ marks: Marks }>(() => ({ marks: noMarks() }));

export const hasMark = (marks: Marks, kind: DeviceMark, deviceId: string | null | undefined): boolean =>
  Boolean(deviceId && (marks[kind][deviceId] ?? 0) > 0);

type SlotSetter = (update: Update<string | null>) => void;

function slotOf(kind: DeviceMark, editorSlot?: SlotSetter): SlotSetter | undefined {
  if (kind === 'sending') return useAppStore.getState().setSendingCommandDeviceId;
  if (kind === 'exclusive') return useAppStore.getState().setBleExclusiveDeviceId;
  return editorSlot;
}

function change(kind: DeviceMark, deviceId: string, by: number): void {
  useDeviceMarks.setState((state) => {
    const count = Math.max(0, (state.marks[kind][deviceId] ?? 0) + by);
    const entry = { ...state.marks[kind] };
    if (count === 0) delete entry[deviceId];
    else entry[deviceId] = count;
    return { marks: { ...state.marks, [kind]: entry } };
  });
}

/** Marks the device busy with a job of this kind; the editor's slot is given for a save. */
export function beginMark(kind: DeviceMark, deviceId: string, editorSlot?: SlotSetter): void {
  change(kind, deviceId, 1);
  slotOf(kind, editorSlot)?.(deviceId);
}

/** Ends one job's mark; the shown slot moves on only when it still names this device. */
export function endMark(kind: DeviceMark, deviceId: string, editorSlot?: SlotSetter): void {
  change(kind, deviceId, -1);
  const still = useDeviceMarks.getState().marks[kind];
  if ((still[deviceId] ?? 0) > 0) return;
  const next = Object.keys(still)[0] ?? null;
  slotOf(kind, editorSlot)?.((old) => (old === deviceId ? next : old));
}

export function resetDeviceMarks(): void {
  useDeviceMarks.setState({ marks: noMarks() });
}

// What Manual Testing switched on, per device. The on-states belong to the
// controller, not to the panel: an output turned on stays shown on when the
// panel closes or another controller is opened, until its off has ended or
// the controller restarts (a new boot, its uptime falling, a reboot or a
// firmware update) or is removed. Held in memory only; what reads ON is the
// device's ledger (routes/offLedger.ts), kept across starts.

import { clearDevice, noteReport } from '../routes/offLedger';
import { createFieldStore } from './fieldStore';

export type OnOff = 'on' | 'off';

export interface ManualOutputFields {
  /** Device id → output id → what was last switched. */
  statesByDevice: Record<string, Record<string, OnOff>>;
  /** Device id → output id → PWM frequency chosen (0: plain on). */
  pwmByDevice: Record<string, Record<string, number>>;
  /** Device id → the DMX channel with a continuous strobe running. */
  strobeByDevice: Record<string, number>;
}

const EMPTY: Record<string, never> = {};

function put<T>(map: Record<string, Record<string, T>>, deviceId: string, key: string, value: T) {
  return { ...map, [deviceId]: { ...(map[deviceId] ?? {}), [key]: value } };
}

function without<T>(map: Record<string, T>, key: string): Record<string, T> {
  if (!(key in map)) return map;
  const { [key]: _gone, ...rest } = map;
  return rest;
}

export const useManualOutputStore = createFieldStore<
  ManualOutputFields,
  {
    mark(deviceId: string, outputId: string, state: OnOff): void;
    setPwm(deviceId: string, outputId: string, hz: number): void;
    setStrobe(deviceId: string, channel: number | null): void;
    /** The controller restarted (`restart`) or was removed: nothing it had on is on any more. */
    forget(deviceId: string, how?: { restart?: boolean }): void;
    /** A status report's boot and uptime (`inOrder`: see noteReport); a restart it shows is forgotten as one. */
    noteBoot(deviceId: string, boot: string, up: number, inOrder?: boolean): void;
  }
>({ statesByDevice: {}, pwmByDevice: {}, strobeByDevice: {} }, (set, get) => ({
  mark(deviceId, outputId, state) {
    set((s) => ({ statesByDevice: put(s.statesByDevice, deviceId, outputId, state) }));
  },
  setPwm(deviceId, outputId, hz) {
    set((s) => ({ pwmByDevice: put(s.pwmByDevice, deviceId, outputId, hz) }));
  },
  setStrobe(deviceId, channel) {
    set((s) => ({ strobeByDevice: channel === null ? without(s.strobeByDevice, deviceId) : { ...s.strobeByDevice, [deviceId]: channel } }));
  },
  forget(deviceId, how = {}) {
    // Nothing the page switched on there stands any more, on any screen.
    clearDevice(deviceId, how);
    set((s) => ({
      statesByDevice: without(s.statesByDevice, deviceId),
      strobeByDevice: without(s.strobeByDevice, deviceId),
    }));
  },
  noteBoot(deviceId, boot, up, inOrder = true) {
    if (noteReport(deviceId, boot, up, inOrder)) get().forget(deviceId, { restart: true });
  },
}));

export const outputStatesOf = (state: ManualOutputFields, deviceId: string | null | undefined): Record<string, OnOff> =>
  (deviceId ? state.statesByDevice[deviceId] : undefined) ?? EMPTY;
export const pwmOf = (state: ManualOutputFields, deviceId: string | null | undefined): Record<string, number> =>
  (deviceId ? state.pwmByDevice[deviceId] : undefined) ?? EMPTY;

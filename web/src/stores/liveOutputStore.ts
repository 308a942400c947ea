import { createFieldStore } from './fieldStore';

// The live output picture of a simulated controller; only the demo simulator
// writes it.

export interface LiveOutputState {
  /** Output ids "output-<n>" that are on now. */
  active: string[];
  /** Seconds into a running program. */
  position: number | null;
  /** The running program's length in seconds. */
  duration: number | null;
  /** The running trigger file name. */
  program: string | null;
  ambient: boolean;
  source: 'simulated';
}

export const DEFAULT_LIVE_OUTPUT: LiveOutputState = {
  active: [],
  position: null,
  duration: null,
  program: null,
  ambient: false,
  source: 'simulated',
};

export function liveOutputOf(
  byDevice: Record<string, LiveOutputState>,
  deviceId: string | null | undefined,
): LiveOutputState {
  return (deviceId ? byDevice[deviceId] : undefined) ?? DEFAULT_LIVE_OUTPUT;
}

export function createLiveOutputStore() {
  return createFieldStore<
    { byDevice: Record<string, LiveOutputState> },
    { publish(deviceId: string, state: LiveOutputState): void; reset(deviceId: string): void }
  >({ byDevice: {} }, (set) => ({
    publish(deviceId, state) {
      set((s) => ({ byDevice: { ...s.byDevice, [deviceId]: state } }));
    },
    /** Back to the resting picture; the ambient flag and the source carry over. */
    reset(deviceId) {
      set((s) => {
        const previous = s.byDevice[deviceId];
        return {
          byDevice: {
            ...s.byDevice,
            [deviceId]: {
              ...DEFAULT_LIVE_OUTPUT,
              ambient: previous?.ambient ?? false,
              source: previous?.source ?? 'simulated',
            },
          },
        };
      });
    },
  }));
}

export const useLiveOutputStore = createLiveOutputStore();

// Managed controllers are connected as soon as they are seen disconnected while
// the Device Manager is shown. A failure is announced at once, but its native
// text reaches the card only after a grace period, so a retry that succeeds
// meanwhile leaves no stale error behind.

import { useCallback, useEffect, useRef, useState } from 'react';
import { connectBleDevice } from '../../bridge/commands';
import { errorText } from '../../bridge/errors';
import { statusAt, useAppStore } from '../../stores/appStore';
import { autoConnectMarks } from '../../stores/autoConnectMarks';
import { DEMO_DEVICE_ID } from '../../stores/constants';
import { useShowEditor } from '../../stores/ShowEditorProvider';

export const CONNECT_RETRY_MS = 5000;
export const CONNECT_ERROR_DELAY_MS = 10000;

export interface CardErrors {
  cardErrors: Record<string, string>;
  setCardError(deviceId: string, text: string | null): void;
}

export function useCardErrors(): CardErrors & {
  deferError(deviceId: string, text: string): void;
  clearDeviceError(deviceId: string): void;
} {
  const [cardErrors, setCardErrors] = useState<Record<string, string>>({});
  const pending = useRef(new Map<string, string>());
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  const setCardError = useCallback((deviceId: string, text: string | null) => {
    setCardErrors((old) => {
      if (text === null) {
        if (!(deviceId in old)) return old;
        const { [deviceId]: _gone, ...rest } = old;
        return rest;
      }
      return { ...old, [deviceId]: text };
    });
  }, []);

  const clearDeviceError = useCallback(
    (deviceId: string) => {
      pending.current.delete(deviceId);
      const timer = timers.current.get(deviceId);
      if (timer !== undefined) clearTimeout(timer);
      timers.current.delete(deviceId);
      setCardError(deviceId, null);
    },
    [setCardError],
  );

  const deferError = useCallback(
    (deviceId: string, text: string) => {
      pending.current.set(deviceId, text);
      if (timers.current.has(deviceId)) return;
      timers.current.set(
        deviceId,
        setTimeout(() => {
          timers.current.delete(deviceId);
          const waiting = pending.current.get(deviceId);
          pending.current.delete(deviceId);
          if (waiting !== undefined) setCardError(deviceId, waiting);
        }, CONNECT_ERROR_DELAY_MS),
      );
    },
    [setCardError],
  );

  useEffect(() => {
    const waiting = timers.current;
    return () => {
      for (const timer of waiting.values()) clearTimeout(timer);
      waiting.clear();
    };
  }, []);

  return { cardErrors, setCardError, deferError, clearDeviceError };
}

export function useAutoConnect(errors: {
  deferError(deviceId: string, text: string): void;
  clearDeviceError(deviceId: string): void;
}): void {
  const snapshot = useAppStore((s) => s.scanSnapshot);
  const managed = useAppStore((s) => s.cachedManagedDevices);
  const { timelineDeviceId } = useShowEditor();
  const mounted = useRef(true);
  const { deferError, clearDeviceError } = errors;

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    const { inFlight, lastStart } = autoConnectMarks;
    const pinLocked = new Set(snapshot.pinRequiredDeviceIds ?? []);
    const now = Date.now();
    for (const entry of managed) {
      const { deviceId } = entry;
      // The demo controller is simulated in the page and has no radio to connect.
      if (deviceId === DEMO_DEVICE_ID || deviceId === timelineDeviceId) continue;
      if (inFlight.has(deviceId) || pinLocked.has(deviceId)) continue;
      const session = snapshot.discoveredDevices.find((s) => s.deviceId === deviceId);
      if (!session || session.connectionState !== 'disconnected') continue;
      const last = lastStart.get(deviceId);
      if (last !== undefined && now - last < CONNECT_RETRY_MS) continue;

      const name = entry.name || deviceId;
      inFlight.add(deviceId);
      lastStart.set(deviceId, now);
      const say = statusAt();
      say(`Connecting to ${name}\u2026`);
      connectBleDevice(deviceId)
        .then((next) => {
          const store = useAppStore.getState();
          store.setScanSnapshot(next);
          say(`Connected to ${name}.`);
          if (mounted.current) clearDeviceError(deviceId);
        })
        .catch((error) => {
          say(`Connection to ${name} failed.`);
          if (mounted.current) deferError(deviceId, errorText(error));
        })
        .finally(() => inFlight.delete(deviceId));
    }
  }, [snapshot, managed, timelineDeviceId, deferError, clearDeviceError]);
}

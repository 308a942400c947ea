// The motor driver over Bluetooth: the probe that finds it, the status poll
// while it runs or follows its dial, the actions of the panel and the steps
// that leave it stopped when the panel goes away.

import { useCallback, useEffect, useRef, useState } from 'react';
import * as ble from '../../routes/bleCommands';
import { motorGetStatus } from '../../routes/bleCommands';
import { errorText } from '../../bridge/errors';
import type { MotorStatus } from '../../bridge/types';
import { ampLimitSettings, endMotorSteps, inMotorOrder, pollOneAtATime, useOverloadFields } from '../../motor';
import { useOffGone } from './useOffGone';
import { isSuperseded } from '../../routes/replyWait';

export const MOTOR_POLL_MS = 1000;

export type Detected = 'unknown' | 'yes' | 'no';

const ignore = () => undefined;

// Every change of the motor waits for the one before it, so the steps that stop
// it when the panel closes are the last the device takes.
const motorSetSpeed = (id: string, speed: number) => inMotorOrder(id, () => ble.motorSetSpeed(id, speed));
const motorSetPotMode = (id: string, on: boolean) => inMotorOrder(id, () => ble.motorSetPotMode(id, on));
const motorSetEnable = (id: string, on: boolean) => inMotorOrder(id, () => ble.motorSetEnable(id, on));
const motorSetDirection = (id: string, direction: 'forward' | 'reverse') =>
  inMotorOrder(id, () => ble.motorSetDirection(id, direction));
const motorSetAmpLimit = (id: string, settings: Record<string, unknown>) =>
  inMotorOrder(id, () => ble.motorSetAmpLimit(id, settings));
const clampSpeed = (value: number) => Math.min(100, Math.max(0, Math.round(value)));

export function useMotorBle(deviceId: string | null, enabled: boolean) {
  const [status, setStatus] = useState<MotorStatus | null>(null);
  const [detected, setDetected] = useState<Detected>('unknown');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [speedOverride, setSpeedOverride] = useState<number | null>(null);
  const [fields, setFields] = useOverloadFields(status);
  const probed = useRef(false);
  const lastFault = useRef(false);
  const closedDevices = useRef(new Set<string>());

  // Probe: once per panel, the first time it can talk to the device.
  useEffect(() => {
    if (!enabled || !deviceId || probed.current) return;
    probed.current = true;
    setBusy(true);
    void (async () => {
      try {
        const first = await motorGetStatus(deviceId);
        if (!first) {
          setDetected('no');
          return;
        }
        let kept = first;
        // A motor on its dial keeps its speed; any other starts from standstill.
        if (!first.potMode && !closedDevices.current.has(deviceId)) {
          await motorSetSpeed(deviceId, 0);
          kept = (await motorGetStatus(deviceId)) ?? first;
        }
        setStatus(kept);
        setDetected('yes');
      } catch (failure) {
        setError(errorText(failure));
        setDetected('no');
      } finally {
        setBusy(false);
      }
    })();
  }, [enabled, deviceId]);

  const polling = enabled && deviceId !== null && status !== null && (status.potMode || status.enabled);
  useEffect(() => {
    if (!polling || !deviceId) return undefined;
    let stop: (() => void) | null = null;
    // The first read waits a period, as the probe has just read.
    const timer = setTimeout(() => {
      stop = pollOneAtATime(async () => {
        const next = await motorGetStatus(deviceId);
        if (next) setStatus(next);
      }, MOTOR_POLL_MS);
    }, MOTOR_POLL_MS);
    return () => {
      clearTimeout(timer);
      stop?.();
    };
  }, [polling, deviceId]);

  // A disable that went after all (owed, then sent once the device could be reached): the motor stands.
  useOffGone(deviceId, 'motor', () => setStatus((old) => (old ? { ...old, enabled: false } : old)));

  // A fault that has just come up stops the motor.
  useEffect(() => {
    const fault = status?.fault === true;
    if (fault && !lastFault.current && deviceId) {
      motorSetSpeed(deviceId, 0).catch(ignore);
      setSpeedOverride(0);
    }
    lastFault.current = fault;
  }, [status, deviceId]);

  // Closing the panel or leaving the device leaves the motor stopped, off its dial and disabled.
  // A sequence still running stops at its next step. The disable is the motor's off:
  // the device's reconciler drives it by whatever reaches the device, beside the queue
  // and the motor order (only the motor change in flight goes first), and owes it while
  // nothing does. The speed and the dial follow in the motor order.
  useEffect(() => {
    if (!deviceId) return undefined;
    closedDevices.current.delete(deviceId);
    return () => {
      closedDevices.current.add(deviceId);
      ble.motorSetEnable(deviceId, false).catch(ignore);
      motorSetSpeed(deviceId, 0).catch(ignore);
      motorSetPotMode(deviceId, false).catch(ignore);
    };
  }, [deviceId]);

  const run = useCallback(
    async (steps: (id: string, open: () => boolean) => Promise<unknown>) => {
      if (!deviceId) return;
      const open = () => !closedDevices.current.has(deviceId);
      setBusy(true);
      setError(null);
      try {
        await steps(deviceId, open);
        if (!open()) return;
        const next = await motorGetStatus(deviceId);
        if (next) setStatus(next);
        setDetected(next ? 'yes' : 'no');
        setSpeedOverride(null);
      } catch (failure) {
        // A step the Disable ended is no failure.
        if (!isSuperseded(failure)) setError(errorText(failure));
      } finally {
        setBusy(false);
      }
    },
    [deviceId],
  );

  // The Disable is an off: never behind a pending step, and it ends the steps still waiting.
  const disable = useCallback(async () => {
    if (!deviceId) return;
    endMotorSteps(deviceId);
    setError(null);
    try {
      await ble.motorDisableNow(deviceId);
      setStatus((old) => (old ? { ...old, enabled: false } : old));
    } catch (failure) {
      setError(errorText(failure));
      return;
    }
    // The poll ends with the motor disabled: what it draws and shows now is the device's own word, read once.
    if (closedDevices.current.has(deviceId)) return;
    try {
      const next = await motorGetStatus(deviceId);
      if (next && !closedDevices.current.has(deviceId)) setStatus(next);
    } catch (failure) {
      if (!isSuperseded(failure)) setError(errorText(failure));
    }
  }, [deviceId]);

  const refresh = useCallback(async () => {
    if (!deviceId) return;
    setBusy(true);
    try {
      const next = await motorGetStatus(deviceId);
      if (next) setStatus(next);
      setDetected(next ? 'yes' : 'no');
    } catch (failure) {
      setError(errorText(failure));
      setDetected('no');
    } finally {
      setBusy(false);
    }
  }, [deviceId]);

  return {
    status,
    detected,
    busy,
    error,
    speedOverride,
    fields,
    setFields,
    setSpeedOverride,
    refresh,
    toggleEnable: () => (status?.enabled ? disable() : run((id) => motorSetEnable(id, true))),
    reenable: () =>
      run(async (id, open) => {
        if (status?.potMode) await motorSetPotMode(id, false);
        if (!open()) return;
        await motorSetSpeed(id, 0);
        if (!open()) return;
        await motorSetEnable(id, true);
      }),
    setDial: (on: boolean) => run((id) => motorSetPotMode(id, on)),
    commitSpeed: (value: number) => run((id) => motorSetSpeed(id, clampSpeed(value))),
    setDirection: (direction: 'forward' | 'reverse') => run((id) => motorSetDirection(id, direction)),
    applyOverload: () => run((id) => motorSetAmpLimit(id, { ...ampLimitSettings(fields) })),
  };
}

export type MotorBle = ReturnType<typeof useMotorBle>;

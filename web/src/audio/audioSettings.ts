// Live volume and tone values sent while a slider moves: one queue for every
// command, at most one send per command name in flight and the newest value
// waiting behind it, so the device ends on the last value without a backlog.

import { sendBleCommand } from '../bridge/ble';
import { buildCommandText } from '../bridge/commandText';
import { errorText } from '../bridge/errors';
import { refreshSnapshot } from '../app/refreshSnapshot';
import { audioControl } from '../routes/deviceClient';
import { routeContextFor } from '../routes/useDeviceClient';
import { useAppStore } from '../stores/appStore';
import { commandDescriptor } from '../stores/constants';
import { controlNow, routeNow, storeSnapshot } from './deviceNow';

export interface PendingAudioValue {
  value: number;
  message: string;
}

export interface AudioSenderContext {
  openDeviceId: string | null;
  ambientCommandQueueRef: { current: Promise<unknown> };
  ambientInFlightRef: { current: Set<string> };
  ambientPendingRef: { current: Map<string, PendingAudioValue> };
}

const LAN_ACTIONS: Readonly<Record<string, string>> = { SET_VOLUME: 'volume', SET_BASS: 'bass', SET_TREBLE: 'treble' };

const setStatus = (text: string) => useAppStore.getState().setScanMessage(text);

async function sendOne(deviceId: string, command: string, value: number, message: string): Promise<void> {
  try {
    if (routeNow(deviceId) !== 'ble') {
      const action = LAN_ACTIONS[command];
      if (!action) {
        setStatus(`${command} is only available over Bluetooth.`);
        return;
      }
      await audioControl(await routeContextFor(deviceId), action, value);
    } else {
      const descriptor = commandDescriptor(useAppStore.getState().protocolInfo, command);
      const text = descriptor ? buildCommandText(descriptor, String(value)) : `${command}:${value}`;
      storeSnapshot(await sendBleCommand(deviceId, text));
    }
    setStatus(message);
  } catch (error) {
    await refreshSnapshot();
    setStatus(`${command} failed: ${errorText(error)}`);
  }
}

function enqueue(ctx: AudioSenderContext, deviceId: string, command: string, value: number, message: string): Promise<void> {
  ctx.ambientInFlightRef.current.add(command);
  const done = ctx.ambientCommandQueueRef.current
    .catch(() => undefined)
    .then(() => sendOne(deviceId, command, value, message))
    .finally(() => {
      ctx.ambientInFlightRef.current.delete(command);
      const next = ctx.ambientPendingRef.current.get(command);
      if (next) {
        ctx.ambientPendingRef.current.delete(command);
        void enqueue(ctx, deviceId, command, next.value, next.message);
      }
    });
  ctx.ambientCommandQueueRef.current = done;
  return done;
}

/**
 * Sends one live audio value to the open device. Resolves when this value's
 * send has ended, or at once when it only replaced a waiting value or was not sent.
 */
export function sendAudioSetting(ctx: AudioSenderContext, command: string, value: number, message: string, force = false): Promise<void> {
  const deviceId = ctx.openDeviceId;
  if (!deviceId) return Promise.resolve();
  const { canControl, activeCommand } = controlNow(deviceId);
  if (!canControl || (!force && activeCommand)) return Promise.resolve();
  if (ctx.ambientInFlightRef.current.has(command)) {
    ctx.ambientPendingRef.current.set(command, { value, message });
    return Promise.resolve();
  }
  return enqueue(ctx, deviceId, command, value, message);
}

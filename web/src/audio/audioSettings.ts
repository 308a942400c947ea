// Live volume and tone values sent while a slider moves: one queue per device,
// at most one send per device and command name in flight and the newest value
// waiting behind it, so the device ends on the last value without a backlog.
// A value takes its route when it is set, not when its turn comes.

import { channelOf } from '../routes/channel';
import { buildCommandText } from '../bridge/commandText';
import { refreshSnapshot } from '../app/refreshSnapshot';
import { audioControl } from '../routes/deviceClient';
import { routeContextFor } from '../routes/useDeviceClient';
import { statusAt, useAppStore } from '../stores/appStore';
import { currentPlace, type StatusPlace } from '../stores/statusPlace';
import { commandDescriptor } from '../stores/constants';
import { controlNow, routeNow, storeSnapshot } from './deviceNow';
import { failedText } from '../routes/refusal';

export interface PendingAudioValue {
  value: number;
  message: string;
  /** Where the value was set: its line is filed there, however long it waits. */
  place: StatusPlace;
  /** The device's route when the value was set. */
  route: 'ble' | 'wifi';
}

export interface AudioSenderContext {
  openDeviceId: string | null;
  ambientCommandQueueRef: { current: Map<string, Promise<unknown>> };
  ambientInFlightRef: { current: Set<string> };
  ambientPendingRef: { current: Map<string, PendingAudioValue> };
}

const LAN_ACTIONS: Readonly<Record<string, string>> = { SET_VOLUME: 'volume', SET_BASS: 'bass', SET_TREBLE: 'treble' };

async function sendOne(deviceId: string, command: string, { value, message, place, route }: PendingAudioValue): Promise<void> {
  const setStatus = statusAt(place);
  try {
    if (route !== 'ble') {
      const action = LAN_ACTIONS[command];
      if (!action) {
        setStatus(`${command} is only available over Bluetooth.`);
        return;
      }
      await audioControl(await routeContextFor(deviceId, { route }), action, value);
    } else {
      const descriptor = commandDescriptor(useAppStore.getState().protocolInfo, command);
      const text = descriptor ? buildCommandText(descriptor, String(value)) : `${command}:${value}`;
      storeSnapshot(await channelOf(deviceId).send(text));
    }
    setStatus(message);
  } catch (error) {
    await refreshSnapshot();
    setStatus(failedText(`${command}`, error));
  }
}

/** A waiting value belongs to its device and command: another device's value never takes its place or its device. */
const laneOf = (deviceId: string, command: string) => `${deviceId}\u0000${command}`;

function enqueue(ctx: AudioSenderContext, deviceId: string, command: string, pending: PendingAudioValue): Promise<void> {
  const lane = laneOf(deviceId, command);
  ctx.ambientInFlightRef.current.add(lane);
  const tails = ctx.ambientCommandQueueRef.current;
  const done = (tails.get(deviceId) ?? Promise.resolve())
    .catch(() => undefined)
    .then(() => sendOne(deviceId, command, pending))
    .finally(() => {
      ctx.ambientInFlightRef.current.delete(lane);
      const next = ctx.ambientPendingRef.current.get(lane);
      if (next) {
        ctx.ambientPendingRef.current.delete(lane);
        void enqueue(ctx, deviceId, command, next);
      }
    });
  tails.set(deviceId, done);
  void done.then(() => {
    if (tails.get(deviceId) === done) tails.delete(deviceId);
  });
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
  const pending: PendingAudioValue = { value, message, place: currentPlace(), route: routeNow(deviceId) };
  if (ctx.ambientInFlightRef.current.has(laneOf(deviceId, command))) {
    ctx.ambientPendingRef.current.set(laneOf(deviceId, command), pending);
    return Promise.resolve();
  }
  return enqueue(ctx, deviceId, command, pending);
}

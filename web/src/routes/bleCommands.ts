// The Bluetooth motor and output-settings commands, each one job on the
// device's channel and ended by the device's own answer. A disable is the
// motor's off, which the device's off reconciler drives (offs.ts).

import { parseAmpThresholds, parseMotorStatus } from '../bridge/ble';
import type { MotorStatus } from '../bridge/types';
import { channelOf } from './channel';
import { patchEntry } from './offLedger';

const json = JSON.stringify;

/**
 * The panel's Disable: the motor's off, beside the motor order; the steps
 * asked before it that still wait (in the order and in the queue) never go.
 */
export const motorDisableNow = (deviceId: string) => {
  const channel = channelOf(deviceId);
  channel.endWaiting('motor:dial');
  return channel.off('motor', { route: 'ble' });
};

export const motorSetEnable = (deviceId: string, enable: boolean) => {
  const text = `MOTOR_SET_ENABLE:${json({ enable })}`;
  return enable ? channelOf(deviceId).send(text, { control: 'motor', on: true }).then(() => undefined) : channelOf(deviceId).off('motor', { route: 'ble' });
};

export const motorSetSpeed = (deviceId: string, speed: number) =>
  channelOf(deviceId).send(`MOTOR_SET_SPEED:${json({ speed: Math.min(100, Math.max(0, Math.round(speed))) })}`, { control: 'motor' });

export const motorSetDirection = (deviceId: string, direction: string) =>
  channelOf(deviceId).send(`MOTOR_SET_DIRECTION:${json({ direction })}`, { control: 'motor' });

/** The dial has a control of its own: the motor's off (speed 0, disable) never drops a dial change. */
export const motorSetPotMode = async (deviceId: string, enable: boolean) => {
  const sent = await channelOf(deviceId).send(`MOTOR_SET_POT_MODE:${json({ enable })}`, { control: 'motor:dial' });
  // A motor on its dial runs the prop by itself: window close and restart leave it.
  patchEntry(deviceId, 'motor', { dial: enable });
  return sent;
};

export const motorSetAmpLimit = (deviceId: string, settings: Record<string, unknown>) =>
  channelOf(deviceId).send(`MOTOR_SET_AMP_LIMIT:${json(settings)}`);

/** The motor's status by the device's own reply to this read; undefined when the reply is no status. */
export async function motorGetStatus(deviceId: string, replyMs = 5000): Promise<MotorStatus | undefined> {
  const reply = await channelOf(deviceId).ask('MOTOR_GET_STATUS', { sendMs: 15000, replyMs });
  return parseMotorStatus(reply.payload);
}

export async function getOutputSettings(deviceId: string, replyMs = 5000): Promise<number[] | undefined> {
  const reply = await channelOf(deviceId).ask('GET_OUTPUT_SETTINGS', { sendMs: 15000, replyMs });
  return parseAmpThresholds(reply.payload);
}

export const setOutputSettings = (deviceId: string, thresholds: readonly number[]) =>
  channelOf(deviceId).send(
    `SET_OUTPUT_SETTINGS:${json({
      outputs: thresholds.map((amp, i) => ({ id: String(i + 1), amp_threshold: amp })),
    })}`,
  );

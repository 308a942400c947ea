// The Bluetooth motor and output-settings commands, each one job on the
// device's channel and ended by the device's own answer. A disable goes as an
// off of the motor: never superseded, owed across a link drop.

import { parseAmpThresholds, parseMotorStatus } from '../bridge/ble';
import type { MotorStatus } from '../bridge/types';
import { channelOf } from './channel';

const json = JSON.stringify;

export const motorSetEnable = (deviceId: string, enable: boolean) => {
  const text = `MOTOR_SET_ENABLE:${json({ enable })}`;
  return enable
    ? channelOf(deviceId).send(text, { control: 'motor' })
    : channelOf(deviceId).off('motor', 'motor disable', (ctx) => ctx.bleSend(text), { route: 'ble' });
};

export const motorSetSpeed = (deviceId: string, speed: number) =>
  channelOf(deviceId).send(`MOTOR_SET_SPEED:${json({ speed: Math.min(100, Math.max(0, Math.round(speed))) })}`, { control: 'motor' });

export const motorSetDirection = (deviceId: string, direction: string) =>
  channelOf(deviceId).send(`MOTOR_SET_DIRECTION:${json({ direction })}`, { control: 'motor' });

export const motorSetPotMode = (deviceId: string, enable: boolean) =>
  channelOf(deviceId).send(`MOTOR_SET_POT_MODE:${json({ enable })}`, { control: 'motor' });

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

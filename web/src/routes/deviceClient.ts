// One set of device operations whatever the route: each knows its Bluetooth
// command text and its LAN command, and refuses where it has no form on the
// device's route before anything is sent.

import { parseMotorStatus, replyFromSnapshot, sendBleCommandQuick } from '../bridge/ble';
import { lanLiveOutput, lanSendCommand, lanWriteFileStaged } from '../bridge/commands';
import { outputNumber } from '../bridge/models';
import type { BleScanSnapshot, LanCommandReply, MotorStatus, SentSnapshot } from '../bridge/types';
import { isLanRoute, routeLabel } from './connectionRoutes';
import type { ConnectionRouteId, ResolvedLanEndpoint } from './types';

export const STAGED_WRITE_THRESHOLD = 900;
export const MOTOR_KEEPALIVE_MS = 500;

export const NO_LAN_ENDPOINT = 'No LAN endpoint resolved — set a WiFi key and make sure the device is discoverable.';
export const NO_LIVE_OUTPUT_ENDPOINT = 'No LAN endpoint for live output.';
export const BLE_HAS_NO_LAN_ADDRESS = 'The ble route has no LAN address — media upload needs WiFi.';

export interface RouteContext {
  route: ConnectionRouteId;
  bleDeviceId: string;
  bleSend(commandText: string): Promise<SentSnapshot>;
  lan?: ResolvedLanEndpoint;
  /** Set by the device's channel: each LAN exchange of a context made outside a job goes through it. */
  lanSend?(command: string, args: Record<string, unknown>): Promise<LanCommandReply>;
  lanStaged?(file: string, content: string): Promise<unknown>;
  liveSend?(output: string, state: boolean): Promise<void>;
}

export class RouteUnsupportedError extends Error {
  readonly route: ConnectionRouteId;
  readonly op: string;

  constructor(route: ConnectionRouteId, op: string, hint?: string) {
    super(`${op} is not supported over ${routeLabel(route)}${hint ? ` — ${hint}` : ''}.`);
    this.name = 'RouteUnsupportedError';
    this.route = route;
    this.op = op;
  }
}

export type ActResult = { route: ConnectionRouteId; snapshot?: BleScanSnapshot };
export type ReadResult = { route: ConnectionRouteId; data?: unknown; snapshot?: BleScanSnapshot };

function endpointOf(ctx: RouteContext, missing = NO_LAN_ENDPOINT): ResolvedLanEndpoint {
  if (!ctx.lan) throw new Error(missing);
  return ctx.lan;
}

function lanExchange(ctx: RouteContext, command: string, args: Record<string, unknown>): Promise<LanCommandReply> {
  const { ip, tcpPort, keyB64 } = endpointOf(ctx);
  return ctx.lanSend ? ctx.lanSend(command, args) : lanSendCommand(ip, tcpPort, keyB64, command, args);
}

const refusal = (reply: LanCommandReply) => reply.detail || reply.status || 'unknown error';

/** One LAN command; a refusal by the device fails with "<command> rejected: <detail>". */
export async function lanCommand(
  ctx: RouteContext,
  command: string,
  args: Record<string, unknown> = {},
  label = command,
): Promise<LanCommandReply> {
  const reply = await lanExchange(ctx, command, args);
  if (reply.status !== 'ok') throw new Error(`${label} rejected: ${refusal(reply)}`);
  return reply;
}

/** The text a read reply carries: text as it is, nothing as empty, anything else as compact JSON. */
export function replyText(data: unknown): string {
  if (typeof data === 'string') return data;
  if (data === undefined || data === null) return '';
  return JSON.stringify(data);
}

const onLan = (ctx: RouteContext) => isLanRoute(ctx.route);
const json = (value: unknown) => JSON.stringify(value);
const clampSpeed = (speed: number) => Math.min(100, Math.max(0, Math.round(speed)));

async function act(ctx: RouteContext, command: string, args: Record<string, unknown>, bleText: string): Promise<ActResult> {
  if (onLan(ctx)) {
    await lanCommand(ctx, command, args);
    return { route: ctx.route };
  }
  return { route: ctx.route, snapshot: await ctx.bleSend(bleText) };
}

async function read(ctx: RouteContext, command: string, bleText: string): Promise<ReadResult> {
  if (onLan(ctx)) return { route: ctx.route, data: (await lanCommand(ctx, command, {})).data };
  return { route: ctx.route, snapshot: await ctx.bleSend(bleText) };
}

/** A LAN-only operation; `unsupported` is [op, hint] of its refusal over Bluetooth. */
function lanOnly(ctx: RouteContext, unsupported: readonly [string, string]): void {
  if (!onLan(ctx)) throw new RouteUnsupportedError(ctx.route, unsupported[0], unsupported[1]);
}

async function lanAct(ctx: RouteContext, command: string, args: Record<string, unknown>, unsupported: readonly [string, string]) {
  lanOnly(ctx, unsupported);
  await lanCommand(ctx, command, args);
  return { route: ctx.route };
}

async function lanText(ctx: RouteContext, command: string, args: Record<string, unknown>, unsupported: readonly [string, string]) {
  lanOnly(ctx, unsupported);
  return replyText((await lanCommand(ctx, command, args)).data);
}

async function lanData(ctx: RouteContext, command: string, unsupported: readonly [string, string]) {
  lanOnly(ctx, unsupported);
  return (await lanCommand(ctx, command, {})).data;
}

// Bluetooth has no way to carry a run limit: an "on" sent without it would
// leave the output or motor running until someone stops it.
const BLE_NO_LIMIT_HINT = 'the run limit cannot be sent over Bluetooth; use WiFi or switch it without a limit';

export interface SetOutputArgs {
  output: string;
  on: boolean;
  seconds?: number | null;
  pwmFreq?: number | null;
}

export async function setOutput(ctx: RouteContext, { output, on, seconds, pwmFreq }: SetOutputArgs): Promise<ActResult> {
  const given = (value: number | null | undefined): value is number => value !== undefined && value !== null;
  const timed = given(seconds) && seconds !== 0;
  if (onLan(ctx)) {
    if (given(pwmFreq)) throw new RouteUnsupportedError(ctx.route, 'PWM output control');
    await lanCommand(ctx, 'set_output', { output, state: on ? 'on' : 'off', ...(timed ? { seconds } : {}) });
    return { route: ctx.route };
  }
  if (timed && on) throw new RouteUnsupportedError(ctx.route, 'Timed output control', BLE_NO_LIMIT_HINT);
  const n = outputNumber(output);
  const text = given(pwmFreq) ? `OUTPUT_PWM:${n}:${pwmFreq}` : `${on ? 'OUTPUT_ON' : 'OUTPUT_OFF'}:${n}`;
  return { route: ctx.route, snapshot: await ctx.bleSend(text) };
}

export const readFile = (ctx: RouteContext, file: string) =>
  lanText(ctx, 'read_file', { file }, ['read_file', "use the device's native read command"]);

export const listFiles = (ctx: RouteContext, storage: string, path: string) =>
  lanText(ctx, 'list_files', { storage, path }, ['list_files', "use the device's native LIST_FILES command"]);

export const getStorage = (ctx: RouteContext) =>
  lanText(ctx, 'get_storage', {}, ['get_storage', "use the device's native GET_STORAGE command"]);

export async function lanIp(ctx: RouteContext): Promise<string> {
  if (!onLan(ctx)) throw new Error(BLE_HAS_NO_LAN_ADDRESS);
  return endpointOf(ctx).ip;
}

export const downloadFile = (ctx: RouteContext, args: Record<string, unknown>) =>
  lanAct(ctx, 'download_file', { ...args }, ['download_file', 'media upload needs a WiFi connection to the device']);

export const downloadStatus = (ctx: RouteContext) =>
  lanData(ctx, 'download_status', ['download_status', 'media upload is WiFi-only']);

/** Writes a device file; answers the MD5 the device reports, or an empty text. */
export async function writeFile(ctx: RouteContext, file: string, content: string, encoding = 'utf8'): Promise<string> {
  lanOnly(ctx, ['write_file', 'config write is only available over WiFi']);
  if (encoding === 'utf8' && new TextEncoder().encode(content).length > STAGED_WRITE_THRESHOLD) {
    const { ip, tcpPort, keyB64 } = endpointOf(ctx);
    const staged = ctx.lanStaged ? ctx.lanStaged(file, content) : lanWriteFileStaged(ip, tcpPort, keyB64, file, content);
    const answer = (await staged) as { md5?: unknown } | null;
    return typeof answer?.md5 === 'string' ? answer.md5 : '';
  }
  const data = (await lanCommand(ctx, 'write_file', { file, content, encoding })).data as { md5?: unknown } | null | undefined;
  return data !== null && typeof data === 'object' && typeof data.md5 === 'string' ? data.md5 : '';
}

export const setLed = (ctx: RouteContext, args: Record<string, unknown>) => act(ctx, 'set_led', args, `LED_ON:${json(args)}`);

export function audioControl(ctx: RouteContext, action: string, value?: number): Promise<ActResult> {
  const v = value ?? 0;
  const bleText =
    action === 'stop' ? 'STOP_AUDIO' : action === 'volume' ? `SET_VOLUME:${v}` : action === 'bass' ? `SET_BASS:${v}` : `SET_TREBLE:${v}`;
  return act(ctx, 'audio_control', value === undefined ? { action } : { action, value }, bleText);
}

export const runShow = (ctx: RouteContext) => act(ctx, 'run_show', {}, 'RUN_TRIGGER');
export const stopShow = (ctx: RouteContext) => act(ctx, 'stop_show', {}, 'STOP_ALL');
export const runTrigger = (ctx: RouteContext, trigger: number | string) =>
  act(ctx, 'run_trigger', { trigger }, `RUN_TRIGGER:${trigger}`);
export const requestTelemetry = (ctx: RouteContext) => read(ctx, 'request_telemetry', 'GET_SYSTEM');
export const getBuildInfo = (ctx: RouteContext) => read(ctx, 'get_build_info', 'GET_BUILD_INFO');
export const getOutputAmperage = (ctx: RouteContext) => read(ctx, 'get_output_amperage', 'GET_OUTPUT_AMPERAGE');
export const reboot = (ctx: RouteContext) => act(ctx, 'reboot', {}, 'REBOOT');

export const deleteFile = (ctx: RouteContext, file: string) =>
  lanAct(ctx, 'delete_file', { file }, ['delete_file', "use the device's native DELETE_FILE command"]);

export const deleteMedia = (ctx: RouteContext, file: string) =>
  act(ctx, 'delete_media', { file }, `DELETE_MEDIA:${json({ path: file })}`);

export interface OtaBeginArgs {
  url: string;
  variant?: string | null;
  sha256?: string | null;
}

export const otaBeginUrl = (ctx: RouteContext, { url, variant, sha256 }: OtaBeginArgs) =>
  lanAct(
    ctx,
    'ota_begin_url',
    { url, ...(variant ? { variant } : {}), ...(sha256 ? { sha256 } : {}) },
    ['ota_begin_url', "use the device's native OTA command"],
  );

export const otaStatus = (ctx: RouteContext) => lanData(ctx, 'ota_status', ['ota_status', 'BLE pushes progress frames instead']);
export const stopAll = (ctx: RouteContext) => act(ctx, 'stop_all', {}, 'STOP_ALL');
export const identify = (ctx: RouteContext) => lanAct(ctx, 'identify', {}, ['identify', 'no BLE IDENTIFY command']);
export const clearFault = (ctx: RouteContext) => lanAct(ctx, 'clear_fault', {}, ['clear_fault', 'no BLE CLEAR_FAULT command']);

export interface PlayAudioArgs {
  path: string;
  storage?: string | null;
  volume?: number | null;
}

export function playAudio(ctx: RouteContext, { path, storage, volume }: PlayAudioArgs): Promise<ActResult> {
  const withStorage = storage ? { storage } : {};
  return act(
    ctx,
    'play_audio',
    { file: path, ...withStorage, ...(volume !== undefined && volume !== null ? { volume } : {}) },
    `PLAY_AUDIO:${json({ path, ...withStorage })}`,
  );
}

export interface MotorControlArgs {
  action: 'run' | 'stop';
  speed: number;
  direction?: string | null;
  maxRunMs?: number | null;
}

export async function motorControl(ctx: RouteContext, { action, speed, direction, maxRunMs }: MotorControlArgs): Promise<ActResult> {
  const limited = maxRunMs !== undefined && maxRunMs !== null;
  if (onLan(ctx)) {
    const args =
      action === 'run'
        ? {
            action: 'run',
            speed: clampSpeed(speed),
            ...(direction ? { direction } : {}),
            ...(limited ? { max_run_ms: Math.max(0, Math.round(maxRunMs)) } : {}),
          }
        : { action: 'stop' };
    await lanCommand(ctx, 'motor_control', args);
    return { route: ctx.route };
  }
  if (action !== 'run') return { route: ctx.route, snapshot: await ctx.bleSend(`MOTOR_SET_ENABLE:${json({ enable: false })}`) };
  if (limited) throw new RouteUnsupportedError(ctx.route, 'Motor run limit', BLE_NO_LIMIT_HINT);
  // Each text waits for the previous; the first failure stops the rest, and what was sent stays.
  if (direction) await ctx.bleSend(`MOTOR_SET_DIRECTION:${json({ direction })}`);
  await ctx.bleSend(`MOTOR_SET_SPEED:${json({ speed: clampSpeed(speed) })}`);
  return { route: ctx.route, snapshot: await ctx.bleSend(`MOTOR_SET_ENABLE:${json({ enable: true })}`) };
}

// Controllers without a motor driver, or firmware that predates the command, say so instead of answering.
const NO_MOTOR_DETAILS = new Set(['no_motor', 'unknown_command']);

export async function motorGetStatus(ctx: RouteContext): Promise<MotorStatus | undefined> {
  if (onLan(ctx)) {
    const reply = await lanExchange(ctx, 'get_motor_status', {});
    if (reply.status !== 'ok') {
      if (reply.detail && NO_MOTOR_DETAILS.has(reply.detail)) return undefined;
      throw new Error(`get_motor_status rejected: ${refusal(reply)}`);
    }
    return parseMotorStatus(reply.data);
  }
  const text = 'MOTOR_GET_STATUS';
  return parseMotorStatus(replyFromSnapshot(await ctx.bleSend(text), ctx.bleDeviceId, text));
}

export const motorAmpLimit = (ctx: RouteContext, args: Record<string, unknown>) =>
  act(ctx, 'motor_amp', args, `MOTOR_SET_AMP_LIMIT:${json(args)}`);
export const motorPotMode = (ctx: RouteContext, enable: boolean) =>
  act(ctx, 'motor_pot_mode', { enable }, `MOTOR_SET_POT_MODE:${json({ enable })}`);
export const ackFaults = (ctx: RouteContext) => act(ctx, 'ack_faults', {}, 'ACK_FAULTS');
export const resetFaultCounts = (ctx: RouteContext) => act(ctx, 'reset_fault_counts', {}, 'RESET_FAULT_COUNTS');

/** A momentary output: nothing is awaited from the device. */
export async function liveOutput(ctx: RouteContext, output: string, state: boolean): Promise<void> {
  if (ctx.liveSend) return ctx.liveSend(output, state);
  const n = outputNumber(output);
  if (onLan(ctx)) {
    const { ip, keyB64 } = endpointOf(ctx, NO_LIVE_OUTPUT_ENDPOINT);
    await lanLiveOutput(ip, keyB64, `output${n}`, state);
    return;
  }
  await sendBleCommandQuick(ctx.bleDeviceId, `${state ? 'OUTPUT_ON' : 'OUTPUT_OFF'}:${n}`);
}

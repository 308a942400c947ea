// A controller behind the fake bridge for the channel tests: it keeps one
// pending command, records what reached it (in order, with the route), counts
// every reply and every end as the native session does, and lets a test hold
// a command's end (or its send) until it says so. Legacy controllers end a
// command in a later snapshot; secure ones with the send.

import type { BleDeviceSession, BleScanSnapshot, LanCommandReply } from '../bridge/types';
import { useAppStore } from '../stores/appStore';
import { deferred, type Deferred, type FakeBridge } from './fakeBridge';
import { session, snapshot } from './fixtures';

export interface LinkAnswer {
  /** A reply to file (a data command); none for a write. */
  payload?: string;
  /** False: the device answers ERROR. */
  ok?: boolean;
  detail?: string;
}

interface DeviceModel {
  protocol: 'legacy' | 'secure';
  connected: boolean;
  replyCount: number;
  endCount: number;
  lastEnd: BleDeviceSession['lastEnd'];
  reply: { command: string; payload: string } | null;
  pending: string | null;
  /** Ends a legacy controller has taken but not yet shown: they come with the next snapshot. */
  queued: Array<{ command: string; answer: LinkAnswer }>;
  /** A legacy controller's OK to a quick write came inside the pending command's chunked reply. */
  cut: boolean;
}

export class FakeLink {
  /** "<device> <route> <command text>" in the order they reached the devices. */
  readonly record: string[] = [];
  private readonly devices = new Map<string, DeviceModel>();
  private readonly answers = new Map<string, LinkAnswer>();
  private readonly heldSends = new Map<string, Deferred<void>>();
  private readonly heldEnds = new Map<string, Deferred<void>>();
  private readonly failures = new Map<string, string>();

  constructor(readonly bridge: FakeBridge) {
    bridge.on('get_ble_scan_snapshot', () => this.snapshot(true));
    bridge.on('send_ble_command', (args) => this.send(String(args.deviceId), String(args.commandText)));
    bridge.on('send_ble_command_quick', (args) => this.quick(String(args.deviceId), String(args.commandText)));
    bridge.on('lan_send_command', (args) => this.lan(args));
    bridge.on('lan_live_output', (args) => {
      this.record.push(`${this.deviceAt(String(args.ip))} wifi live ${String(args.output)} ${args.state ? 'on' : 'off'}`);
      return null;
    });
  }

  private readonly ips = new Map<string, string>();

  /** A device on the link; with `ip`, also reachable over the LAN there. */
  add(deviceId: string, protocol: 'legacy' | 'secure', ip?: string): this {
    this.devices.set(deviceId, {
      protocol,
      connected: true,
      replyCount: 0,
      endCount: 0,
      lastEnd: null,
      reply: null,
      pending: null,
      queued: [],
      cut: false,
    });
    if (ip) this.ips.set(ip, deviceId);
    useAppStore.getState().setScanSnapshot(this.snapshot(false));
    return this;
  }

  private deviceAt(ip: string): string {
    return this.ips.get(ip) ?? ip;
  }

  /** How the device answers `command` from now on (by command word). */
  answer(command: string, answer: LinkAnswer): this {
    this.answers.set(command, answer);
    return this;
  }

  /** The send of `command` does not return until `release` is called. */
  holdSend(command: string): Deferred<void> {
    const gate = deferred<void>();
    this.heldSends.set(command, gate);
    return gate;
  }

  /** The device takes `command` but ends it only once `release` is called. */
  holdEnd(command: string): Deferred<void> {
    const gate = deferred<void>();
    this.heldEnds.set(command, gate);
    return gate;
  }

  /** The native side fails every send of `command` with `text`. */
  /** Sends of `command` fail with `text` (null: they go again). */
  failSend(command: string, text: string | null): this {
    if (text === null) this.failures.delete(command);
    else this.failures.set(command, text);
    return this;
  }

  /** The Bluetooth link drops (or returns); the page sees it in the next snapshot it stores. */
  setConnected(deviceId: string, connected: boolean): void {
    this.devices.get(deviceId)!.connected = connected;
    useAppStore.getState().setScanSnapshot(this.snapshot(false));
  }

  snapshot(flush: boolean): BleScanSnapshot {
    const sessions: BleDeviceSession[] = [];
    for (const [deviceId, model] of this.devices) {
      if (flush) {
        for (const { command, answer } of model.queued.splice(0)) this.end(model, command, answer);
      }
      sessions.push(
        session(deviceId, {
          name: deviceId,
          connectionState: model.connected ? 'connected' : 'disconnected',
          commandCharacteristicReady: model.connected,
          notificationsSubscribed: model.connected,
          isAdoptionProtocol: model.protocol === 'secure',
          replyCount: model.replyCount,
          endCount: model.endCount,
          lastEnd: model.lastEnd,
          pendingCommand: model.pending,
          ...(model.reply ? { lastResponseCommand: model.reply.command, lastResponsePayload: model.reply.payload } : {}),
        }),
      );
    }
    return snapshot(sessions);
  }

  private end(model: DeviceModel, command: string, answer: LinkAnswer): void {
    if (model.pending === command) model.pending = null;
    if (answer.payload !== undefined && answer.ok !== false) {
      const cut = model.cut;
      model.cut = false;
      model.reply = { command, payload: cut ? answer.payload.slice(0, Math.ceil(answer.payload.length / 2)) : answer.payload };
      model.replyCount += 1;
    }
    model.endCount += 1;
    model.lastEnd = { command, ok: answer.ok !== false, detail: answer.detail ?? (answer.ok === false ? 'ERROR' : 'OK') };
  }

  private async send(deviceId: string, text: string): Promise<BleScanSnapshot> {
    const model = this.devices.get(deviceId);
    const command = text.split(':')[0]!;
    if (!model || !model.connected) throw 'Device is not connected';
    const failure = this.failures.get(command);
    if (failure !== undefined) throw failure;
    const held = this.heldSends.get(command);
    if (held) {
      this.heldSends.delete(command);
      await held.promise;
    }
    this.record.push(`${deviceId} ble ${text}`);
    // A new command clears the last reply and takes over whatever was pending.
    model.reply = null;
    model.pending = command;
    const answer = this.answers.get(command) ?? {};
    const gate = this.heldEnds.get(command);
    if (gate) {
      this.heldEnds.delete(command);
      void gate.promise.then(() => model.queued.push({ command, answer }));
      return this.snapshot(false);
    }
    if (model.protocol === 'secure') this.end(model, command, answer);
    else model.queued.push({ command, answer });
    return this.snapshot(false);
  }

  private quick(deviceId: string, text: string): null {
    const model = this.devices.get(deviceId);
    if (!model || !model.connected) throw 'Device is not connected';
    const failure = this.failures.get(text.split(':')[0]!);
    if (failure !== undefined) throw failure;
    this.record.push(`${deviceId} ble-quick ${text}`);
    // A legacy controller answers OK even to a quick write; inside a chunked reply it cuts that reply.
    if (model.protocol === 'legacy' && model.pending !== null) model.cut = true;
    return null;
  }

  private async lan(args: Record<string, unknown>): Promise<LanCommandReply> {
    const command = String(args.command);
    const failure = this.failures.get(command);
    if (failure !== undefined) throw failure;
    const held = this.heldSends.get(command);
    if (held) {
      this.heldSends.delete(command);
      await held.promise;
    }
    this.record.push(`${this.deviceAt(String(args.ip))} wifi ${command} ${JSON.stringify(args.args ?? {})}${args.urgent === true ? ' urgent' : ''}`);
    const answer = this.answers.get(command) ?? {};
    return answer.ok === false
      ? { id: '1', status: 'error', detail: answer.detail ?? 'refused' }
      : { id: '1', status: 'ok', data: answer.payload ?? null };
  }
}

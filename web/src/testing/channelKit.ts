// A controller behind the fake bridge for the channel tests: it keeps one
// pending command, records what reached it (in order, with the route), numbers
// and ends every command as the native session does (fakeSession.ts), and
// lets a test hold a command's end (or its send) until it says so. Legacy
// controllers end a command in a later snapshot. A secure controller's send
// waits for the exchange before it (the device's send lock), never gives it
// up, and answers once its own command has ended: by the device, by the reply
// limit (`timeout`, the send rejected) or by a dropped link; every end but
// the device's success rejects the send with its fixed phrase. DMX real-time
// frames go beside, as the native side writes them without waiting.
// The Bluetooth adapter can go and come back (setAdapter), as the native
// service sees a lost adapter: every link drops, nothing is listed, and a
// scan lists the devices again once it is back.

import type { BleDeviceSession, BleScanSnapshot, LanCommandReply } from '../bridge/types';
import { useAppStore } from '../stores/appStore';
import { deferred, type Deferred, type FakeBridge } from './fakeBridge';
import { SessionBook, withNumbers, type Sent } from './fakeSession';
import { session, snapshot } from './fixtures';

export interface LinkAnswer {
  /** A reply to file (a data command); none for a write. */
  payload?: string;
  /** False: the device answers ERROR. */
  ok?: boolean;
  detail?: string;
}

/** A fault for the next send of one command word only. */
export interface OnceFault {
  command: string;
  /** Taken and never answered. */
  silent?: boolean;
  /** Answered this much later than the others. */
  latencyMs?: number;
  /** Refused as the firmware refuses a command it cannot carry out (ERROR; a secure result InvalidArgs). */
  refused?: boolean;
}

/** The answer a once-fault gives in place of the usual one. */
const faulted = (fault: OnceFault, answer: Answer, protocol: string): Answer =>
  fault.refused ? { ok: false, detail: protocol === 'secure' ? 'InvalidArgs' : 'ERROR' } : answer;

/** An answer as the device sends it: `packed` when the read asked for MessagePack pieces. */
type Answer = LinkAnswer & { packed?: boolean };

interface DeviceModel {
  protocol: 'legacy' | 'secure';
  connected: boolean;
  /** In range of the adapter: a scan lists it. */
  inRange: boolean;
  /** Listed in the snapshots (a scan that does not find it drops its session). */
  listed: boolean;
  book: SessionBook;
  /** Ends a legacy controller has taken but not yet shown: they come with the next snapshot. */
  queued: Array<{ sent: Sent; answer: Answer }>;
  once: OnceFault[];
  /** A legacy controller's OK to a quick write came inside the pending command's chunked reply. */
  cut: boolean;
  /** A secure controller's send lock: settles when the exchange holding it has ended. */
  turn: Promise<void>;
  /** The secure exchange waiting for its end, told how it ended. */
  waiting: { seq: number; ended(how: 'device' | 'timeout' | 'link'): void } | null;
}

const refused = (answer: LinkAnswer) => answer.ok === false;

/** The native device service's secure reply limit (its Limits::secure_reply). */
export const SECURE_REPLY_MS = 15_000;
/** A legacy command text over this many bytes goes as a staged upload. */
const LEGACY_WRITE_BYTES = 512;
/** A legacy upload stage's acknowledgement limit (the harness's own). */
const LEGACY_STAGE_ACK_MS = 1000;

export class FakeLink {
  /** "<device> <route> <command text>" in the order they reached the devices. */
  readonly record: string[] = [];
  private readonly devices = new Map<string, DeviceModel>();
  private readonly answers = new Map<string, LinkAnswer>();
  private readonly heldSends = new Map<string, Deferred<void>>();
  private readonly heldEnds = new Map<string, Deferred<void>>();
  private readonly failures = new Map<string, string>();

  private adapterPresent = true;

  /** `secureReplyMs`: how long a secure send waits for its reply (the native limit unless a test shortens it). */
  constructor(
    readonly bridge: FakeBridge,
    private readonly options: { secureReplyMs?: number } = {},
  ) {
    bridge.on('get_ble_scan_snapshot', () => this.snapshot(true));
    bridge.on('send_ble_command', (args) => this.send(String(args.deviceId), String(args.commandText)));
    bridge.on('send_ble_command_quick', (args) => this.quick(String(args.deviceId), String(args.commandText)));
    bridge.on('start_ble_scan', () => this.scan());
    bridge.on('lan_send_command', (args) => this.lan(args));
    bridge.on('lan_live_output', (args) => {
      // A datagram: nobody answers it, and one to an address where nothing listens is lost without a word.
      if (!this.opens(String(args.ip), String(args.keyB64))) return null;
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
      inRange: true,
      listed: true,
      book: new SessionBook(),
      queued: [],
      once: [],
      cut: false,
      turn: Promise.resolve(),
      waiting: null,
    });
    if (ip) this.ips.set(ip, deviceId);
    useAppStore.getState().setScanSnapshot(this.snapshot(false));
    return this;
  }

  deviceAt(ip: string): string {
    return this.ips.get(ip) ?? ip;
  }

  /** Addresses nothing listens at any more (a device moved away), and devices whose WiFi is down. */
  private readonly gone = new Set<string>();
  private readonly wifiDown = new Set<string>();

  private listening(ip: string): boolean {
    const deviceId = this.ips.get(ip);
    return !this.gone.has(ip) && !(deviceId !== undefined && this.wifiDown.has(deviceId));
  }

  /** The device rejoins the network at `ip`; nothing listens at its old address. */
  moveLan(deviceId: string, ip: string): this {
    for (const [at, owner] of this.ips) {
      if (owner !== deviceId) continue;
      this.ips.delete(at);
      this.gone.add(at);
    }
    this.gone.delete(ip);
    this.ips.set(ip, deviceId);
    return this;
  }

  /** Device → the key its LAN frames must be sealed with (none set: any key opens). */
  private readonly keys = new Map<string, string>();

  /** The device opens only LAN frames sealed with `key`; others are dropped unopened (the sender times out). */
  sealWith(deviceId: string, key: string): this {
    this.keys.set(deviceId, key);
    return this;
  }

  /** Whether a frame sealed with `keyB64` opens at `ip`. */
  opens(ip: string, keyB64: string): boolean {
    const deviceId = this.ips.get(ip);
    const key = deviceId === undefined ? undefined : this.keys.get(deviceId);
    return this.listening(ip) && (key === undefined || key === keyB64);
  }

  /** The device's WiFi goes down (or comes back), whatever the route status has seen. */
  setWifi(deviceId: string, up: boolean): this {
    if (up) this.wifiDown.delete(deviceId);
    else this.wifiDown.add(deviceId);
    return this;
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

  /** The next send of `fault.command` to the device is silent or late. */
  once(deviceId: string, fault: OnceFault): this {
    this.devices.get(deviceId)!.once.push(fault);
    return this;
  }

  /**
   * The Bluetooth link drops (or returns); the page sees it in the next
   * snapshot it stores. The command still pending ends with the drop, as
   * `link`, before any poll shows the link gone.
   */
  setConnected(deviceId: string, connected: boolean): void {
    const model = this.devices.get(deviceId)!;
    if (!connected && model.connected) this.dropped(model);
    model.connected = connected;
    useAppStore.getState().setScanSnapshot(this.snapshot(false));
  }

  /** The device leaves (or comes back in) range; the next scan drops (or lists) its session. */
  setInRange(deviceId: string, inRange: boolean): void {
    const model = this.devices.get(deviceId)!;
    model.inRange = inRange;
    if (!inRange) this.setConnected(deviceId, false);
  }

  /**
   * The Bluetooth adapter goes (or comes back). Gone: every link drops (the
   * pending command ends as `link`), the snapshots list nothing and sends are
   * refused. Back: nothing is listed until a scan finds the devices again.
   */
  setAdapter(present: boolean): void {
    if (present === this.adapterPresent) return;
    this.adapterPresent = present;
    if (!present) {
      for (const model of this.devices.values()) {
        if (model.connected || model.listed) this.dropped(model);
        model.connected = false;
        model.listed = false;
      }
    }
    useAppStore.getState().setScanSnapshot(this.snapshot(false));
  }

  private dropped(model: DeviceModel): void {
    // What the controller had not answered yet is lost with the link.
    model.queued.splice(0);
    model.cut = false;
    model.book.linkLost();
    model.waiting?.ended('link');
  }

  // A scan's sync lists what is in range now; a session it drops keeps its
  // counts and ends, which belong to the device.
  private scan(): null {
    if (!this.adapterPresent) throw 'No system BLE adapter detected. Enable Bluetooth and retry the scan.';
    for (const model of this.devices.values()) {
      if (!model.inRange && model.listed) this.dropped(model);
      model.listed = model.inRange;
      if (model.inRange && !model.connected) model.connected = true;
    }
    return null;
  }

  snapshot(flush: boolean): BleScanSnapshot {
    const sessions: BleDeviceSession[] = [];
    for (const [deviceId, model] of this.devices) {
      if (flush) {
        for (const { sent, answer } of model.queued.splice(0)) this.end(model, sent, answer);
      }
      if (!model.listed) continue;
      sessions.push(
        withNumbers(
          session(deviceId, {
            name: deviceId,
            connectionState: model.connected ? 'connected' : 'disconnected',
            commandCharacteristicReady: model.connected,
            notificationsSubscribed: model.connected,
            isAdoptionProtocol: model.protocol === 'secure',
          }),
          model.book.fields(),
        ),
      );
    }
    return snapshot(sessions);
  }

  private end(model: DeviceModel, sent: Sent, answer: Answer): void {
    // An answer to a command already given up is never taken for a newer one.
    if (!model.book.isPending(sent.seq)) return;
    if (answer.payload !== undefined && answer.ok !== false) {
      const cut = model.cut;
      model.cut = false;
      // Cut MessagePack pieces cannot be decoded: the read ends without a reply.
      if (cut && answer.packed) {
        model.book.end(sent.seq, false, 'unreadable', `Completed ${sent.command} response with an empty payload: its MessagePack data could not be decoded.`);
        return;
      }
      model.book.replied(sent.seq, sent.command, cut ? answer.payload.slice(0, Math.ceil(answer.payload.length / 2)) : answer.payload);
    } else {
      model.book.end(sent.seq, answer.ok !== false, 'device', answer.detail ?? (answer.ok === false ? 'ERROR' : 'OK'));
    }
    if (model.waiting?.seq === sent.seq) model.waiting.ended('device');
  }

  // One secure exchange under the device's send lock: written once the one
  // before has ended, answered once its own has.
  private async secureSend(deviceId: string, model: DeviceModel, text: string, command: string): Promise<BleScanSnapshot & { sent: Sent }> {
    const before = model.turn;
    let release!: () => void;
    model.turn = new Promise<void>((resolve) => (release = resolve));
    try {
      await before;
      if (!model.connected) throw 'the link is down: Device is not connected';
      this.record.push(`${deviceId} ble ${text}`);
      const sent = model.book.announce(command);
      const how = new Promise<'device' | 'timeout' | 'link'>((resolve) => {
        model.waiting = { seq: sent.seq, ended: resolve };
      });
      let answer: Answer = this.answers.get(command) ?? {};
      const fault = model.once.findIndex((f) => f.command === command);
      const gate = this.heldEnds.get(command);
      if (fault >= 0) {
        const [once] = model.once.splice(fault, 1);
        answer = faulted(once!, answer, model.protocol);
        if (!once!.silent) setTimeout(() => this.end(model, sent, answer), once!.latencyMs ?? 0);
      } else if (gate) {
        this.heldEnds.delete(command);
        void gate.promise.then(() => this.end(model, sent, answer));
      } else {
        this.end(model, sent, answer);
      }
      const limit = setTimeout(() => {
        if (!model.book.isPending(sent.seq)) return;
        model.book.end(sent.seq, false, 'timeout', `v1 ${command} timed out waiting for device response`);
        model.waiting?.ended('timeout');
      }, this.options.secureReplyMs ?? SECURE_REPLY_MS);
      const ended = await how;
      clearTimeout(limit);
      model.waiting = null;
      if (ended === 'timeout') throw `timed out: v1 ${command} timed out waiting for device response`;
      if (ended === 'link') throw `the link is down: v1 ${command} responder dropped before reply`;
      // The device's refusal of a secure request rejects the send, as the native side does.
      if (refused(answer)) throw `refused: v1 ${command} failed with result code ${answer.detail ?? 'ERROR'}`;
      return { ...this.snapshot(false), sent };
    } finally {
      release();
    }
  }

  private answerLater(model: DeviceModel, sent: Sent, answer: Answer, ms: number): void {
    setTimeout(() => model.queued.push({ sent, answer }), ms);
  }

  private async send(deviceId: string, text: string): Promise<BleScanSnapshot & { sent: Sent }> {
    const model = this.devices.get(deviceId);
    const command = text.split(':')[0]!;
    if (!model || !model.listed || !model.inRange) throw 'the link is down: Device is not connected';
    // A full send to a controller still in range brings its dropped link up again first.
    if (!model.connected) model.connected = true;
    const failure = this.failures.get(command);
    if (failure !== undefined) throw failure;
    const held = this.heldSends.get(command);
    if (held) {
      this.heldSends.delete(command);
      await held.promise;
    }
    if (model.protocol === 'secure' && command.startsWith('DMX_')) {
      // A real-time frame: nothing answers it, so it ends as handed over, beside
      // whatever request is pending, which it neither waits for nor gives up.
      this.record.push(`${deviceId} ble ${text}`);
      const sent = model.book.quick(command);
      return { ...this.snapshot(false), sent };
    }
    if (model.protocol === 'secure') return this.secureSend(deviceId, model, text, command);
    if ((command === 'SAVE_FILE' || command === 'SET_SHOW') && text.length > LEGACY_WRITE_BYTES) {
      return this.legacyUpload(deviceId, model, text, command);
    }
    this.record.push(`${deviceId} ble ${text}`);
    // The new command takes its number; whatever was pending is given up
    // before it is written, and the last reply is cleared.
    const sent = model.book.announce(command);
    const answered = (snap: BleScanSnapshot) => ({ ...snap, sent });
    const answer: Answer = { ...(this.answers.get(command) ?? {}), packed: text.split(':').slice(1).includes('msgpack') };
    const fault = model.once.findIndex((f) => f.command === command);
    if (fault >= 0) {
      const [once] = model.once.splice(fault, 1);
      if (!once!.silent) this.answerLater(model, sent, faulted(once!, answer, model.protocol), once!.latencyMs ?? 0);
      return answered(this.snapshot(false));
    }
    const gate = this.heldEnds.get(command);
    if (gate) {
      this.heldEnds.delete(command);
      void gate.promise.then(() => model.queued.push({ sent, answer }));
      return answered(this.snapshot(false));
    }
    model.queued.push({ sent, answer });
    return answered(this.snapshot(false));
  }

  // A legacy staged upload: the native side answers it once every stage was
  // acknowledged, and rejects it with the phrase of its cause otherwise.
  private async legacyUpload(deviceId: string, model: DeviceModel, text: string, command: string): Promise<BleScanSnapshot & { sent: Sent }> {
    this.record.push(`${deviceId} ble ${text}`);
    const sent = model.book.announce(command);
    const fault = model.once.findIndex((f) => f.command === command);
    const [once] = fault >= 0 ? model.once.splice(fault, 1) : [];
    if (once?.silent) {
      await new Promise((resolve) => setTimeout(resolve, LEGACY_STAGE_ACK_MS));
      const detail = `Timed out waiting for SET_SHOW begin acknowledgement after ${LEGACY_STAGE_ACK_MS / 1000} second(s).`;
      model.book.end(sent.seq, false, 'timeout', detail);
      throw `timed out: ${detail}`;
    }
    await new Promise((resolve) => setTimeout(resolve, once?.latencyMs ?? 0));
    if (!model.connected) {
      const detail = `Lost the link while waiting for SET_SHOW begin acknowledgement.`;
      model.book.end(sent.seq, false, 'link', detail);
      throw `the link is down: ${detail}`;
    }
    if (once?.refused) {
      const detail = `the controller reported an error while handling ${command} begin: {"error":"refused"}`;
      model.book.end(sent.seq, false, 'device', detail);
      throw `refused: ${detail}`;
    }
    model.book.end(sent.seq, true, 'device');
    return { ...this.snapshot(false), sent };
  }

  private quick(deviceId: string, text: string): Sent {
    const model = this.devices.get(deviceId);
    if (!model || !model.connected) throw 'the link is down: Device is not connected';
    const failure = this.failures.get(text.split(':')[0]!);
    if (failure !== undefined) throw failure;
    this.record.push(`${deviceId} ble-quick ${text}`);
    // A legacy controller answers OK even to a quick write; inside a chunked reply it cuts that reply.
    // The native side takes that OK for the quick write's own when it knows one is owed, and the read
    // ends whole; it can still be cut where it cannot tell (an OK that came before the read was pending),
    // so the fake keeps the harder case, which the page must survive either way.
    if (model.protocol === 'legacy' && model.book.pending !== null) model.cut = true;
    // Beside the pending command, never in its place.
    return model.book.quick(text.split(':')[0]!);
  }

  private async lan(args: Record<string, unknown>): Promise<LanCommandReply> {
    const command = String(args.command);
    const ip = String(args.ip);
    if (this.gone.has(ip)) throw `TCP ${ip}:5886 connect timed out after 3000 ms`;
    if (!this.listening(ip)) throw `TCP :5886 connect to ${ip} failed: No route to host`;
    if (!this.opens(ip, String(args.keyB64))) throw `TCP ${ip}:5886 timed out after 10000 ms`;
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

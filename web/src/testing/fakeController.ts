// A scripted controller behind the fake bridge for the device-loading tests: it
// holds files, answers the load's Bluetooth commands with replies that arrive
// in a later snapshot (or with the send), keeps a record of the files it
// transferred, and the computer's file cache beside it.

import { md5 } from 'js-md5';
import type { BleCacheEntry, BleDeviceSession, BleScanSnapshot } from '../bridge/types';
import type { FakeBridge } from './fakeBridge';
import { SessionBook, withNumbers, type Sent } from './fakeSession';
import { session, snapshot } from './fixtures';

export interface ControllerScript {
  files: Record<string, string>;
  /**
   * Replies come with the send (secure protocol), in the next poll (legacy
   * protocol), or in every snapshot at once while the send's own answer comes
   * only after the next poll (a secure reply a poll picks up first, as on a busy
   * machine).
   */
  replyWith?: 'send' | 'poll' | 'poll-then-send';
  /** Command names that fail, with their error text. */
  failures?: Record<string, string>;
  /** Command names whose send never settles. */
  hangs?: string[];
  /** Command names that the controller takes but never answers: they stay pending. */
  silent?: string[];
  /** Command name → how long its send takes before it answers. */
  slow?: Record<string, number>;
  /** MD5 keys the controller leaves out of its GET_MD5S reply. */
  withoutMd5?: string[];
  /**
   * Faults for the next send of one command word only, as the simulated
   * controllers take them: taken and never answered, or answered this much
   * later while the send itself answers at once.
   */
  once?: Array<{ command: string; silent?: boolean; latencyMs?: number; refused?: boolean }>;
}

export const controllerJson = (outputs: number, inputs?: number, extra: Record<string, unknown> = {}) =>
  JSON.stringify({
    id: 'c',
    peripherals: {
      outputs: Array.from({ length: outputs }, (_, i) => ({ id: String(i + 1), type: 'switching' })),
      ...(inputs === undefined ? {} : { intputs: Array.from({ length: inputs }, (_, i) => ({ id: `input${i + 1}` })) }),
    },
    ...extra,
  });

export const triggerJson = (name: string, outputs = 0) =>
  JSON.stringify({
    enabled: true,
    triggers: [
      {
        id: 1,
        name,
        outputs: Array.from({ length: outputs }, (_, i) => ({ outputId: `output-${i + 1}`, name: `Out ${i + 1}`, activationSequences: [] })),
      },
    ],
  });

export const SHOW_JSON = JSON.stringify({ shows: [{ id: 0, name: 'Ambient', isEnabled: true, triggerType: 'manual', outputs: [] }] });

// The page's snapshot polling interval.
const POLL_MS = 300;

export class FakeController {
  /** The files sent to the computer, in order. */
  readonly transfers: string[] = [];
  readonly commands: string[] = [];
  readonly cache = new Map<string, BleCacheEntry>();
  /** The session's numbers, counts and ends, kept as the native side keeps them. */
  private readonly book = new SessionBook();
  /** A legacy reply taken but not yet shown: it comes with the next poll. */
  private waiting: { sent: Sent; payload: string } | null = null;
  /** False while the link is back but not ready for commands yet. */
  linkReady = true;
  /** True while the controller is out of reach: the session reads disconnected and sends are rejected. */
  away = false;

  /** The link drops: the pending command ends as `link`; `goAway` keeps it down until `comeBack`. */
  dropLink({ goAway = false }: { goAway?: boolean } = {}): void {
    this.book.linkLost();
    this.waiting = null;
    if (goAway) this.away = true;
  }

  comeBack(): void {
    this.away = false;
  }

  constructor(
    readonly deviceId: string,
    readonly script: ControllerScript,
  ) {}

  md5Of(file: string): string {
    return md5(this.script.files[file]!);
  }

  /** Fills the computer's cache with what the controller holds now. */
  primeCache(): void {
    for (const [file, content] of Object.entries(this.script.files)) {
      const key = file === 'show.json' ? 'show' : file === 'controller.json' ? 'controller' : file === 'system.json' ? 'system' : file;
      this.cache.set(key, { md5: md5(content), content });
    }
  }

  private session(): BleDeviceSession {
    return withNumbers(
      session(this.deviceId, {
        name: 'Porch',
        connectionState: this.away ? 'disconnected' : this.linkReady ? 'connected' : 'connecting',
        commandCharacteristicReady: this.linkReady && !this.away,
        notificationsSubscribed: this.linkReady && !this.away,
      }),
      this.book.fields(),
    );
  }

  snapshot(): BleScanSnapshot {
    const waiting = this.waiting;
    this.waiting = null;
    // A reply to a command given up meanwhile is never filed as a newer one's.
    if (waiting && this.book.isPending(waiting.sent.seq)) this.book.replied(waiting.sent.seq, waiting.sent.command, waiting.payload);
    return snapshot([this.session()]);
  }

  private readonly answers = new Map<string, string>();

  /** Answers the command with `payload` from now on. */
  answerWith(command: string, payload: string): this {
    this.answers.set(command, payload);
    return this;
  }

  private answer(name: string, argument: string): string | undefined {
    const scripted = this.answers.get(name);
    if (scripted !== undefined) return scripted;
    const files = this.script.files;
    const send = (file: string) => {
      if (!(file in files)) return JSON.stringify({ error: 'not found' });
      this.transfers.push(file);
      return files[file];
    };
    switch (name) {
      case 'GET_MD5S': {
        const map: Record<string, string> = {};
        for (const [file, content] of Object.entries(files)) {
          const key = file.replace(/\.json$/, '');
          if (!this.script.withoutMd5?.includes(key)) map[file] = md5(content);
        }
        return JSON.stringify(map);
      }
      case 'GET_SHOW':
        return send('show.json');
      case 'GET_CONTROLLER':
        return send('controller.json');
      case 'GET_SYSTEM':
        return send('system.json');
      case 'GET_TRIGGER':
        return send(argument.replace(/^msgpack:\/*/, ''));
      case 'LIST_FILES':
        return JSON.stringify({ files: Object.keys(files).map((file) => ({ name: `/${file}`, size: files[file]!.length, type: 'file' })) });
      case 'GET_BUILD_INFO':
        return JSON.stringify({ version: '2.0.0' });
      case 'GET_AUDIO_STATE':
        return JSON.stringify({ volume: 60, bass: 0, treble: 2 });
      default:
        return undefined;
    }
  }

  install(bridge: FakeBridge): this {
    bridge.on('get_ble_scan_snapshot', () => this.snapshot());
    bridge.on('send_ble_command', (args) => {
      const text = String(args.commandText);
      this.commands.push(text);
      const colon = text.indexOf(':');
      const name = colon < 0 ? text : text.slice(0, colon);
      const argument = colon < 0 ? '' : text.slice(colon + 1);
      if (this.away) return Promise.reject('the link is down: the device is not connected');
      const failure = this.script.failures?.[name];
      if (failure !== undefined) return Promise.reject(failure);
      if (this.script.hangs?.includes(name)) return new Promise(() => undefined);
      const refusal = this.script.once?.findIndex((f) => f.command === name && f.refused) ?? -1;
      if (refusal >= 0) {
        this.script.once!.splice(refusal, 1);
        return Promise.reject(`${name} refused: busy`);
      }
      // The command takes its number as it is written, giving up whatever was pending.
      const sent = this.book.announce(name);
      const answered = (snap: BleScanSnapshot) => ({ ...snap, sent });
      if (this.script.silent?.includes(name)) return answered(snapshot([this.session()]));
      const fault = this.script.once?.findIndex((f) => f.command === name) ?? -1;
      if (fault >= 0) {
        const [once] = this.script.once!.splice(fault, 1);
        // A late answer to a command given up meanwhile is never filed as a newer one's.
        if (!once!.silent) setTimeout(() => this.book.isPending(sent.seq) && !this.away && void this.respond(sent, argument), once!.latencyMs ?? 0);
        return answered(snapshot([this.session()]));
      }
      const delay = this.script.slow?.[name];
      if (delay !== undefined) {
        return new Promise((resolve) => setTimeout(resolve, delay))
          .then(() => (this.away ? Promise.reject('the link is down: the device is not connected') : this.respond(sent, argument)))
          .then(answered);
      }
      const response = this.respond(sent, argument);
      return response instanceof Promise ? response.then(answered) : answered(response);
    });
    bridge.on('load_ble_file_cache', () => Object.fromEntries(this.cache));
    bridge.on('save_ble_cache_entry', (args) => {
      this.cache.set(String(args.key), { md5: String(args.md5), content: String(args.content) });
      return null;
    });
    bridge.answer('debug_log', null);
    return this;
  }

  private respond(sent: Sent, argument: string): BleScanSnapshot | Promise<BleScanSnapshot> {
    const name = sent.command;
    const payload = this.answer(name, argument);
    if (payload === undefined) {
      if (this.book.isPending(sent.seq)) this.book.end(sent.seq, true, 'device');
      return snapshot([this.session()]);
    }
    if (this.script.replyWith === 'poll') {
      this.waiting = { sent, payload };
      return snapshot([this.session()]);
    }
    if (this.book.isPending(sent.seq)) this.book.replied(sent.seq, name, payload);
    if (this.script.replyWith === 'poll-then-send') {
      return new Promise((resolve) => setTimeout(() => resolve(snapshot([this.session()])), POLL_MS + 100));
    }
    return snapshot([this.session()]);
  }
}

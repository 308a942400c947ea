// A world of simulated controllers for the off ledger's generated sequences,
// and the page driven in it. The world keeps what each controller has on,
// where it is on the network (only its current address answers, and only
// frames sealed with its own key open there), whether its WiFi is up (apart
// from what the route status has seen), its boot, and the native side's
// live-output heartbeats, which resend each "on" every 500 ms of fake time
// until the live off for that address.
//
// The sequences talk to a `LedgerBackend`: this file's page backend plays
// them on the page's fakes; another backend can play the same commands on
// the real native side.

import { vi } from 'vitest';
import { forgetReceived, receivedCount, useFaultStore } from '../faults/faultStore';
import { channelOf, openChannels, restartChannels } from '../routes/channel';
import * as ops from '../routes/deviceClient';
import { motorSetPotMode } from '../routes/bleCommands';
import { removalFinished, sendOffsBeforeClose, sendOffsBeforeRemoval } from '../routes/letGo';
import { awaitRestart, entryOf, heartbeatsOf, readsOn, useOffLedger, type LedgerEntry } from '../routes/offLedger';
import { endsByItself } from '../routes/offs';
import { useLanStore } from '../stores/lanStore';
import { useRouteStore } from '../stores/routeStore';
import { FakeLink } from './channelKit';
import type { FakeBridge } from './fakeBridge';
import { holdKey, setSerial } from './routeKit';

export type Route = 'ble' | 'wifi';
/** Controls beside the outputs: the DMX strobe (Bluetooth only) and the motor (enabled over Bluetooth, run over WiFi). */
export type Other = 'strobe' | 'motor';
/** How an other control is switched on: a strobe timed (seconds) or continuous (0); a motor by its route. */
export interface OtherOn {
  route: Route;
  seconds?: number;
}
export type ReportKind = 'new-boot' | 'same-boot' | 'no-uptime' | 'out-of-order';
/** What lights the LED strip: a pattern, a fill, one pixel. */
export type LedLight = 'pattern' | 'fill' | 'pixel';

/** What a sequence can do, and what it can see, whatever plays it. */
export interface LedgerBackend {
  readonly devices: readonly string[];
  readonly outputs: readonly number[];
  outputOn(deviceId: string, n: number, route: Route, live: boolean): Promise<void>;
  outputOff(deviceId: string, n: number): Promise<void>;
  otherOn(deviceId: string, control: Other, how: OtherOn): Promise<void>;
  otherOff(deviceId: string, control: Other): Promise<void>;
  /** The controller takes `command` next but ends it only at `endHeld` (or a settle): a long exchange. */
  holdEnd(deviceId: string, command: 'GET_SHOW' | 'DMX_STROBE'): Promise<void>;
  endHeld(deviceId: string): Promise<void>;
  /** A Reboot the controller accepted over Bluetooth; it has not restarted yet. */
  rebootAccepted(deviceId: string): Promise<void>;
  /** The controller restarts on it, and its link drops. */
  rebootRestarts(deviceId: string): Promise<void>;
  /** The Bluetooth link drops or comes back. */
  bleLink(deviceId: string, up: boolean): Promise<void>;
  /** The controller's WiFi goes or comes back (the route status does not see it). */
  wifi(deviceId: string, up: boolean): Promise<void>;
  /** A route check: what the route status sees now. */
  checkRoute(deviceId: string): Promise<void>;
  /** The controller rejoins at another address and is proven there. */
  move(deviceId: string): Promise<void>;
  /** The controller is given a new key over its Bluetooth link, and the page holds it. */
  rekey?(deviceId: string): Promise<void>;
  /**
   * Every heartbeat the native side runs for the output goes to the
   * controller's address sealed with its key, wherever the page holds them
   * both (elsewhere it cannot know them).
   */
  heartbeatOpens?(deviceId: string, n: number): boolean;
  /** The page's route for the device. */
  setRoute(deviceId: string, route: Route): Promise<void>;
  report(deviceId: string, kind: ReportKind): Promise<void>;
  /** Window close, then the application started again with the kept ledger. */
  closeAndRestart(): Promise<void>;
  /** The application gone without its offs (a crash), started again. */
  crashAndRestart(): Promise<void>;
  /** Brings `routes` back for every device and lets time pass beyond every back-off. */
  settle(routes: 'ble' | 'wifi' | 'both'): Promise<void>;

  /** The control reads ON on the device's screens. */
  readsOn(deviceId: string, n: number): boolean;
  /** The simulated controller has the output on. */
  onAtController(deviceId: string, n: number): boolean;
  /** The other control reads ON. */
  otherReadsOn(deviceId: string, control: Other): boolean;
  /** What of the other control the controller has on: the strobe; the motor enabled, or running. */
  otherAtController(deviceId: string, control: Other): { on: boolean; enabled?: boolean; running?: boolean };
  /** The native side still sends a heartbeat for the output to some address. */
  heartbeatRunning(deviceId: string, n: number): boolean;
  /** Offs that took effect at a controller: "<device> <n>". */
  offsTaken(): string[];
  /** Off promises the page handed out that never settled. */
  unsettledOffs(): number;

  // What follows a backend may leave out: the sequences then do without those commands.

  /** The LED strip lit over Bluetooth, and its off (only Bluetooth has one). */
  ledOn?(deviceId: string, how: LedLight): Promise<void>;
  ledOff?(deviceId: string): Promise<void>;
  ledReadsOn?(deviceId: string): boolean;
  ledLit?(deviceId: string): boolean;
  /** The motor put on its dial (or taken off it) over Bluetooth. */
  motorDial?(deviceId: string, on: boolean): Promise<void>;
  /** The controller refuses the next off of an output that reaches it over WiFi. */
  refuseNextOff?(deviceId: string): Promise<void>;
  /** The output's row says its off was refused. */
  offRefused?(deviceId: string, n: number): boolean;
  /** The device removed: its offs first, then the unmanage, which may fail. */
  remove?(deviceId: string, unmanageFails: boolean): Promise<void>;
  /** The page still holds the device (not removed). */
  managed?(deviceId: string): boolean;
  /** A firmware update the controller accepted over `route`; it has not restarted on it yet. */
  updateAccepted?(deviceId: string, route: Route): Promise<void>;
  /** The controller restarts on the update: over Bluetooth its link drops, over WiFi its route stops answering a while. */
  updateRestarts?(deviceId: string, route: Route): Promise<void>;
  /** A sound preview (Manual Testing, over Bluetooth), or the show started with Play. */
  soundOn?(deviceId: string, sound: Sound): Promise<void>;
  /** The user's stop of the preview or the show. */
  soundOff?(deviceId: string, sound: Sound): Promise<void>;
  soundReadsOn?(deviceId: string, sound: Sound): boolean;
  /** The controller plays it now. */
  soundAtController?(deviceId: string, sound: Sound): boolean;
  /** The show started with Play ends by itself, and a report says so. */
  showEnds?(deviceId: string): Promise<void>;
  /** The controller plays a show and sound of its own (the prop triggered it; the preview ends), and a report says so. */
  ownSound?(deviceId: string): Promise<void>;
  /** The controller plays a sound of its own now: offs taken then list "<device> own-sound". */
  ownSoundPlays?(deviceId: string): boolean;
}

/** A sound the page starts: a preview, or a show with Play. */
export type Sound = 'audio' | 'show';

interface Controller {
  id: string;
  ip: string;
  key: string;
  serial: string;
  /** Names its boot (else only its uptime tells a restart). */
  namesBoot: boolean;
  boot: number;
  /** Fake-clock time of its boot: its uptime runs with the clock. */
  bootAt: number;
  on: Set<number>;
  /** Fake-clock time the strobe ends by itself (Infinity: continuous), or null when off. */
  strobeUntil: number | null;
  motorEnabled: boolean;
  motorRunning: boolean;
  motorDial: boolean;
  led: boolean;
  preview: boolean;
  /** The show started with Play runs. */
  show: boolean;
  /** A show and sound of the controller's own run. */
  own: boolean;
  /** Refuses the next output off over WiFi. */
  refuseOff: boolean;
  ble: boolean;
  wifi: boolean;
}

/** The page switches output `n` on (or holds it: a live on) over `route`, as its screens do. */
export function switchOutputOn(deviceId: string, n: number, route: Route, live: boolean): Promise<unknown> {
  const channel = channelOf(deviceId);
  const control = `output:${n}`;
  if (live) return channel.run({ label: `live output${n} on`, control, handoff: true, on: true, live: true, route }, (ctx) => ops.liveOutput(ctx, `output${n}`, true));
  if (route === 'ble') return channel.quick(control, `OUTPUT_ON:${n}`, { on: true });
  return channel.run({ label: 'set_output on', control, on: true, route }, (ctx) => ops.setOutput(ctx, { output: `output${n}`, on: true }));
}

const HEARTBEAT_MS = 500;
const STEP_MS = 600;

/** The page on its fakes, in a world of simulated controllers. */
export class PageBackend implements LedgerBackend {
  readonly devices = ['dev', 'dev-b'] as const;
  readonly outputs = [1, 2] as const;
  readonly link: FakeLink;
  private readonly world = new Map<string, Controller>();
  /** The native heartbeats, one per "<ip> <output>", with the device at that address when it started. */
  private readonly beats = new Map<string, { ip: string; key: string; output: number; owner: string | undefined }>();
  private keysMade = 0;
  private readonly taken: string[] = [];
  private pendingOffs = 0;
  private nextIp = 20;
  private timer: ReturnType<typeof setInterval> | undefined;
  private readonly held = new Map<string, () => void>();
  private readonly removed = new Set<string>();

  constructor(bridge: FakeBridge) {
    this.link = new FakeLink(bridge);
    // Reports an earlier world's controllers made are not this world's: one with a longer uptime would hide every report here.
    useFaultStore.setState({ reportByDevice: {}, ackByDevice: {} });
    forgetReceived();
    const keys = ['A'.repeat(43) + '=', 'B'.repeat(43) + '='];
    this.devices.forEach((id, i) => {
      const c: Controller = { id, ip: `10.0.0.${5 + i * 2}`, key: keys[i]!, serial: `ZV-${i + 1}`, namesBoot: i === 0, boot: 1, bootAt: Date.now() - 60_000, on: new Set(), strobeUntil: null, motorEnabled: false, motorRunning: false, motorDial: false, led: false, preview: false, show: false, own: false, refuseOff: false, ble: true, wifi: true };
      this.world.set(id, c);
      this.link.add(id, 'legacy', c.ip).sealWith(id, c.key);
      useRouteStore.getState().setRoute(id, 'ble');
      this.proveAt(c);
    });
    // Every line that reached a controller changes what it has on.
    const push = this.link.record.push.bind(this.link.record);
    this.link.record.push = (...lines: string[]) => {
      for (const line of lines) this.apply(line);
      return push(...lines);
    };
    bridge.on('lan_live_output', (args) => {
      const ip = String(args.ip);
      const key = String(args.keyB64);
      const output = Number(/\d+/.exec(String(args.output))?.[0]);
      const beat = `${ip} ${output}`;
      // The native side keeps the "on" going until the live off for that address; the off stops it even when its
      // datagram is lost, and a later "on" there takes its place, whatever key either is sealed with.
      if (args.state) this.beats.set(beat, { ip, key, output, owner: this.controllerAt(ip)?.id });
      else this.beats.delete(beat);
      this.datagram(ip, key, output, args.state === true);
      return null;
    });
    this.timer = setInterval(() => {
      for (const beat of this.beats.values()) this.datagram(beat.ip, beat.key, beat.output, true);
    }, HEARTBEAT_MS);
  }

  dispose(): void {
    clearInterval(this.timer);
    // Jobs this world's page still had waiting must not reach the next world's controllers.
    for (const channel of openChannels()) channel.letGo();
  }

  private controllerAt(ip: string): Controller | undefined {
    return [...this.world.values()].find((c) => c.ip === ip);
  }

  private datagram(ip: string, key: string, output: number, on: boolean): void {
    const c = this.controllerAt(ip);
    if (!c || !c.wifi || c.key !== key) return;
    this.switch(c, output, on);
  }

  private switch(c: Controller, output: number, on: boolean): void {
    if (on) c.on.add(output);
    else {
      this.taken.push(`${c.id} ${output}`);
      c.on.delete(output);
    }
  }

  private apply(line: string): void {
    const [owner, route, ...rest] = line.split(' ');
    const text = rest.join(' ');
    const c = this.world.get(owner!) ?? undefined;
    if (!c) return;
    if (route === 'wifi' && text.startsWith('live ')) return;
    const ble = /^OUTPUT_(ON|OFF):(\d+)/.exec(text);
    if (ble) this.switch(c, Number(ble[2]), ble[1] === 'ON');
    const lan = /^set_output \{"output":"output(\d+)","state":"(on|off)"\}/.exec(text);
    // The reply is read after the line is recorded: a refusal armed here is the answer to this very off.
    if (lan) this.link.answer('set_output', {});
    if (lan && lan[2] === 'off' && c.refuseOff) {
      c.refuseOff = false;
      this.link.answer('set_output', { ok: false, detail: 'output is locked' });
    } else if (lan) this.switch(c, Number(lan[1]), lan[2] === 'on');
    const led = /^LED_SET_(STATE|PATTERN|FILL|PIXEL):(.*)$/.exec(text);
    if (led) {
      const dark = led[1] === 'STATE' && /"state":0\b/.test(led[2]!);
      if (dark) this.taken.push(`${c.id} led`);
      c.led = !dark;
    }
    if (/^PLAY_AUDIO:/.test(text)) {
      c.preview = true;
      c.own = false;
    }
    if (/^RUN_TRIGGER/.test(text)) {
      // The page's show replaces whatever sound played.
      c.show = true;
      c.preview = false;
      c.own = false;
    }
    const stopAudio = /^(STOP_AUDIO|audio_control \{"action":"stop"\})/.test(text);
    const stopAll = /^(STOP_ALL|stop_show |stop_all )/.test(text);
    if (stopAudio || stopAll) {
      if (c.own) this.taken.push(`${c.id} own-sound`);
      this.taken.push(`${c.id} ${stopAll ? 'show' : 'audio'}`);
      c.preview = false;
      c.own = false;
      if (stopAll) c.show = false;
    }
    const dial = /^MOTOR_SET_POT_MODE:\{"enable":(true|false)\}/.exec(text);
    if (dial) c.motorDial = dial[1] === 'true';
    const strobe = /^DMX_STROBE:(OFF|1:(\d+):)/.exec(text);
    if (strobe) {
      if (strobe[1] === 'OFF') this.taken.push(`${c.id} strobe`);
      c.strobeUntil = strobe[1] === 'OFF' ? null : Number(strobe[2]) === 0 ? Infinity : Date.now() + Number(strobe[2]) * 1000;
    }
    const enable = /^MOTOR_SET_ENABLE:\{"enable":(true|false)\}/.exec(text);
    if (enable) {
      if (enable[1] === 'false') this.taken.push(`${c.id} motor`);
      c.motorEnabled = enable[1] === 'true';
      // A disabled motor stands, whatever it was told before.
      if (!c.motorEnabled) c.motorRunning = false;
    }
    const motor = /^motor_control \{"action":"(run|stop)"/.exec(text);
    if (motor) {
      if (motor[1] === 'stop') this.taken.push(`${c.id} motor`);
      c.motorRunning = motor[1] === 'run';
    }
  }

  private proveAt(c: Controller): void {
    setSerial(c.id, c.serial);
    useLanStore.getState().setEndpoint(c.id, { ip: c.ip, tcpPort: 5886, udpPort: 5885, serial: c.serial, discoveredAt: Date.now() });
    holdKey(c.id, c.key, c.serial);
  }

  private async step(ms = STEP_MS): Promise<void> {
    await vi.advanceTimersByTimeAsync(ms);
  }

  private track(pending: Promise<unknown>): Promise<void> {
    this.pendingOffs += 1;
    const done = pending.then(
      () => undefined,
      () => undefined,
    );
    void done.then(() => (this.pendingOffs -= 1));
    return done;
  }

  async outputOn(deviceId: string, n: number, route: Route, live: boolean): Promise<void> {
    void switchOutputOn(deviceId, n, route, live).catch(() => undefined);
    await this.step();
  }

  async outputOff(deviceId: string, n: number): Promise<void> {
    void this.track(channelOf(deviceId).off(`output:${n}`));
    await this.step();
  }

  async otherOn(deviceId: string, control: Other, how: OtherOn): Promise<void> {
    const channel = channelOf(deviceId);
    let job: Promise<unknown>;
    if (control === 'strobe') {
      const seconds = how.seconds ?? 0;
      let made: LedgerEntry | undefined;
      job = channel
        .run({ label: 'strobe', control: 'dmx:strobe', route: 'ble', on: true }, async (ctx) => {
          made = entryOf(deviceId, 'dmx:strobe');
          await ctx.bleSend(`DMX_STROBE:1:${seconds}:33:255:255:255:255`);
        })
        .then(() => {
          if (seconds > 0 && made) endsByItself(deviceId, 'dmx:strobe', made, seconds * 1000);
        });
    } else if (how.route === 'ble') job = channel.send('MOTOR_SET_ENABLE:{"enable":true}', { control: 'motor', on: true });
    else job = channel.run({ label: 'motor run', control: 'motor', on: true, route: 'wifi' }, (ctx) => ops.motorControl(ctx, { action: 'run', speed: 40 }));
    void job.catch(() => undefined);
    await this.step();
  }

  async otherOff(deviceId: string, control: Other): Promise<void> {
    void this.track(channelOf(deviceId).off(control === 'strobe' ? 'dmx:strobe' : 'motor'));
    await this.step();
  }

  otherReadsOn(deviceId: string, control: Other): boolean {
    return readsOn(useOffLedger.getState(), deviceId, control === 'strobe' ? 'dmx:strobe' : 'motor');
  }

  otherAtController(deviceId: string, control: Other): { on: boolean; enabled?: boolean; running?: boolean } {
    const c = this.world.get(deviceId)!;
    if (control === 'strobe') return { on: c.strobeUntil !== null && c.strobeUntil > Date.now() };
    return { on: c.motorEnabled || c.motorRunning, enabled: c.motorEnabled, running: c.motorRunning };
  }

  async holdEnd(deviceId: string, command: 'GET_SHOW' | 'DMX_STROBE'): Promise<void> {
    if (this.held.has(deviceId)) return;
    const gate = this.link.holdEnd(command);
    this.held.set(deviceId, () => gate.resolve());
    // A reload's long read holds the device's one exchange; a held strobe start is one the device has not ended yet.
    if (command === 'GET_SHOW') void channelOf(deviceId).ask('GET_SHOW:msgpack:/trigger1.json', { sendMs: 2000, replyMs: 60_000 }).catch(() => undefined);
    await this.step();
  }

  async endHeld(deviceId: string): Promise<void> {
    this.held.get(deviceId)?.();
    this.held.delete(deviceId);
    await this.step();
  }

  async rebootAccepted(deviceId: string): Promise<void> {
    // The Reboot went through the device's channel, which watches its link from then on.
    channelOf(deviceId);
    awaitRestart(deviceId);
    await this.step();
  }

  async rebootRestarts(deviceId: string): Promise<void> {
    this.restartController(this.world.get(deviceId)!);
    await this.bleLink(deviceId, false);
  }

  /** The controller restarted: nothing is on until a heartbeat lights it again. */
  private restartController(c: Controller): void {
    c.boot += 1;
    c.bootAt = Date.now() - 1_000;
    c.on.clear();
    c.strobeUntil = null;
    c.motorEnabled = false;
    c.motorRunning = false;
    c.motorDial = false;
    c.led = false;
    c.preview = false;
    c.show = false;
    c.own = false;
  }

  async soundOn(deviceId: string, sound: Sound): Promise<void> {
    const channel = channelOf(deviceId);
    if (sound === 'audio') {
      void channel
        .run({ label: 'preview', kind: 'read', control: 'audio', replaceable: true, on: true, route: 'ble' }, (ctx) => ctx.bleSend('PLAY_AUDIO:{"path":"/a.mp3","storage":"SD"}'))
        .catch(() => undefined);
    } else {
      // As the Show Editor's Play over Bluetooth: the show stands in the ledger, once its start was handed over, until its Stop went.
      void channel.send('RUN_TRIGGER:1', { control: 'show', on: true }).catch(() => undefined);
    }
    await this.step();
  }

  async soundOff(deviceId: string, sound: Sound): Promise<void> {
    void this.track(channelOf(deviceId).off(sound, { route: 'ble' }));
    await this.step();
  }

  soundReadsOn(deviceId: string, sound: Sound): boolean {
    return readsOn(useOffLedger.getState(), deviceId, sound);
  }

  soundAtController(deviceId: string, sound: Sound): boolean {
    const c = this.world.get(deviceId)!;
    return sound === 'audio' ? c.preview : c.show;
  }

  async showEnds(deviceId: string): Promise<void> {
    this.world.get(deviceId)!.show = false;
    await this.report(deviceId, 'same-boot');
  }

  async ownSound(deviceId: string): Promise<void> {
    const c = this.world.get(deviceId)!;
    c.own = true;
    c.preview = false;
    await this.report(deviceId, 'same-boot');
  }

  ownSoundPlays(deviceId: string): boolean {
    return this.world.get(deviceId)!.own;
  }

  async ledOn(deviceId: string, how: LedLight): Promise<void> {
    const text = how === 'pattern' ? 'LED_SET_PATTERN:{"pattern":2}' : how === 'fill' ? 'LED_SET_FILL:{"r":255,"g":0,"b":0}' : 'LED_SET_PIXEL:{"index":3,"r":0,"g":255,"b":0}';
    void channelOf(deviceId)
      .send(text, { control: 'led', on: true })
      .catch(() => undefined);
    await this.step();
  }

  async ledOff(deviceId: string): Promise<void> {
    void this.track(channelOf(deviceId).off('led', { route: 'ble' }));
    await this.step();
  }

  ledReadsOn(deviceId: string): boolean {
    return readsOn(useOffLedger.getState(), deviceId, 'led');
  }

  ledLit(deviceId: string): boolean {
    return this.world.get(deviceId)!.led;
  }

  async motorDial(deviceId: string, on: boolean): Promise<void> {
    void motorSetPotMode(deviceId, on).catch(() => undefined);
    await this.step();
  }

  async refuseNextOff(deviceId: string): Promise<void> {
    this.world.get(deviceId)!.refuseOff = true;
    await this.step(0);
  }

  offRefused(deviceId: string, n: number): boolean {
    return entryOf(deviceId, `output:${n}`)?.state === 'refused';
  }

  async remove(deviceId: string, unmanageFails: boolean): Promise<void> {
    const offs = sendOffsBeforeRemoval(deviceId);
    await this.step(6_000);
    await offs;
    // As removeManagedDevice: the device is let go only once the unmanage succeeded.
    if (!unmanageFails) {
      removalFinished(deviceId);
      this.removed.add(deviceId);
    }
    await this.step();
  }

  managed(deviceId: string): boolean {
    return !this.removed.has(deviceId);
  }

  async updateAccepted(deviceId: string, _route: Route): Promise<void> {
    // What the About screen does with an accepted update, over either route; it went through the device's channel.
    channelOf(deviceId);
    awaitRestart(deviceId);
    await this.step();
  }

  async updateRestarts(deviceId: string, route: Route): Promise<void> {
    const c = this.world.get(deviceId)!;
    this.restartController(c);
    if (route === 'ble') return this.bleLink(deviceId, false);
    await this.wifi(deviceId, false);
    await this.checkRoute(deviceId);
    await this.wifi(deviceId, true);
    await this.checkRoute(deviceId);
  }

  async bleLink(deviceId: string, up: boolean): Promise<void> {
    this.world.get(deviceId)!.ble = up;
    this.link.setConnected(deviceId, up);
    await this.step();
  }

  async wifi(deviceId: string, up: boolean): Promise<void> {
    this.world.get(deviceId)!.wifi = up;
    this.link.setWifi(deviceId, up);
    await this.step();
  }

  async checkRoute(deviceId: string): Promise<void> {
    const c = this.world.get(deviceId)!;
    useRouteStore.getState().setStatus(deviceId, c.wifi ? { health: 'connected', detail: `LAN ${c.ip}`, signal: -50 } : { health: 'error', detail: 'TCP :5886', signal: null });
    await this.step();
  }

  async move(deviceId: string): Promise<void> {
    const c = this.world.get(deviceId)!;
    c.ip = `10.0.0.${this.nextIp++}`;
    this.link.moveLan(deviceId, c.ip);
    if (c.wifi) this.proveAt(c);
    await this.step();
  }

  async rekey(deviceId: string): Promise<void> {
    const c = this.world.get(deviceId)!;
    this.keysMade += 1;
    c.key = btoa(String.fromCharCode(...new Array<number>(32).fill(this.keysMade)));
    this.link.sealWith(deviceId, c.key);
    holdKey(c.id, c.key, c.serial);
    await this.step();
  }

  heartbeatOpens(deviceId: string, n: number): boolean {
    const c = this.world.get(deviceId)!;
    const lan = useLanStore.getState();
    if (lan.endpointByDevice[deviceId]?.ip !== c.ip || lan.keyByDevice[deviceId] !== c.key) return true;
    return [...this.beats.values()].every((beat) => beat.owner !== deviceId || beat.output !== n || (beat.ip === c.ip && beat.key === c.key));
  }

  async setRoute(deviceId: string, route: Route): Promise<void> {
    useRouteStore.getState().setRoute(deviceId, route);
    await this.step();
  }

  async report(deviceId: string, kind: ReportKind): Promise<void> {
    const c = this.world.get(deviceId)!;
    // The show as the controller plays it: with none, the next start may switch off an earlier run's entries on the boot they were made in.
    const fields = (up?: number) => ({
      fault_seq: 1,
      faults: [],
      show: { running: c.show || c.own, ambient: c.own, trigger_audio: c.own },
      ...(c.namesBoot ? { boot: `b${c.boot}` } : {}),
      ...(up === undefined ? {} : { up }),
    });
    switch (kind) {
      case 'new-boot':
        this.restartController(c);
        useFaultStore.getState().ingest(deviceId, fields(Date.now() - c.bootAt));
        break;
      case 'same-boot':
        useFaultStore.getState().ingest(deviceId, fields(Date.now() - c.bootAt));
        break;
      case 'no-uptime':
        useFaultStore.getState().ingest(deviceId, fields());
        break;
      case 'out-of-order': {
        // A read sent before the last report arrived answers now, with the older uptime; with no report since the
        // start there is nothing for it to be older than.
        if (receivedCount(deviceId) === 0) return this.report(deviceId, 'same-boot');
        const sentAfter = receivedCount(deviceId) - 1;
        useFaultStore.getState().ingest(deviceId, fields(Math.max(1, Date.now() - c.bootAt - 2_000)), sentAfter);
        break;
      }
    }
    await this.step();
  }

  async closeAndRestart(): Promise<void> {
    const close = sendOffsBeforeClose();
    await this.step(2_500);
    await close;
    this.restartApplication();
    await this.step();
  }

  async crashAndRestart(): Promise<void> {
    this.restartApplication();
    await this.step();
  }

  private restartApplication(): void {
    // The native side quits with the application: its heartbeats end.
    this.beats.clear();
    restartChannels();
    useFaultStore.setState({ reportByDevice: {}, ackByDevice: {} });
    forgetReceived();
  }

  async settle(routes: 'ble' | 'wifi' | 'both'): Promise<void> {
    for (const id of this.devices) {
      if (this.removed.has(id)) continue;
      await this.endHeld(id);
      if (routes !== 'wifi') await this.bleLink(id, true);
      if (routes !== 'ble') {
        await this.wifi(id, true);
        this.proveAt(this.world.get(id)!);
        await this.checkRoute(id);
      }
    }
    await this.step(30_000);
  }

  readsOn(deviceId: string, n: number): boolean {
    return readsOn(useOffLedger.getState(), deviceId, `output:${n}`);
  }

  onAtController(deviceId: string, n: number): boolean {
    return this.world.get(deviceId)!.on.has(n);
  }

  heartbeatRunning(deviceId: string, n: number): boolean {
    const key = this.world.get(deviceId)!.key;
    return [...this.beats.values()].some((beat) => beat.output === n && beat.key === key) || heartbeatsOf(deviceId, `output:${n}`).length > 0;
  }

  offsTaken(): string[] {
    return [...this.taken];
  }

  unsettledOffs(): number {
    return this.pendingOffs;
  }
}

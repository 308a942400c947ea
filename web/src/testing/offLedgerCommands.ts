// The off ledger's generated sequences: the model (what the user last asked,
// what the world did), the invariants checked after every step and after a
// settle, and the commands, for whatever backend plays them — the page's
// fakes (offWorld.ts) or the real native side (nativeLedger.ts).

import fc from 'fast-check';
import { expect } from 'vitest';
import type { LedLight, LedgerBackend, Other, OtherOn, ReportKind, Route, Sound } from './offWorld';

/** Why an off may reach a control: the user, a close, a removal, the next start's clearly-safe off of an earlier run's on. */
export type OffCause = 'user' | 'close' | 'removal' | 'left';

/** Intent and facts, not the code's bookkeeping. */
export interface Model {
  /** "<device> <n>" → what the user last asked; `left`: an earlier run's, not asked since; `refused`: its off was refused, not asked since. */
  asked: Map<string, 'on' | 'off' | 'left' | 'refused'>;
  /** Controls an off may reach now, and who asked it; an on of the control ends it. */
  offAsked: Map<string, OffCause>;
  /** Controls an off reached since it was last switched on. */
  offTaken: Set<string>;
  /** How many of the backend's offs taken have been looked at. */
  offsSeen: number;
  /** What each control read after the last step. */
  reading: Map<string, boolean>;
  /** Devices whose controller restarted in this step (its entries may go). */
  restartedNow: Set<string>;
  /** Devices whose strobe was last started for a time: its entry goes when that time ran out. */
  strobeTimed: Set<string>;
  /** Devices whose motor the page put on its dial. */
  dial: Set<string>;
  removed: Set<string>;
  /** Devices where the page started, or the controller plays, what replaces the preview's sound: its entry may go. */
  soundReplaced: Set<string>;
  /** The page started again in this step: a preview's entry is not kept. */
  pageRestarted: boolean;
  ble: Map<string, boolean>;
  /** The controller's WiFi is up and the last route check saw it so. */
  wifiSeen: Map<string, boolean>;
  wifi: Map<string, boolean>;
}

const at = (deviceId: string, n: number) => `${deviceId} ${n}`;

function each(b: LedgerBackend, visit: (deviceId: string, n: number) => void): void {
  for (const deviceId of b.devices) for (const n of b.outputs) visit(deviceId, n);
}


const OTHERS: readonly Other[] = ['strobe', 'motor'];

/** Every control of the device the sequences use, by its model key, and whether it reads ON. */
function controlsOf(b: LedgerBackend, deviceId: string): Array<{ key: string; reads: boolean; on: boolean }> {
  const list = b.outputs.map((n) => ({ key: at(deviceId, n), reads: b.readsOn(deviceId, n), on: b.onAtController(deviceId, n) }));
  for (const other of OTHERS) list.push({ key: `${deviceId} ${other}`, reads: b.otherReadsOn(deviceId, other), on: b.otherAtController(deviceId, other).on });
  if (b.ledReadsOn && b.ledLit) list.push({ key: `${deviceId} led`, reads: b.ledReadsOn(deviceId), on: b.ledLit(deviceId) });
  if (b.soundReadsOn && b.soundAtController) {
    for (const sound of SOUNDS) list.push({ key: `${deviceId} ${sound}`, reads: b.soundReadsOn(deviceId, sound), on: b.soundAtController(deviceId, sound) });
  }
  return list;
}

const deviceOf = (key: string) => key.split(' ')[0]!;
const SOUNDS: readonly Sound[] = ['audio', 'show'];

/** An off of `key` is asked now by `cause`; a motor on its dial is asked off only by the user. */
function askOff(m: Model, key: string, cause: OffCause): void {
  if (cause !== 'user' && key.endsWith(' motor') && m.dial.has(deviceOf(key))) return;
  // A close and the next start leave a playing show.
  if ((cause === 'close' || cause === 'left') && key.endsWith(' show')) return;
  if (cause === 'user' || !m.offAsked.has(key)) m.offAsked.set(key, cause);
}

/** The control was switched on again: offs asked before no longer hold. */
function switchedOn(m: Model, key: string): void {
  m.offAsked.delete(key);
  m.offTaken.delete(key);
}

/**
 * Checked after every step: what may be on reads ON (I2); an entry went only
 * by the rules of what clears it (I3); no off reached another device's
 * control, a control nobody asked off, or a motor on its dial (I4, I6).
 */
function always(m: Model, b: LedgerBackend): void {
  const taken = b.offsTaken();
  for (const off of taken.slice(m.offsSeen)) {
    const cause = m.offAsked.get(off);
    expect(cause, `I4/I6: an off reached ${off}, which neither the user, a close, a removal nor the next start asked off`).toBeDefined();
    m.offTaken.add(off);
  }
  m.offsSeen = taken.length;
  for (const deviceId of b.devices) {
    if (m.removed.has(deviceId)) {
      // Let go: the page holds nothing of it, and no heartbeat of its runs on.
      for (const n of b.outputs) expect(b.heartbeatRunning(deviceId, n), `I1: ${at(deviceId, n)}'s heartbeat runs after the removal`).toBe(false);
      continue;
    }
    for (const { key, reads, on } of controlsOf(b, deviceId)) {
      if (m.reading.get(key) === true && !reads) {
        const why =
          m.restartedNow.has(deviceId) ||
          (m.offAsked.has(key) && m.offTaken.has(key)) ||
          (key.endsWith(' strobe') && m.strobeTimed.has(deviceId) && !on) ||
          // The controller reported the show ended; what replaces the preview's sound ended it; a preview is not kept across starts.
          (key.endsWith(' show') && !on) ||
          (key.endsWith(' audio') && (m.soundReplaced.has(deviceId) || m.pageRestarted));
        expect(why, `I3: ${key} went from the ledger without its off, a restart, a removal or its own end`).toBe(true);
      }
      // A preview is not kept across starts (a later stop would stop the controller's own sound).
      if (on && !(key.endsWith(' audio') && m.asked.get(key) === 'left')) expect(reads, `I2: ${key} is on at the controller but reads OFF`).toBe(true);
      m.reading.set(key, reads);
      // Held on: the heartbeat keeps it so with what the controller opens now (a new key, a new address).
      const output = /^\S+ (\d+)$/.exec(key);
      if (output && m.asked.get(key) === 'on' && b.heartbeatOpens) {
        expect(b.heartbeatOpens(deviceId, Number(output[1])), `I7: ${key} is held, but its heartbeat goes with a key or to an address the controller no longer has`).toBe(true);
      }
      // After a restart an earlier run's on no longer stands: switching it off is no longer clearly safe.
      if (m.restartedNow.has(deviceId) && m.offAsked.get(key) === 'left') m.offAsked.delete(key);
    }
    for (const n of b.outputs) {
      if (b.offRefused?.(deviceId, n)) {
        // Refused: it reads ON and says so; exempt from I1 until asked again.
        expect(b.readsOn(deviceId, n), `${at(deviceId, n)}'s refused off reads OFF`).toBe(true);
        if (m.asked.get(at(deviceId, n)) === 'off') m.asked.set(at(deviceId, n), 'refused');
      }
    }
  }
  m.restartedNow.clear();
  m.pageRestarted = false;
}

/** Checked after a settle: what was last asked off is off, with no heartbeat, and every off promise settled. */
function settled(m: Model, b: LedgerBackend, routes: 'ble' | 'wifi' | 'both'): void {
  for (const deviceId of b.devices) {
    if (m.removed.has(deviceId)) continue;
    for (const sound of SOUNDS) {
      if (m.asked.get(`${deviceId} ${sound}`) === 'off' && routes !== 'wifi' && b.soundAtController) {
        expect(b.soundAtController(deviceId, sound), `I1: ${deviceId} ${sound} was asked off and still plays`).toBe(false);
      }
    }
    // The LED strip's off goes only over Bluetooth.
    if (m.asked.get(`${deviceId} led`) === 'off' && routes !== 'wifi' && b.ledLit) {
      expect(b.ledLit(deviceId), `I1: ${deviceId} LED was asked off and is still lit`).toBe(false);
    }
    // The strobe-off and the motor's disable go only over Bluetooth; over WiFi the motor is only stopped.
    if (m.asked.get(`${deviceId} strobe`) === 'off' && routes !== 'wifi') {
      expect(b.otherAtController(deviceId, 'strobe').on, `I1: ${deviceId} strobe was asked off and still strobes`).toBe(false);
    }
    if (m.asked.get(`${deviceId} motor`) === 'off') {
      const motor = b.otherAtController(deviceId, 'motor');
      expect(motor.running, `I1: ${deviceId} motor was asked off and still runs`).toBe(false);
      if (routes !== 'wifi') expect(motor.enabled, `I1: ${deviceId} motor was asked off and is still enabled`).toBe(false);
    }
  }
  each(b, (deviceId, n) => {
    if (m.asked.get(at(deviceId, n)) !== 'off' || m.removed.has(deviceId)) return;
    expect(b.onAtController(deviceId, n), `I1: ${at(deviceId, n)} was asked off and is still on`).toBe(false);
    expect(b.heartbeatRunning(deviceId, n), `I1: ${at(deviceId, n)} was asked off and its heartbeat still runs`).toBe(false);
  });
  expect(b.unsettledOffs(), 'I5: an off promise never settled').toBe(0);
}

export type Cmd = fc.AsyncCommand<Model, LedgerBackend>;

export class On implements Cmd {
  constructor(readonly deviceId: string, readonly n: number, readonly route: Route, readonly live: boolean) {}
  // As the screens gate it: no Turn ON on a row that reads ON.
  check = (m: Readonly<Model>) => !m.removed.has(this.deviceId);
  async run(m: Model, b: LedgerBackend) {
    if (b.readsOn(this.deviceId, this.n)) return;
    m.asked.set(at(this.deviceId, this.n), 'on');
    await b.outputOn(this.deviceId, this.n, this.route, this.live);
    always(m, b);
    switchedOn(m, at(this.deviceId, this.n));
  }
  toString = () => `${this.live ? 'hold' : 'on'} ${at(this.deviceId, this.n)} over ${this.route}`;
}

export class Off implements Cmd {
  constructor(readonly deviceId: string, readonly n: number) {}
  check = (m: Readonly<Model>) => !m.removed.has(this.deviceId);
  async run(m: Model, b: LedgerBackend) {
    if (!b.readsOn(this.deviceId, this.n)) return;
    m.asked.set(at(this.deviceId, this.n), 'off');
    askOff(m, at(this.deviceId, this.n), 'user');
    await b.outputOff(this.deviceId, this.n);
    always(m, b);
  }
  toString = () => `off ${at(this.deviceId, this.n)}`;
}

export class OtherOnCmd implements Cmd {
  constructor(readonly deviceId: string, readonly control: Other, readonly how: OtherOn) {}
  check = (m: Readonly<Model>) => !m.removed.has(this.deviceId);
  async run(m: Model, b: LedgerBackend) {
    if (b.otherReadsOn(this.deviceId, this.control)) return;
    const key = `${this.deviceId} ${this.control}`;
    m.asked.set(key, 'on');
    if (this.control === 'strobe') {
      if (this.how.seconds) m.strobeTimed.add(this.deviceId);
      else m.strobeTimed.delete(this.deviceId);
    } else m.dial.delete(this.deviceId);
    await b.otherOn(this.deviceId, this.control, this.how);
    always(m, b);
    switchedOn(m, key);
  }
  toString = () => `${this.deviceId} ${this.control} on over ${this.how.route}${this.how.seconds ? ` for ${this.how.seconds} s` : ''}`;
}

export class OtherOffCmd implements Cmd {
  constructor(readonly deviceId: string, readonly control: Other) {}
  check = (m: Readonly<Model>) => !m.removed.has(this.deviceId);
  async run(m: Model, b: LedgerBackend) {
    if (!b.otherReadsOn(this.deviceId, this.control)) return;
    m.asked.set(`${this.deviceId} ${this.control}`, 'off');
    askOff(m, `${this.deviceId} ${this.control}`, 'user');
    await b.otherOff(this.deviceId, this.control);
    always(m, b);
    if (this.control === 'motor') m.dial.delete(this.deviceId);
  }
  toString = () => `${this.deviceId} ${this.control} off`;
}

/** A strobe's rate or duration changed while it runs: the screen starts it again with the new duration. */
export class StrobeChange implements Cmd {
  constructor(readonly deviceId: string, readonly seconds: number) {}
  check = (m: Readonly<Model>) => !m.removed.has(this.deviceId);
  async run(m: Model, b: LedgerBackend) {
    if (!b.otherReadsOn(this.deviceId, 'strobe') || m.asked.get(`${this.deviceId} strobe`) !== 'on') return;
    // A timed start still waiting may end its own entry; a continuous one made since holds its own.
    if (this.seconds) m.strobeTimed.add(this.deviceId);
    await b.otherOn(this.deviceId, 'strobe', { route: 'ble', seconds: this.seconds });
    always(m, b);
  }
  toString = () => `${this.deviceId} strobe changed to ${this.seconds} s`;
}

export class Hold implements Cmd {
  constructor(readonly deviceId: string, readonly command: 'GET_SHOW' | 'DMX_STROBE' | null) {}
  check = (m: Readonly<Model>) => !m.removed.has(this.deviceId);
  async run(m: Model, b: LedgerBackend) {
    if (this.command) await b.holdEnd(this.deviceId, this.command);
    else await b.endHeld(this.deviceId);
    always(m, b);
  }
  toString = () => (this.command ? `${this.deviceId} holds the end of ${this.command}` : `${this.deviceId} ends what it held`);
}

export class Reboot implements Cmd {
  constructor(readonly deviceId: string) {}
  check = (m: Readonly<Model>) => !m.removed.has(this.deviceId);
  async run(m: Model, b: LedgerBackend) {
    // Sent over Bluetooth: only while its link is up.
    if (m.ble.get(this.deviceId) === false) return;
    await b.rebootAccepted(this.deviceId);
    always(m, b);
    m.ble.set(this.deviceId, false);
    m.restartedNow.add(this.deviceId);
    await b.rebootRestarts(this.deviceId);
    always(m, b);
  }
  toString = () => `${this.deviceId} reboot accepted`;
}

export class World implements Cmd {
  constructor(readonly deviceId: string, readonly what: 'ble-down' | 'ble-up' | 'wifi-down' | 'wifi-up' | 'check' | 'move') {}
  check = (m: Readonly<Model>) => !m.removed.has(this.deviceId);
  async run(m: Model, b: LedgerBackend) {
    const id = this.deviceId;
    switch (this.what) {
      case 'ble-down':
      case 'ble-up':
        m.ble.set(id, this.what === 'ble-up');
        await b.bleLink(id, this.what === 'ble-up');
        break;
      case 'wifi-down':
      case 'wifi-up':
        m.wifi.set(id, this.what === 'wifi-up');
        if (this.what === 'wifi-down') m.wifiSeen.set(id, m.wifiSeen.get(id) === true);
        await b.wifi(id, this.what === 'wifi-up');
        break;
      case 'check':
        m.wifiSeen.set(id, m.wifi.get(id) === true);
        await b.checkRoute(id);
        break;
      case 'move':
        await b.move(id);
        break;
    }
    always(m, b);
  }
  toString = () => `${this.deviceId} ${this.what}`;
}

/** The controller given a new key over Bluetooth (a push after a stale-key failure, a shared key healed). */
export class Rekey implements Cmd {
  constructor(readonly deviceId: string) {}
  check = (m: Readonly<Model>) => !m.removed.has(this.deviceId);
  async run(m: Model, b: LedgerBackend) {
    if (!b.rekey || m.ble.get(this.deviceId) === false) return;
    await b.rekey(this.deviceId);
    always(m, b);
  }
  toString = () => `${this.deviceId} given a new key`;
}

export class SetRoute implements Cmd {
  constructor(readonly deviceId: string, readonly route: Route) {}
  check = (m: Readonly<Model>) => !m.removed.has(this.deviceId);
  async run(m: Model, b: LedgerBackend) {
    await b.setRoute(this.deviceId, this.route);
    always(m, b);
  }
  toString = () => `${this.deviceId} route ${this.route}`;
}

export class Report implements Cmd {
  constructor(readonly deviceId: string, readonly kind: ReportKind) {}
  check = (m: Readonly<Model>) => !m.removed.has(this.deviceId);
  async run(m: Model, b: LedgerBackend) {
    if (this.kind === 'new-boot') m.restartedNow.add(this.deviceId);
    await b.report(this.deviceId, this.kind);
    always(m, b);
  }
  toString = () => `${this.deviceId} report ${this.kind}`;
}

export class Restart implements Cmd {
  constructor(readonly closed: boolean) {}
  check = () => true;
  async run(m: Model, b: LedgerBackend) {
    // A close asks every off; one whose device no route reached stays for the next start, as a crash leaves all.
    const reached = (deviceId: string) => m.ble.get(deviceId) !== false || (m.wifiSeen.get(deviceId) === true && m.wifi.get(deviceId) !== false);
    if (this.closed) {
      for (const deviceId of b.devices) {
        if (m.removed.has(deviceId)) continue;
        for (const { key, reads } of controlsOf(b, deviceId)) {
          if (!reads) continue;
          askOff(m, key, 'close');
          const bleOnly = !/ \d+$/.test(key);
          const carried = bleOnly ? m.ble.get(deviceId) !== false : reached(deviceId);
          if (carried && m.offAsked.has(key) && m.asked.get(key) !== 'left') m.asked.set(key, 'off');
        }
      }
      await b.closeAndRestart();
    } else await b.crashAndRestart();
    // What still reads ON is an earlier run's now: the screen offers its Switch off.
    m.pageRestarted = true;
    for (const deviceId of b.devices) {
      if (m.removed.has(deviceId)) continue;
      // A preview is forgotten by the next start, whatever was asked of it.
      m.asked.set(`${deviceId} audio`, 'left');
      for (const { key, reads } of controlsOf(b, deviceId)) {
        if (!reads) continue;
        m.asked.set(key, 'left');
        askOff(m, key, 'left');
      }
    }
    always(m, b);
  }
  toString = () => (this.closed ? 'close and start again' : 'crash and start again');
}

export class Settle implements Cmd {
  constructor(readonly routes: 'ble' | 'wifi' | 'both') {}
  check = () => true;
  async run(m: Model, b: LedgerBackend) {
    for (const id of b.devices) {
      if (this.routes !== 'wifi') m.ble.set(id, true);
      if (this.routes !== 'ble') {
        m.wifi.set(id, true);
        m.wifiSeen.set(id, true);
      }
    }
    await b.settle(this.routes);
    always(m, b);
    settled(m, b, this.routes);
  }
  toString = () => `settle ${this.routes}`;
}

/** The LED strip lit by a pattern, a fill or a pixel (over Bluetooth), and its off, which only Bluetooth carries. */
export class Led implements Cmd {
  constructor(readonly deviceId: string, readonly light: LedLight | null) {}
  check = (m: Readonly<Model>) => !m.removed.has(this.deviceId);
  async run(m: Model, b: LedgerBackend) {
    if (!b.ledOn || !b.ledOff || !b.ledReadsOn) return;
    const key = `${this.deviceId} led`;
    if (this.light) {
      if (b.ledReadsOn(this.deviceId)) return;
      m.asked.set(key, 'on');
      await b.ledOn(this.deviceId, this.light);
      always(m, b);
      switchedOn(m, key);
    } else {
      if (!b.ledReadsOn(this.deviceId)) return;
      m.asked.set(key, 'off');
      askOff(m, key, 'user');
      await b.ledOff(this.deviceId);
      always(m, b);
    }
  }
  toString = () => `${this.deviceId} LED ${this.light ?? 'off'}`;
}

/** The motor put on its dial: it runs the prop by itself, so neither a close nor the next start switches it off. */
export class Dial implements Cmd {
  constructor(readonly deviceId: string, readonly on: boolean) {}
  check = (m: Readonly<Model>) => !m.removed.has(this.deviceId);
  async run(m: Model, b: LedgerBackend) {
    if (!b.motorDial || m.ble.get(this.deviceId) === false || m.asked.get(`${this.deviceId} motor`) !== 'on') return;
    if (!b.otherReadsOn(this.deviceId, 'motor')) return;
    if (this.on) m.dial.add(this.deviceId);
    await b.motorDial(this.deviceId, this.on);
    always(m, b);
    if (!this.on) m.dial.delete(this.deviceId);
  }
  toString = () => `${this.deviceId} motor ${this.on ? 'on' : 'off'} its dial`;
}

/** The controller refuses the next output off that reaches it over WiFi. */
export class Refuse implements Cmd {
  constructor(readonly deviceId: string) {}
  check = (m: Readonly<Model>) => !m.removed.has(this.deviceId);
  async run(m: Model, b: LedgerBackend) {
    if (!b.refuseNextOff) return;
    await b.refuseNextOff(this.deviceId);
    always(m, b);
  }
  toString = () => `${this.deviceId} refuses its next off`;
}

/** The device removed: everything it has on is asked off first; the ledger lets go only once the unmanage succeeded. */
export class Remove implements Cmd {
  constructor(readonly deviceId: string, readonly unmanageFails: boolean) {}
  check = (m: Readonly<Model>) => !m.removed.has(this.deviceId);
  async run(m: Model, b: LedgerBackend) {
    if (!b.remove) return;
    const reached = m.ble.get(this.deviceId) !== false || (m.wifiSeen.get(this.deviceId) === true && m.wifi.get(this.deviceId) !== false);
    for (const { key, reads } of controlsOf(b, this.deviceId)) {
      if (!reads) continue;
      m.offAsked.set(key, 'removal');
      const bleOnly = !/ \d+$/.test(key);
      if (m.asked.get(key) !== 'refused' && (bleOnly ? m.ble.get(this.deviceId) !== false : reached)) m.asked.set(key, 'off');
    }
    if (this.unmanageFails) {
      await b.remove(this.deviceId, true);
      always(m, b);
      return;
    }
    await b.remove(this.deviceId, false);
    m.removed.add(this.deviceId);
    always(m, b);
  }
  toString = () => `${this.deviceId} removed${this.unmanageFails ? ', the unmanage failing' : ''}`;
}

/** A firmware update accepted over a route; the entries stand until the controller restarted on it. */
export class Update implements Cmd {
  constructor(readonly deviceId: string, readonly route: Route) {}
  check = (m: Readonly<Model>) => !m.removed.has(this.deviceId);
  async run(m: Model, b: LedgerBackend) {
    if (!b.updateAccepted || !b.updateRestarts) return;
    const id = this.deviceId;
    if (this.route === 'ble' ? m.ble.get(id) === false : !(m.wifiSeen.get(id) === true && m.wifi.get(id) !== false)) return;
    await b.updateAccepted(id, this.route);
    always(m, b);
    m.restartedNow.add(id);
    if (this.route === 'ble') m.ble.set(id, false);
    await b.updateRestarts(id, this.route);
    always(m, b);
  }
  toString = () => `${this.deviceId} firmware update over ${this.route}`;
}

/** A sound preview or the show with Play, and the user's stop of it. */
export class SoundCmd implements Cmd {
  constructor(readonly deviceId: string, readonly sound: Sound, readonly on: boolean) {}
  check = (m: Readonly<Model>) => !m.removed.has(this.deviceId);
  async run(m: Model, b: LedgerBackend) {
    if (!b.soundOn || !b.soundOff || !b.soundReadsOn) return;
    const key = `${this.deviceId} ${this.sound}`;
    if (this.on) {
      if (b.soundReadsOn(this.deviceId, this.sound)) return;
      m.asked.set(key, 'on');
      // Play replaces the preview's sound.
      if (this.sound === 'show') m.soundReplaced.add(this.deviceId);
      await b.soundOn(this.deviceId, this.sound);
      always(m, b);
      switchedOn(m, key);
      if (this.sound === 'audio') m.soundReplaced.delete(this.deviceId);
    } else {
      if (!b.soundReadsOn(this.deviceId, this.sound)) return;
      m.asked.set(key, 'off');
      askOff(m, key, 'user');
      // The user's stop may stop whatever sound plays.
      m.offAsked.set(`${this.deviceId} own-sound`, 'user');
      await b.soundOff(this.deviceId, this.sound);
      always(m, b);
    }
  }
  toString = () => `${this.deviceId} ${this.sound === 'audio' ? 'preview' : 'Play'} ${this.on ? 'started' : 'stopped'}`;
}

/** The show started with Play ends by itself, and the controller reports it. */
export class ShowEnds implements Cmd {
  constructor(readonly deviceId: string) {}
  check = (m: Readonly<Model>) => !m.removed.has(this.deviceId);
  async run(m: Model, b: LedgerBackend) {
    if (!b.showEnds || !b.soundAtController?.(this.deviceId, 'show')) return;
    await b.showEnds(this.deviceId);
    always(m, b);
  }
  toString = () => `${this.deviceId} show ends by itself`;
}

/** The controller plays a show and sound of its own, and reports it: no stop goes for it that the user did not ask. */
export class OwnSound implements Cmd {
  constructor(readonly deviceId: string) {}
  check = (m: Readonly<Model>) => !m.removed.has(this.deviceId);
  async run(m: Model, b: LedgerBackend) {
    if (!b.ownSound) return;
    m.offAsked.delete(`${this.deviceId} own-sound`);
    m.soundReplaced.add(this.deviceId);
    await b.ownSound(this.deviceId);
    always(m, b);
  }
  toString = () => `${this.deviceId} plays its own sound`;
}

/** The command set, for whatever backend plays it. */
export function ledgerCommands(devices: readonly string[], outputs: readonly number[]) {
  const device = fc.constantFrom(...devices);
  const output = fc.constantFrom(...outputs);
  const route = fc.constantFrom<Route>('ble', 'wifi');
  return [
    fc.tuple(device, output, route, fc.boolean()).map(([d, n, r, live]) => new On(d, n, r, live)),
    fc.tuple(device, output, route, fc.boolean()).map(([d, n, r, live]) => new On(d, n, r, live)),
    fc.tuple(device, output).map(([d, n]) => new Off(d, n)),
    fc.tuple(device, output).map(([d, n]) => new Off(d, n)),
    fc.tuple(device, fc.constantFrom('ble-down', 'ble-up', 'wifi-down', 'wifi-up', 'check', 'move') as fc.Arbitrary<World['what']>).map(([d, w]) => new World(d, w)),
    fc.tuple(device, fc.constantFrom('ble-down', 'wifi-down', 'check', 'move') as fc.Arbitrary<World['what']>).map(([d, w]) => new World(d, w)),
    fc.tuple(device, route).map(([d, r]) => new SetRoute(d, r)),
    device.map((d) => new Rekey(d)),
    device.map((d) => new Rekey(d)),
    fc.tuple(device, fc.constantFrom<ReportKind>('new-boot', 'same-boot', 'no-uptime', 'out-of-order')).map(([d, k]) => new Report(d, k)),
    fc.tuple(device, fc.constantFrom<Other>('strobe', 'motor'), route, fc.constantFrom(0, 2, 5)).map(
      ([d, c, r, seconds]) => new OtherOnCmd(d, c, c === 'strobe' ? { route: 'ble', seconds } : { route: r }),
    ),
    fc.tuple(device, fc.constantFrom<Other>('strobe', 'motor')).map(([d, c]) => new OtherOffCmd(d, c)),
    fc.tuple(device, fc.constantFrom(0, 2, 5)).map(([d, seconds]) => new StrobeChange(d, seconds)),
    fc.tuple(device, fc.constantFrom<'GET_SHOW' | 'DMX_STROBE' | null>('GET_SHOW', 'DMX_STROBE', null)).map(([d, c]) => new Hold(d, c)),
    device.map((d) => new Reboot(d)),
    fc.tuple(device, fc.constantFrom<LedLight | null>('pattern', 'fill', 'pixel', null, null)).map(([d, l]) => new Led(d, l)),
    fc.tuple(device, fc.boolean()).map(([d, on]) => new Dial(d, on)),
    device.map((d) => new Refuse(d)),
    device.map((d) => new Refuse(d)),
    fc.tuple(device, fc.constantFrom(true, true, true, false)).map(([d, fails]) => new Remove(d, fails)),
    fc.tuple(device, route).map(([d, r]) => new Update(d, r)),
    fc.tuple(device, fc.constantFrom<Sound>('audio', 'show'), fc.boolean()).map(([d, sound, on]) => new SoundCmd(d, sound, on)),
    fc.tuple(device, fc.constantFrom<Sound>('audio', 'show'), fc.boolean()).map(([d, sound, on]) => new SoundCmd(d, sound, on)),
    device.map((d) => new ShowEnds(d)),
    device.map((d) => new OwnSound(d)),
    fc.boolean().map((closed) => new Restart(closed)),
    fc.constantFrom<'ble' | 'wifi' | 'both'>('ble', 'wifi', 'both').map((r) => new Settle(r)),
  ];
}

export function freshModel(devices: readonly string[]): Model {
  return {
    asked: new Map(),
    offAsked: new Map(),
    offTaken: new Set(),
    offsSeen: 0,
    reading: new Map(),
    restartedNow: new Set(),
    strobeTimed: new Set(),
    dial: new Set(),
    removed: new Set(),
    soundReplaced: new Set(),
    pageRestarted: false,
    ble: new Map(devices.map((d) => [d, true])),
    wifi: new Map(devices.map((d) => [d, true])),
    wifiSeen: new Map(devices.map((d) => [d, false])),
  };
}

/**
 * The commands the real native side can play on its simulated controllers:
 * outputs switched and held over Bluetooth, and over WiFi on a controller
 * that has a network side (`wifi`); Bluetooth links dropped and back; route
 * checks and the route setting where there is WiFi; status reports of a new
 * boot, the same boot or without an uptime; settles.
 */
export function nativeLedgerCommands(devices: ReadonlyArray<{ id: string; wifi: boolean }>, outputs: readonly number[]) {
  const output = fc.constantFrom(...outputs);
  const any = fc.constantFrom(...devices.map((d) => d.id));
  const onWifi = devices.filter((d) => d.wifi).map((d) => d.id);
  const routeOf = (id: string) => (onWifi.includes(id) ? fc.constantFrom<Route>('ble', 'wifi') : fc.constant<Route>('ble'));
  const on = any.chain((d) => fc.tuple(fc.constant(d), output, routeOf(d), fc.boolean())).map(([d, n, r, live]) => new On(d, n, r, live));
  const wifiOnes = onWifi.length > 0 ? fc.constantFrom(...onWifi) : null;
  return [
    on,
    on,
    // Short runs: an off is drawn as often as an on, so that most sequences switch something off.
    fc.tuple(any, output).map(([d, n]) => new Off(d, n)),
    fc.tuple(any, output).map(([d, n]) => new Off(d, n)),
    fc.tuple(any, output).map(([d, n]) => new Off(d, n)),
    fc.tuple(any, fc.constantFrom<World['what']>('ble-down', 'ble-up')).map(([d, w]) => new World(d, w)),
    ...(wifiOnes
      ? [
          // The native heartbeat is what only this side has: a hold over WiFi is drawn more often.
          fc.tuple(wifiOnes, output).map(([d, n]) => new On(d, n, 'wifi', true)),
          wifiOnes.map((d) => new World(d, 'check')), fc.tuple(wifiOnes, fc.constantFrom<Route>('ble', 'wifi')).map(([d, r]) => new SetRoute(d, r))]
      : []),
    fc.tuple(any, fc.constantFrom<ReportKind>('new-boot', 'same-boot', 'no-uptime')).map(([d, k]) => new Report(d, k)),
    fc.constantFrom<'ble' | 'both'>('ble', 'both').map((r) => new Settle(r)),
  ];
}

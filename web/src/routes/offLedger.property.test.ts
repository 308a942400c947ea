// The off ledger and its reconciler under generated sequences: what the user
// does (on, off, hold and release over either route), what the world does
// (links drop and return, a controller's WiFi goes unseen, it moves to another
// address, reports arrive with a new boot, without an uptime or late), and
// the application closing or crashing and starting again. After every step a
// control reads ON whenever its controller may have it on, and no off reaches
// a control nobody switched on or asked off; after a settle every control last
// asked off is off at its controller, no heartbeat runs for it, and every off
// promise has settled.
//
// CI runs a fixed seed and a bounded number of sequences; PROPERTY_RUNS and
// PROPERTY_SEED raise them for a long hunt.

import fc from 'fast-check';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setChannelLimits } from './channel';
import { setOffLimits } from './offs';
import { setUpRouteKit, type RouteKit } from '../testing/routeKit';
import { PageBackend, type LedLight, type LedgerBackend, type Sound, type Other, type OtherOn, type ReportKind, type Route } from '../testing/offWorld';

const RUNS = Number(process.env.PROPERTY_RUNS ?? 150);
const SEED = Number(process.env.PROPERTY_SEED ?? 6601);

/** Why an off may reach a control: the user, a close, a removal, the next start's clearly-safe off of an earlier run's on. */
type OffCause = 'user' | 'close' | 'removal' | 'left';

/** Intent and facts, not the code's bookkeeping. */
interface Model {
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

type Cmd = fc.AsyncCommand<Model, LedgerBackend>;

class On implements Cmd {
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

class Off implements Cmd {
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

class OtherOnCmd implements Cmd {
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

class OtherOffCmd implements Cmd {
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
class StrobeChange implements Cmd {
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

class Hold implements Cmd {
  constructor(readonly deviceId: string, readonly command: 'GET_SHOW' | 'DMX_STROBE' | null) {}
  check = (m: Readonly<Model>) => !m.removed.has(this.deviceId);
  async run(m: Model, b: LedgerBackend) {
    if (this.command) await b.holdEnd(this.deviceId, this.command);
    else await b.endHeld(this.deviceId);
    always(m, b);
  }
  toString = () => (this.command ? `${this.deviceId} holds the end of ${this.command}` : `${this.deviceId} ends what it held`);
}

class Reboot implements Cmd {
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

class World implements Cmd {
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

class SetRoute implements Cmd {
  constructor(readonly deviceId: string, readonly route: Route) {}
  check = (m: Readonly<Model>) => !m.removed.has(this.deviceId);
  async run(m: Model, b: LedgerBackend) {
    await b.setRoute(this.deviceId, this.route);
    always(m, b);
  }
  toString = () => `${this.deviceId} route ${this.route}`;
}

class Report implements Cmd {
  constructor(readonly deviceId: string, readonly kind: ReportKind) {}
  check = (m: Readonly<Model>) => !m.removed.has(this.deviceId);
  async run(m: Model, b: LedgerBackend) {
    if (this.kind === 'new-boot') m.restartedNow.add(this.deviceId);
    await b.report(this.deviceId, this.kind);
    always(m, b);
  }
  toString = () => `${this.deviceId} report ${this.kind}`;
}

class Restart implements Cmd {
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

class Settle implements Cmd {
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
class Led implements Cmd {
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
class Dial implements Cmd {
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
class Refuse implements Cmd {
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
class Remove implements Cmd {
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
class Update implements Cmd {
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
class SoundCmd implements Cmd {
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
class ShowEnds implements Cmd {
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
class OwnSound implements Cmd {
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

let kit: RouteKit;
let backend: PageBackend | undefined;

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  backend?.dispose();
  kit?.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function setUp(): { model: Model; real: LedgerBackend } {
  backend?.dispose();
  kit?.uninstall();
  kit = setUpRouteKit();
  setChannelLimits({ sendMs: 2000, endMs: 2000, pollMs: 100 });
  setOffLimits({ retryFirstMs: 500, retryMaxMs: 4000, closeMs: 2000 });
  backend = new PageBackend(kit.bridge);
  return { model: freshModel(backend.devices), real: backend };
}

/** Plays a named sequence the property found, so it stays fixed. */
async function play(...commands: Cmd[]): Promise<void> {
  const { model, real } = setUp();
  for (const command of commands) if (command.check(model)) await command.run(model, real);
  await new Settle('both').run(model, real);
}

describe('the off ledger under generated sequences', () => {
  it('holds I1–I6 on the fakes', async () => {
    await fc.assert(
      fc.asyncProperty(fc.commands(ledgerCommands(['dev', 'dev-b'], [1, 2]), { maxCommands: 30 }), async (commands) => {
        await fc.asyncModelRun(setUp, [...commands, new Settle('both')]);
      }),
      { numRuns: RUNS, seed: SEED },
    );
  }, 120_000);

  // Route-bound meetings (an on over WiFi, a move, Bluetooth gone, the off, a settle that restores one route)
  // take six steps the full command set reaches only rarely: here that skeleton is kept, in order, with
  // generated steps between its steps.
  it('holds I1–I6 where the routes meet', async () => {
    const noise = fc.oneof(
      fc.constantFrom('check', 'wifi-down', 'wifi-up', 'move').map((w) => new World('dev', w as World['what'])),
      fc.constantFrom('check', 'move').map((w) => new World('dev-b', w as World['what'])),
      fc.constantFrom<Route>('ble', 'wifi').map((r) => new SetRoute('dev', r)),
      fc.constantFrom<ReportKind>('same-boot', 'no-uptime', 'new-boot').map((k) => new Report('dev', k)),
      fc.boolean().map((live) => new On('dev', 2, 'wifi', live)),
      fc.constant(new Refuse('dev')),
      fc.constant(new Remove('dev', true)),
    );
    const gap = fc.array(noise, { maxLength: 2 });
    const meeting = fc
      .tuple(fc.boolean(), fc.constantFrom<'ble' | 'wifi' | 'both'>('wifi', 'ble', 'both'), gap, gap, gap, gap)
      .map(([live, settle, g1, g2, g3, g4]): Cmd[] => [
        new On('dev', 1, 'wifi', live),
        ...g1,
        new World('dev', 'move'),
        ...g2,
        new World('dev', 'ble-down'),
        ...g3,
        new Off('dev', 1),
        ...g4,
        new Settle(settle),
      ]);
    await fc.assert(
      fc.asyncProperty(meeting, async (commands) => {
        await fc.asyncModelRun(setUp, [...commands, new Settle('both')]);
      }),
      { numRuns: RUNS, seed: SEED },
    );
  }, 120_000);

  // The next start meets what an earlier run left on: a report before the on (so the entry knows its boot), the on,
  // perhaps the motor put on its dial, a close or a crash, and the next start's reports, with generated steps between.
  it('holds I1–I6 at the next start', async () => {
    const noise = fc.oneof(
      fc.constantFrom('check', 'ble-down', 'ble-up', 'wifi-down').map((w) => new World('dev', w as World['what'])),
      fc.constantFrom<ReportKind>('same-boot', 'no-uptime', 'out-of-order').map((k) => new Report('dev', k)),
      fc.constant(new Dial('dev', true)),
      fc.constant(new Led('dev', 'fill')),
      fc.constant(new OtherOnCmd('dev', 'motor', { route: 'ble' })),
      fc.constant(new OwnSound('dev')),
      fc.constant(new ShowEnds('dev')),
    );
    const gap = fc.array(noise, { maxLength: 2 });
    const on = fc.oneof(
      fc.constant(new OtherOnCmd('dev', 'motor', { route: 'ble' })),
      fc.constantFrom<Sound>('audio', 'show').map((sound) => new SoundCmd('dev', sound, true)),
      fc.constant(new Led('dev', 'pattern')),
      fc.constantFrom<Route>('ble', 'wifi').map((r) => new On('dev', 1, r, false)),
    );
    const later = fc.constantFrom<ReportKind>('same-boot', 'new-boot', 'no-uptime', 'out-of-order');
    const meeting = fc
      .tuple(on, fc.boolean(), fc.boolean(), later, gap, gap, gap)
      .map(([switched, dial, closed, kind, g1, g2, g3]): Cmd[] => [
        new Report('dev', 'same-boot'),
        switched,
        ...g1,
        ...(dial ? [new Dial('dev', true)] : []),
        ...g2,
        new Restart(closed),
        ...g3,
        new Report('dev', kind),
        new Report('dev', 'same-boot'),
      ]);
    await fc.assert(
      fc.asyncProperty(meeting, async (commands) => {
        await fc.asyncModelRun(setUp, [...commands, new Settle('both')]);
      }),
      { numRuns: RUNS, seed: SEED },
    );
  }, 120_000);

  // Meetings of several steps the generator reaches only rarely, and sequences it found.
  it.each([
    ['a hold over WiFi, a move, Bluetooth gone, the release, a WiFi-only settle', [new On('dev', 1, 'wifi', true), new World('dev', 'move'), new World('dev', 'ble-down'), new Off('dev', 1), new Settle('wifi')]],
    ['a hold over WiFi, the WiFi gone unseen, the release with Bluetooth ready', [new World('dev', 'check'), new On('dev', 2, 'wifi', true), new World('dev', 'wifi-down'), new Off('dev', 2), new Settle('ble')]],
    ['a hold over WiFi, a new boot, the release', [new On('dev', 1, 'wifi', true), new Report('dev', 'new-boot'), new Off('dev', 1), new Settle('both')]],
    ['held over WiFi, held again over Bluetooth, released', [new On('dev', 1, 'wifi', true), new Off('dev', 1), new World('dev', 'ble-down'), new On('dev', 1, 'wifi', true), new World('dev', 'ble-up'), new On('dev', 1, 'ble', true), new Off('dev', 1)]],
    ['an owed off, an on that fails, the link back', [new On('dev-b', 2, 'ble', false), new World('dev-b', 'ble-down'), new Off('dev-b', 2), new On('dev-b', 2, 'ble', false), new Settle('ble')]],
    ['a timed strobe made continuous while its start is unanswered', [new Hold('dev', 'DMX_STROBE'), new OtherOnCmd('dev', 'strobe', { route: 'ble', seconds: 2 }), new StrobeChange('dev', 0), new Hold('dev', null), new World('dev', 'check'), new World('dev', 'check'), new World('dev', 'check'), new World('dev', 'check')]],
    ['an off the controller refuses over WiFi, asked again', [new World('dev', 'check'), new On('dev', 1, 'wifi', false), new Refuse('dev'), new Off('dev', 1), new World('dev', 'ble-down'), new Off('dev', 1), new Settle('both')]],
    // The LED step opens the device's channel at the next start, as opening the device does.
    ['a motor on its dial left at close, the next start on the same boot', [new Report('dev', 'same-boot'), new OtherOnCmd('dev', 'motor', { route: 'ble' }), new Dial('dev', true), new Restart(true), new Led('dev', 'fill'), new Report('dev', 'same-boot')]],
    ['a motor on its dial left by a crash, the next start on the same boot', [new Report('dev', 'same-boot'), new OtherOnCmd('dev', 'motor', { route: 'ble' }), new Dial('dev', true), new Restart(false), new Led('dev', 'fill'), new Report('dev', 'same-boot')]],
    ['a removal whose unmanage fails while the device is out of reach', [new On('dev', 1, 'ble', false), new World('dev', 'ble-down'), new Remove('dev', true), new Settle('both')]],
    ['a firmware update accepted over WiFi, the entries standing until the controller restarted on it', [new World('dev', 'check'), new Led('dev', 'pixel'), new On('dev', 1, 'wifi', true), new Update('dev', 'wifi'), new Off('dev', 1), new Settle('both')]],
    ['a preview, the controller playing its own sound, a close', [new Report('dev', 'same-boot'), new SoundCmd('dev', 'audio', true), new OwnSound('dev'), new Restart(true)]],
    ['the two controllers trading addresses', [new On('dev', 1, 'wifi', false), new World('dev', 'move'), new World('dev-b', 'move'), new World('dev', 'ble-down'), new Off('dev', 1), new Settle('wifi')]],
  ] as const)('%s', async (_name, commands) => {
    await play(...(commands as readonly Cmd[]));
  });
});

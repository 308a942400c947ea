// Offs are a standing target, not a job. Whatever the page switched on is an
// entry of the device's ledger (offLedger.ts); asking for its off sets that
// target, and the device's reconciler drives it there:
//
// - by whatever reaches the device now: the on's route if it looks up, else
//   the other one where the control has an off there (a strobe-off or an LED
//   off only exists over Bluetooth and stays owed there);
// - beside the queue, never behind it: on a legacy controller as a write
//   nothing answers (a full send would end a running exchange as given up;
//   the exchange it cut is asked again, see channel.ts); on a secure one as a
//   full request when nothing talks to the device, else as a quick write
//   (the DMX frames always take the full secure path, which writes at once);
//   on the LAN outside the queue with the lane's priority flag;
// - until the device has it: sent again with a short back-off, and at once
//   whenever the device is seen reachable (the link back, an exchange that
//   succeeded, a route that answered);
// - settling its caller's promise either way: resolved when it went,
//   rejected with OffOwedError when it could not go now (the ledger keeps
//   driving it) or with the device's refusal.

import { sendBleCommandQuick } from '../bridge/ble';
import { lanLiveOutput, lanSendCommand } from '../bridge/commands';
import { errorText } from '../bridge/errors';
import { useRouteStore } from '../stores/routeStore';
import { isBleReady } from './connectionRoutes';
import { failureKind, sendAndEnd, storedSession, storeSnapshot } from './ends';
import {
  clearDevice,
  entriesOf,
  entryOf,
  heartbeatsOf,
  heartbeatsOfDevice,
  heartbeatStarted,
  heartbeatStopped,
  patchEntry,
  putEntry,
  useOffLedger,
  type LedgerEntry,
} from './offLedger';
import type { ResolvedLanEndpoint } from './types';

export interface OffLimits {
  /** The first pause before an off that could not go is sent again; it doubles up to `retryMaxMs`. */
  retryFirstMs: number;
  retryMaxMs: number;
  /** What window close, Quit and an update's restart give the offs in all. */
  closeMs: number;
  /** What a removal gives the device's offs. */
  removeMs: number;
}

export const DEFAULT_OFF_LIMITS: OffLimits = { retryFirstMs: 1000, retryMaxMs: 10000, closeMs: 2000, removeMs: 5000 };
let limits: OffLimits = { ...DEFAULT_OFF_LIMITS };
export const offLimits = () => limits;

/** Tests shorten the limits; null puts the defaults back. */
export function setOffLimits(next: Partial<OffLimits> | null): void {
  limits = next ? { ...limits, ...next } : { ...DEFAULT_OFF_LIMITS };
}

export const OWED_TEXT = 'owed: it goes as soon as the device can be reached';

/** The off could not reach the device now; it stays the device's target and goes once it can. */
export class OffOwedError extends Error {
  constructor(control: string, readonly detail: string) {
    super(`${control} off ${OWED_TEXT} (${detail})`);
    this.name = 'OffOwedError';
  }
}

export const isOffOwed = (error: unknown): error is OffOwedError => error instanceof OffOwedError;

// ---------------------------------------------------------------------------
// What undoes each control, on each route.

type LanOff = { command: string; args: Record<string, unknown> };

interface OffForm {
  /** What the screens call the control. */
  name: string;
  /** Bluetooth texts, in order; `full`: always the full send (the secure DMX frames). */
  ble?: { texts: string[]; full?: boolean };
  wifi?: LanOff;
  /** Other entries this off undoes too. */
  clears?: string[];
}

const MOTOR_DISABLE = 'MOTOR_SET_ENABLE:{"enable":false}';

function formOf(control: string, _entry?: LedgerEntry): OffForm | undefined {
  const output = /^output:(\d+)$/.exec(control);
  if (output) {
    const n = output[1]!;
    return {
      name: `output ${n}`,
      ble: { texts: [`OUTPUT_OFF:${n}`] },
      // A live on's heartbeat is ended apart (see `stopHeartbeats`): the off the controller confirms is this one.
      wifi: { command: 'set_output', args: { output: `output${n}`, state: 'off' } },
    };
  }
  switch (control) {
    case 'motor':
      // Over WiFi a motor is stopped; only Bluetooth disables it (a disabled motor stands, whatever its speed).
      return { name: 'the motor', ble: { texts: [MOTOR_DISABLE] }, wifi: { command: 'motor_control', args: { action: 'stop' } } };
    case 'audio':
      return { name: 'the sound preview', ble: { texts: ['STOP_AUDIO'] }, wifi: { command: 'audio_control', args: { action: 'stop' } } };
    case 'show':
      return { name: 'the show', ble: { texts: ['STOP_ALL'] }, wifi: { command: 'stop_show', args: {} } };
    case 'all':
      return { name: 'everything', ble: { texts: ['STOP_ALL'] }, wifi: { command: 'stop_all', args: {} }, clears: ['show', 'audio'] };
    case 'dmx:strobe':
      return { name: 'the DMX strobe', ble: { texts: ['DMX_STROBE:OFF'], full: true } };
    case 'dmx:effects':
      return { name: 'the DMX effects', ble: { texts: ['DMX_FX_OFF'], full: true }, clears: ['dmx:strobe'] };
    case 'led':
      return { name: 'the LED strip', ble: { texts: ['LED_SET_STATE:{"state":0}'] } };
    default:
      return undefined;
  }
}

/** What the screens call a control of the ledger. */
export const controlName = (control: string) => formOf(control, undefined)?.name ?? control;

// ---------------------------------------------------------------------------
// The reconciler of one device.

/** What the reconciler needs of the device's channel. */
export interface OffPorts {
  deviceId: string;
  /** Marks the exchange running now, if any, as having had a write beside it; false when none runs. */
  besideExchange(): boolean;
  /** Runs `work` holding the device's one exchange if nothing talks to it; undefined otherwise. */
  whileIdle<T>(work: () => Promise<T>): Promise<T> | undefined;
  /**
   * Ends the waiting jobs of `control` (an on not sent yet) and gives the off
   * the control's next turn: `ready` once what of it is in flight has gone,
   * and later writes of it wait for `done`.
   */
  makeWay(control: string, endsWaiting: boolean): { ready: Promise<void>; done(): void };
  /**
   * The LAN endpoint and key, resolved now for this attempt: the device's
   * proven one, else the on's while none is proven.
   */
  endpoint(control: string): Promise<ResolvedLanEndpoint | undefined>;
}

type Outcome = { gone: true } | { gone: false; refused: boolean; detail: string };

const lanLooksUp = (deviceId: string) => useRouteStore.getState().statusByDevice[deviceId]?.health === 'connected';

export class OffReconciler {
  private readonly attempts = new Map<string, { outcome: Promise<Outcome>; queuedOns: number }>();
  /** Control → ons queued so far. */
  private readonly asked = new Map<string, number>();
  private readonly timers = new Map<string, ReturnType<typeof setTimeout>>();
  private readonly delays = new Map<string, number>();
  /** Control → a count raised by each on, so an off that went for an older on does not clear a newer one. */
  private readonly generations = new Map<string, number>();
  /**
   * Control → what stood before the on of that generation changed the entry
   * (for a show, with the sound preview it ended), to put back if it never
   * reached the device.
   */
  private readonly stood = new Map<string, { generation: number; entry: LedgerEntry | undefined; sound?: LedgerEntry }>();
  /** Control → when its last attempt ended. */
  private readonly tried = new Map<string, number>();
  /** Control → its heartbeat being moved to the device's endpoint now (an off of it waits for that). */
  private readonly following = new Map<string, Promise<void>>();
  private stopped = false;

  constructor(private readonly ports: OffPorts) {}

  private get deviceId() {
    return this.ports.deviceId;
  }

  /**
   * The page handed an on of `control` over `route` to the transport: it
   * stands in the ledger until its off went. Answers the on's generation,
   * which `onNotDone` names.
   */
  switchedOn(control: string, route: 'ble' | 'wifi', extra: Partial<Pick<LedgerEntry, 'live' | 'name'>> = {}): number {
    const generation = (this.generations.get(control) ?? 0) + 1;
    this.generations.set(control, generation);
    const sound = control === 'show' ? entryOf(this.deviceId, 'audio') : undefined;
    this.stood.set(control, { generation, entry: entryOf(this.deviceId, control), ...(sound ? { sound } : {}) });
    this.cancelRetry(control);
    const boot = useOffLedger.getState().bootByDevice[this.deviceId];
    const now = Date.now();
    putEntry(this.deviceId, control, {
      control,
      name: extra.name ?? controlName(control),
      onRoute: route,
      state: 'on',
      since: now,
      ...(extra.live ? { live: true } : {}),
      ...(boot ? { boot: boot.boot, ...(boot.up > 0 ? { up: boot.up + (now - boot.at) } : {}) } : {}),
    });
    // What the page starts in its place ends a sound it started before.
    if (control === 'show') putEntry(this.deviceId, 'audio', null);
    return generation;
  }

  /**
   * The on of `generation` was refused or never reached the device: what
   * stood before it comes back (an owed off stays owed and keeps going),
   * unless a newer on or an off changed the entry since.
   */
  onNotDone(control: string, generation: number): void {
    if ((this.generations.get(control) ?? 0) !== generation || entryOf(this.deviceId, control)?.state !== 'on') return;
    const before = this.stood.get(control)?.generation === generation ? this.stood.get(control) : undefined;
    const entry = before?.entry;
    putEntry(this.deviceId, control, entry ?? null);
    // A show that never started ended no sound: the preview it would have replaced still plays.
    if (before?.sound && !entryOf(this.deviceId, 'audio')) putEntry(this.deviceId, 'audio', before.sound);
    if (entry && (entry.state === 'owed' || entry.state === 'switching-off')) {
      patchEntry(this.deviceId, control, { state: 'owed' });
      this.retryLater(control);
    }
  }

  /** Sets the target of `control` to off and drives it there; see the file's head for how its promise settles. */
  async off(control: string, route?: 'ble' | 'wifi'): Promise<void> {
    const held = entryOf(this.deviceId, control);
    if (!formOf(control, held)) throw new Error(`${control} has no off`);
    if (!held) {
      // Not switched on by this page (a show's own run, an earlier run's): still driven off.
      putEntry(this.deviceId, control, {
        control,
        name: controlName(control),
        onRoute: route ?? 'ble',
        state: 'switching-off',
        since: Date.now(),
      });
    } else if (held.state !== 'switching-off') patchEntry(this.deviceId, control, { state: 'switching-off' });
    this.cancelRetry(control);
    const outcome = await this.attempt(control, true);
    if (outcome.gone) return;
    if (outcome.refused) throw new Error(outcome.detail);
    throw new OffOwedError(controlName(control), outcome.detail);
  }

  /**
   * The device can be reached: owed offs go now. `seen` — it was just seen
   * reachable (its link back, an exchange that succeeded, a route that
   * answered); otherwise (a poll that shows the link as ready as before) an
   * off tried within the back-off's first pause waits for its retry.
   */
  kick(seen = true): void {
    if (this.stopped) return;
    for (const entry of entriesOf(this.deviceId)) {
      if (entry.state !== 'owed' && !(entry.state === 'on' && entry.stoppedOnly)) continue;
      if (this.attempts.has(entry.control)) continue;
      if (!seen && Date.now() - (this.tried.get(entry.control) ?? 0) < limits.retryFirstMs) continue;
      this.cancelRetry(entry.control);
      void this.attempt(entry.control, false);
    }
  }

  /** Forgets the device's retries (its entries are cleared by the caller); a page that let go sends nothing more. */
  stop(): void {
    this.stopped = true;
    for (const control of [...this.timers.keys()]) this.cancelRetry(control);
    this.delays.clear();
  }

  private cancelRetry(control: string): void {
    const timer = this.timers.get(control);
    if (timer !== undefined) clearTimeout(timer);
    this.timers.delete(control);
  }

  private retryLater(control: string): void {
    if (this.stopped) return;
    this.cancelRetry(control);
    const delay = this.delays.get(control) ?? limits.retryFirstMs;
    this.delays.set(control, Math.min(delay * 2, limits.retryMaxMs));
    this.timers.set(
      control,
      setTimeout(() => {
        this.timers.delete(control);
        if (entryOf(this.deviceId, control)?.state === 'owed') void this.attempt(control, false);
      }, delay),
    );
  }

  /** An on of `control` was queued: an off asked after it is an attempt of its own, after it. */
  onQueued(control: string): void {
    this.asked.set(control, (this.asked.get(control) ?? 0) + 1);
  }

  /** `asked`: the user (or a close) asked for it now, so an on of the control still waiting is not sent; a retry leaves it waiting. */
  private attempt(control: string, asked: boolean): Promise<Outcome> {
    const running = this.attempts.get(control);
    const queuedOns = this.asked.get(control) ?? 0;
    // An attempt asked with no on queued since is joined; one from before an on is let end first.
    if (running && running.queuedOns === queuedOns) return running.outcome;
    const way = this.ports.makeWay(control, asked);
    const follow = this.following.get(control) ?? Promise.resolve();
    const before = running ? Promise.all([running.outcome, follow]).then(() => undefined) : follow;
    // The on this off undoes is the last one handed over when its turn comes (what went before it in the lane included).
    let generation = 0;
    const drive = () => {
      generation = this.generations.get(control) ?? 0;
      if (asked && entryOf(this.deviceId, control)?.state === 'on') patchEntry(this.deviceId, control, { state: 'switching-off' });
      return this.drive(control);
    };
    const outcome = before.then(() => way.ready).then(drive).finally(way.done).then((outcome) => {
      if (this.attempts.get(control)?.outcome === outcome_) this.attempts.delete(control);
      this.tried.set(control, Date.now());
      const entry = entryOf(this.deviceId, control);
      // A newer on of the control stands: it is not undone by the off of the one before.
      if (!entry || (this.generations.get(control) ?? 0) !== generation) return outcome;
      if (outcome.gone) {
        this.delays.delete(control);
        for (const other of formOf(control, entry)?.clears ?? []) putEntry(this.deviceId, other, null);
        putEntry(this.deviceId, control, null);
      } else if (outcome.refused) {
        patchEntry(this.deviceId, control, { state: 'refused', detail: outcome.detail });
      } else {
        console.warn(`[offs] ${this.deviceId}: ${entry.name} off owed: ${outcome.detail}`);
        patchEntry(this.deviceId, control, { state: 'owed', detail: outcome.detail });
        this.retryLater(control);
      }
      return outcome;
    });
    const outcome_ = outcome;
    this.attempts.set(control, { outcome, queuedOns });
    return outcome;
  }

  /** One attempt over each route that has the off, the likelier first. */
  private async drive(control: string): Promise<Outcome> {
    const entry = entryOf(this.deviceId, control);
    const form = formOf(control, entry);
    if (!entry || !form) return { gone: true };
    // A live on is a heartbeat the native side keeps sending: only the live off ends it, whatever route carries the off.
    const beating = await this.stopHeartbeats(control);
    const other: 'ble' | 'wifi' = entry.onRoute === 'ble' ? 'wifi' : 'ble';
    const has = (route: 'ble' | 'wifi') => (route === 'ble' ? form.ble : form.wifi) !== undefined;
    const up = (route: 'ble' | 'wifi') => (route === 'ble' ? isBleReady(storedSession(this.deviceId)) : lanLooksUp(this.deviceId));
    // A motor enabled over Bluetooth is only disabled there: a stop over WiFi never ends it.
    const disableOwed = control === 'motor' && entry.onRoute === 'ble';
    // The on's route, and the other one when it looks up; whichever looks up first.
    const routes = ([entry.onRoute, other] as const).filter(
      (route) => has(route) && (route === entry.onRoute || up(route)) && !(disableOwed && route === 'wifi' && entry.stoppedOnly),
    );
    routes.sort((a, b) => Number(up(b)) - Number(up(a)));
    let last: Outcome = { gone: false, refused: false, detail: `${form.name} has no off over a route that reaches the device` };
    if (beating) last = { gone: false, refused: false, detail: beating };
    for (const route of routes) {
      try {
        if (route === 'ble') await this.overBle(form);
        else await this.overLan(control, form.wifi!);
        if (route === 'wifi' && disableOwed) {
          // Stopped, but the Bluetooth enable stands: the disable stays owed there.
          patchEntry(this.deviceId, control, { stoppedOnly: true });
          last = { gone: false, refused: false, detail: 'stopped over WiFi; its disable goes over Bluetooth' };
          continue;
        }
        return beating ? { gone: false, refused: false, detail: beating } : { gone: true };
      } catch (error) {
        const kind = failureKind(error);
        last = { gone: false, refused: kind === 'refused', detail: errorText(error) };
        if (kind === 'refused') return last;
      }
    }
    return last;
  }

  /**
   * Ends the control's heartbeats: the live off for each address one runs at,
   * and for the device's current address and key when no heartbeat runs with
   * both (a key given to the device since its on opens none of the heartbeat's
   * datagrams, and the device refuses the off sealed with it). Answers what
   * failed, or undefined once none runs. The live off stops the native side's
   * heartbeat even when its datagram cannot go, but confirms nothing at the
   * device: the off it confirms is the drive's.
   */
  private async stopHeartbeats(control: string): Promise<string | undefined> {
    const beats = heartbeatsOf(this.deviceId, control);
    if (beats.length === 0) return undefined;
    const now = await this.ports.endpoint(control).catch(() => undefined);
    const output = beats[0]!.output;
    const targets = [...beats];
    if (now && !beats.some((beat) => beat.ip === now.ip && beat.keyB64 === now.keyB64)) targets.push({ ip: now.ip, keyB64: now.keyB64, output });
    let failed: string | undefined;
    for (const target of targets) {
      try {
        await lanLiveOutput(target.ip, target.keyB64, target.output, false);
        heartbeatStopped(this.deviceId, control, target.ip);
      } catch (error) {
        failed = errorText(error);
      }
    }
    return heartbeatsOf(this.deviceId, control).length > 0 ? (failed ?? 'its live heartbeat still runs') : undefined;
  }

  /**
   * The device's address or key changed: each heartbeat still held on goes on
   * at the endpoint and with the key resolved now. The native side keeps one
   * heartbeat per address and output, and a later "on" there takes the place
   * of the one before without an off between; a heartbeat at an address the
   * device left ends there only after the new one started. What the registry
   * says is changed before the call goes, so an off asked meanwhile ends the
   * new heartbeat too.
   */
  followEndpoint(): void {
    if (this.stopped) return;
    const controls = new Set(heartbeatsOfDevice(this.deviceId).map(({ control }) => control));
    for (const control of controls) {
      if (this.following.has(control)) {
        // A change while one is being followed is looked at once that has gone.
        void this.following.get(control)!.then(() => this.followEndpoint());
        continue;
      }
      const moving = this.follow(control).finally(() => this.following.delete(control));
      this.following.set(control, moving);
    }
  }

  private async follow(control: string): Promise<void> {
    const now = await this.ports.endpoint(control).catch(() => undefined);
    const beats = heartbeatsOf(this.deviceId, control);
    // An off on its way ends the heartbeats itself, at every address and with the key the device holds now.
    if (!now || this.stopped || beats.length === 0 || this.attempts.has(control) || entryOf(this.deviceId, control)?.state !== 'on') return;
    if (beats.some((beat) => beat.ip === now.ip && beat.keyB64 === now.keyB64)) return;
    const output = beats[0]!.output;
    const at = beats.find((beat) => beat.ip === now.ip);
    heartbeatStarted(this.deviceId, control, { ip: now.ip, keyB64: now.keyB64, output });
    try {
      await lanLiveOutput(now.ip, now.keyB64, output, true);
    } catch (error) {
      console.warn(`[offs] ${this.deviceId}: ${control} heartbeat not moved to ${now.ip}: ${errorText(error)}`);
      // The native side stopped what ran at that address (unless the key did not decode); either way an off there ends it.
      if (at) heartbeatStarted(this.deviceId, control, at);
      else heartbeatStopped(this.deviceId, control, now.ip);
      return;
    }
    for (const beat of beats) {
      if (beat.ip === now.ip) continue;
      try {
        await lanLiveOutput(beat.ip, beat.keyB64, beat.output, false);
        heartbeatStopped(this.deviceId, control, beat.ip);
      } catch (error) {
        console.warn(`[offs] ${this.deviceId}: ${control} heartbeat at ${beat.ip} not stopped: ${errorText(error)}`);
      }
    }
  }

  private async overBle(form: OffForm): Promise<void> {
    const { texts, full } = form.ble!;
    const deviceId = this.deviceId;
    const secure = storedSession(deviceId)?.isAdoptionProtocol === true;
    for (const text of texts) {
      if (secure && full) {
        // The secure DMX frames: the quick path would send another frame; the full one writes at once.
        storeSnapshot(await sendAndEnd(deviceId, text, () => true));
        continue;
      }
      if (secure) {
        const held = this.ports.whileIdle(() => sendAndEnd(deviceId, text, () => true));
        if (held) {
          storeSnapshot(await held);
          continue;
        }
      } else this.ports.besideExchange();
      await sendBleCommandQuick(deviceId, text);
    }
  }

  private async overLan(control: string, off: LanOff): Promise<void> {
    const lan = await this.ports.endpoint(control);
    if (!lan) throw new Error('No LAN endpoint for the off');
    const reply = await lanSendCommand(lan.ip, lan.tcpPort, lan.keyB64, off.command, off.args, { urgent: true });
    if (reply.status !== 'ok') throw new Error(`${off.command} rejected: ${reply.detail || reply.status || 'unknown error'}`);
  }
}

// ---------------------------------------------------------------------------
// The device's reports: a restart clears its entries; an earlier run's entry
// is switched off where that is clearly safe.

/**
 * A timed start (a strobe of N seconds) ends by itself on the controller: its
 * entry goes once that time has passed since the controller took it, while
 * it is still the entry `made` by that start and still reads on (a start
 * made since has an entry of its own; an off on its way is left to go).
 */
export function endsByItself(deviceId: string, control: string, made: LedgerEntry, ms: number): void {
  setTimeout(() => {
    const now = entryOf(deviceId, control);
    if (now === made && now.state === 'on') putEntry(deviceId, control, null);
  }, ms);
}

/** What a report tells of the show: whether it runs, and whether the controller plays a sound of its own. */
export interface ShowSaid {
  running: boolean;
  ownSound: boolean;
}

/**
 * A report of the controller's boot and uptime (ms) taken by the fault store
 * (whose one rule already told a restart, see `noteReport`), with the show as
 * it says (undefined: not said). Entries of an earlier run go off
 * automatically only where that is clearly safe: the controller still on the
 * boot they were switched on in, no show playing, and not a motor on its
 * dial; a restart since clears them. A show the page started that the
 * controller reports ended, and a sound preview the controller's own sound
 * replaced, leave the ledger.
 */
export function noteContact(deviceId: string, boot: string, up: number, show: ShowSaid | undefined, reconciler?: OffReconciler): void {
  const showEntry = entryOf(deviceId, 'show');
  if (show && showEntry) {
    if (show.running && !showEntry.seenRunning) patchEntry(deviceId, 'show', { seenRunning: true });
    // Ended by itself once it was seen running (a report made before it started says nothing).
    else if (!show.running && (showEntry.seenRunning || showEntry.state === 'left-on')) putEntry(deviceId, 'show', null);
  }
  if (show?.running && show.ownSound) putEntry(deviceId, 'audio', null);
  for (const entry of entriesOf(deviceId)) {
    if (entry.state !== 'left-on') continue;
    const sameBoot = boot !== '' && entry.boot === boot;
    const restarted =
      boot !== '' ? entry.boot !== undefined && entry.boot !== '' && entry.boot !== boot : entry.up !== undefined && up > 0 && up < entry.up;
    if (restarted) putEntry(deviceId, entry.control, null);
    else if (sameBoot && show?.running === false && !(entry.control === 'motor' && entry.dial) && reconciler) {
      void reconciler.off(entry.control).catch(() => undefined);
    }
  }
}

/** The device is no longer the page's: its entries and retries go, and the heartbeats the page still ran there end. */
export function forgetDevice(deviceId: string, reconciler?: OffReconciler): void {
  reconciler?.stop();
  for (const { control, beat } of heartbeatsOfDevice(deviceId)) {
    heartbeatStopped(deviceId, control, beat.ip);
    void lanLiveOutput(beat.ip, beat.keyB64, beat.output, false).catch(() => undefined);
  }
  clearDevice(deviceId);
}

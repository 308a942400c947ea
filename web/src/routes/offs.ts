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
import { clearDevice, entriesOf, entryOf, patchEntry, putEntry, useOffLedger, type LedgerEntry } from './offLedger';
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

type LanOff = { command: string; args: Record<string, unknown> } | { live: string };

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

function formOf(control: string, entry: LedgerEntry | undefined): OffForm | undefined {
  const output = /^output:(\d+)$/.exec(control);
  if (output) {
    const n = output[1]!;
    return {
      name: `output ${n}`,
      ble: { texts: [`OUTPUT_OFF:${n}`] },
      // A live on's heartbeat must end with a live off; a plain on is switched off by its command.
      wifi: entry?.live ? { live: `output${n}` } : { command: 'set_output', args: { output: `output${n}`, state: 'off' } },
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
  makeWay(control: string): { ready: Promise<void>; done(): void };
  /** The LAN endpoint and key, resolved once for this attempt (the on's when it used the LAN). */
  endpoint(control: string): Promise<ResolvedLanEndpoint | undefined>;
}

type Outcome = { gone: true } | { gone: false; refused: boolean; detail: string };

const lanLooksUp = (deviceId: string) => useRouteStore.getState().statusByDevice[deviceId]?.health === 'connected';

export class OffReconciler {
  private readonly attempts = new Map<string, { outcome: Promise<Outcome>; generation: number }>();
  private readonly timers = new Map<string, ReturnType<typeof setTimeout>>();
  private readonly delays = new Map<string, number>();
  /** Control → a count raised by each on, so an off that went for an older on does not clear a newer one. */
  private readonly generations = new Map<string, number>();
  /** Control → when its last attempt ended. */
  private readonly tried = new Map<string, number>();

  constructor(private readonly ports: OffPorts) {}

  private get deviceId() {
    return this.ports.deviceId;
  }

  /** The page switched `control` on over `route`: it stands in the ledger until its off went. */
  switchedOn(control: string, route: 'ble' | 'wifi', extra: Partial<Pick<LedgerEntry, 'live' | 'name'>> = {}): void {
    this.generations.set(control, (this.generations.get(control) ?? 0) + 1);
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
      ...(boot ? { boot: boot.boot, up: boot.up + (now - boot.at) } : {}),
    });
  }

  /** The on was refused, or never sent: nothing stands. An off asked for meanwhile keeps its entry. */
  onNotDone(control: string): void {
    if (entryOf(this.deviceId, control)?.state === 'on') putEntry(this.deviceId, control, null);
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
    const outcome = await this.attempt(control);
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
    for (const entry of entriesOf(this.deviceId)) {
      if (entry.state !== 'owed' && !(entry.state === 'on' && entry.stoppedOnly)) continue;
      if (this.attempts.has(entry.control)) continue;
      if (!seen && Date.now() - (this.tried.get(entry.control) ?? 0) < limits.retryFirstMs) continue;
      this.cancelRetry(entry.control);
      void this.attempt(entry.control);
    }
  }

  /** Forgets the device's retries (its entries are cleared by the caller). */
  stop(): void {
    for (const control of [...this.timers.keys()]) this.cancelRetry(control);
    this.delays.clear();
  }

  private cancelRetry(control: string): void {
    const timer = this.timers.get(control);
    if (timer !== undefined) clearTimeout(timer);
    this.timers.delete(control);
  }

  private retryLater(control: string): void {
    this.cancelRetry(control);
    const delay = this.delays.get(control) ?? limits.retryFirstMs;
    this.delays.set(control, Math.min(delay * 2, limits.retryMaxMs));
    this.timers.set(
      control,
      setTimeout(() => {
        this.timers.delete(control);
        if (entryOf(this.deviceId, control)?.state === 'owed') void this.attempt(control);
      }, delay),
    );
  }

  private attempt(control: string): Promise<Outcome> {
    const running = this.attempts.get(control);
    const generation = this.generations.get(control) ?? 0;
    // An attempt for the same on is joined; one for an older on is let end first.
    if (running && running.generation === generation) return running.outcome;
    const way = this.ports.makeWay(control);
    const before = running ? running.outcome.then(() => undefined) : Promise.resolve();
    const outcome = before.then(() => way.ready).then(() => this.drive(control)).finally(way.done).then((outcome) => {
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
    this.attempts.set(control, { outcome, generation });
    return outcome;
  }

  /** One attempt over each route that has the off, the likelier first. */
  private async drive(control: string): Promise<Outcome> {
    const entry = entryOf(this.deviceId, control);
    const form = formOf(control, entry);
    if (!entry || !form) return { gone: true };
    const other: 'ble' | 'wifi' = entry.onRoute === 'ble' ? 'wifi' : 'ble';
    const has = (route: 'ble' | 'wifi') => (route === 'ble' ? form.ble : form.wifi) !== undefined;
    const up = (route: 'ble' | 'wifi') => (route === 'ble' ? isBleReady(storedSession(this.deviceId)) : lanLooksUp(this.deviceId));
    // The on's route, and the other one when it looks up; whichever looks up first.
    const routes = ([entry.onRoute, other] as const).filter((route) => has(route) && (route === entry.onRoute || up(route)));
    routes.sort((a, b) => Number(up(b)) - Number(up(a)));
    let last: Outcome = { gone: false, refused: false, detail: `${form.name} has no off over a route that reaches the device` };
    for (const route of routes) {
      try {
        if (route === 'ble') await this.overBle(form);
        else await this.overLan(control, form.wifi!);
        if (route === 'wifi' && control === 'motor' && entry.onRoute === 'ble' && !entry.stoppedOnly) {
          // Stopped, but the Bluetooth enable stands: the disable stays owed there.
          patchEntry(this.deviceId, control, { stoppedOnly: true });
          return { gone: false, refused: false, detail: 'stopped over WiFi; its disable goes over Bluetooth' };
        }
        return { gone: true };
      } catch (error) {
        const kind = failureKind(error);
        last = { gone: false, refused: kind === 'refused', detail: errorText(error) };
        if (kind === 'refused') return last;
      }
    }
    return last;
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
    if ('live' in off) {
      await lanLiveOutput(lan.ip, lan.keyB64, off.live, false);
      return;
    }
    const reply = await lanSendCommand(lan.ip, lan.tcpPort, lan.keyB64, off.command, off.args, { urgent: true });
    if (reply.status !== 'ok') throw new Error(`${off.command} rejected: ${reply.detail || reply.status || 'unknown error'}`);
  }
}

// ---------------------------------------------------------------------------
// The device's reports: a restart clears its entries; an earlier run's entry
// is switched off where that is clearly safe.

/**
 * A report of the controller's boot and uptime (ms), and whether a show plays
 * (undefined: not said). Entries of an earlier run go off automatically only
 * when the controller is still on the boot they were switched on in and no
 * show plays; a restart since clears them.
 */
export function noteContact(deviceId: string, boot: string, up: number, showPlaying: boolean | undefined, reconciler?: OffReconciler): void {
  const held = useOffLedger.getState().bootByDevice[deviceId];
  useOffLedger.setState((state) => ({ bootByDevice: { ...state.bootByDevice, [deviceId]: { boot, up, at: Date.now() } } }));
  if (held && ((boot !== '' && held.boot !== '' && boot !== held.boot) || up < held.up)) {
    clearDevice(deviceId);
    return;
  }
  for (const entry of entriesOf(deviceId)) {
    if (entry.state !== 'left-on') continue;
    const sameBoot = boot !== '' && entry.boot === boot;
    const restarted =
      (boot !== '' && entry.boot !== undefined && entry.boot !== '' && entry.boot !== boot) ||
      (entry.up !== undefined && up < entry.up);
    if (restarted) putEntry(deviceId, entry.control, null);
    else if (sameBoot && showPlaying === false && reconciler) void reconciler.off(entry.control).catch(() => undefined);
  }
}

/** The device is no longer the page's: its entries and retries go. */
export function forgetDevice(deviceId: string, reconciler?: OffReconciler): void {
  reconciler?.stop();
  clearDevice(deviceId);
}

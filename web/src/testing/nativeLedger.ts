// The off ledger's generated sequences on the real native side: the page's
// channels, ledger and reconciler in this process, the native device service
// and its simulated controllers behind zelvo-harness — a secure controller
// that has joined WiFi (its LAN key held by the page, so outputs can be held
// over WiFi with the native heartbeat) and a legacy one (Bluetooth only).
//
// The sequences look at the world synchronously; the controllers are in
// another process. So after every step this backend takes a snapshot — what
// each controller has on, and what its firmware recorded — and the checks
// read that. A control counts as reading ON when it read ON at any moment
// while the snapshot was taken, so an off the page confirmed meanwhile is not
// taken for an output on that reads OFF.
//
// Runs in real time with short limits; a step waits for what it started to
// end, never for the application's real 5, 10 or 15 s.

import { getBleScanSnapshot } from '../bridge/commands';
import { readDeviceFaults } from '../faults/actions';
import { channelOf } from '../routes/channel';
import { heartbeatsOf, offOnItsWay, readsOn, useOffLedger } from '../routes/offLedger';
import { useAppStore } from '../stores/appStore';
import { useDeviceSerialStore } from '../stores/deviceSerialStore';
import { useLanStore } from '../stores/lanStore';
import { useRouteStore } from '../stores/routeStore';
import { NativeHarness, type SimDeviceSpec } from './nativeHarness';
import { switchOutputOn, type LedgerBackend, type Other, type OtherOn, type ReportKind, type Route } from './offWorld';
import { setSerial } from './routeKit';

type RecordEntry = { road: string; command: string; argument: string; ok: boolean };

/** The network the secure controller joins, and the LAN key the page holds for it. */
const NETWORK = { ssid: 'Crypt', password: 'boo-12345', keyB64: btoa(String.fromCharCode(...new Array<number>(32).fill(0x5a))) };

export const NATIVE_LEDGER_DEVICES = [
  { id: 'sim-sec', kind: 'secure', serial: 'ZV-NAT-S', wifi: true },
  { id: 'sim-leg', kind: 'legacy', serial: 'ZV-NAT-L', wifi: false },
] as const;

/** How often the page's frame asks for a snapshot (300 ms in the application). */
const POLL_MS = 100;
/** Longer than three heartbeats (500 ms): a heartbeat that still runs has sent an "on" within it. */
const HEARTBEAT_WATCH_MS = 1600;

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/** Resolves when `pending` settles or `ms` passed, whichever is first. */
const within = (pending: Promise<unknown>, ms: number) =>
  Promise.race([pending.then(
    () => undefined,
    () => undefined,
  ), sleep(ms)]);

async function until(test: () => boolean | Promise<boolean>, ms: number): Promise<boolean> {
  const end = Date.now() + ms;
  while (!(await test())) {
    if (Date.now() > end) return false;
    await sleep(50);
  }
  return true;
}

export class NativeLedgerBackend implements LedgerBackend {
  readonly devices = NATIVE_LEDGER_DEVICES.map((d) => d.id);
  readonly outputs = [1, 2] as const;
  private readonly harness: NativeHarness;
  private readonly ipOf = new Map<string, string>();
  /** The links this backend keeps out of range. */
  private readonly away = new Set<string>();
  private pendingOffs = 0;
  private poll: ReturnType<typeof setInterval> | undefined;
  // The snapshot the synchronous checks read.
  private outputsOn = new Map<string, Set<number>>();
  private records = new Map<string, RecordEntry[]>();
  private seenOn = new Set<string>();
  private beating = new Set<string>();
  private readonly taken: string[] = [];
  private readonly offsSeen = new Map<string, number>();

  private constructor(harness: NativeHarness) {
    this.harness = harness;
  }

  /** Starts the harness on the two controllers, links both, and has the secure one join WiFi. */
  static async start(): Promise<NativeLedgerBackend> {
    const specs: SimDeviceSpec[] = NATIVE_LEDGER_DEVICES.map((d) => ({
      kind: d.kind,
      id: d.id,
      name: d.id,
      serial: d.serial,
      files: {},
      replyLatencyMs: 10,
      ...(d.wifi ? { wifi: { joinMs: 0, networks: [{ ssid: NETWORK.ssid, rssi: -50, secure: true, password: NETWORK.password }] } } : {}),
    }));
    // A loaded machine may take longer than the cases' short limits over a healthy exchange; no step here waits one out.
    const harness = NativeHarness.start({ devices: specs, limits: { secure_reply: 3000, secure_write: 3000, legacy_write: 2500 } });
    const backend = new NativeLedgerBackend(harness);
    try {
      for (const d of NATIVE_LEDGER_DEVICES) await harness.connect(d.id, 15_000);
      harness.install({ memoryKeyring: true });
      for (const d of NATIVE_LEDGER_DEVICES) useRouteStore.getState().setRoute(d.id, 'ble');
      useAppStore.getState().setScanSnapshot(await getBleScanSnapshot());
      backend.poll = setInterval(() => {
        getBleScanSnapshot().then((next) => useAppStore.getState().setScanSnapshot(next), () => undefined);
      }, POLL_MS);
      for (const d of NATIVE_LEDGER_DEVICES) if (d.wifi) await backend.joinWifi(d.id, d.serial);
      await backend.refresh();
      return backend;
    } catch (error) {
      await backend.stop();
      throw error;
    }
  }

  async stop(): Promise<void> {
    clearInterval(this.poll);
    await this.harness.stop();
  }

  logTail(): string {
    return this.harness.logTail();
  }

  /** The controller joins WiFi over its own Bluetooth and gets the LAN key the page holds; the route is not checked yet. */
  private async joinWifi(deviceId: string, serial: string): Promise<void> {
    const join = `SET_WIFI:${JSON.stringify({ type: 'station', ssid: NETWORK.ssid, password: NETWORK.password })}`;
    await channelOf(deviceId)
      .send(join)
      .catch(() => channelOf(deviceId).send(join));
    await this.harness.invoke('ble_provision_lan_key', { deviceId, keyB64: NETWORK.keyB64 });
    let ip: string | null = null;
    await until(async () => Boolean((ip = (await this.harness.sim({ device: deviceId, lanAddress: true })) as string | null)), 5000);
    if (!ip) throw new Error(`${deviceId} did not join WiFi\n${this.harness.logTail()}`);
    this.ipOf.set(deviceId, ip);
    setSerial(deviceId, serial);
    useLanStore.getState().setEndpoint(deviceId, { ip, tcpPort: 5886, udpPort: 5885, serial, discoveredAt: Date.now() });
    useDeviceSerialStore.getState().keepSerial(deviceId, serial, true);
    await useLanStore.getState().setKey(deviceId, NETWORK.keyB64, serial);
  }

  /** What each controller has on and recorded now, and what read ON meanwhile. */
  private async refresh(): Promise<void> {
    const seen = new Set<string>();
    const look = () => {
      const state = useOffLedger.getState();
      for (const id of this.devices) for (const n of this.outputs) if (readsOn(state, id, `output:${n}`)) seen.add(`${id} ${n}`);
    };
    look();
    const unsubscribe = useOffLedger.subscribe(look);
    try {
      for (const id of this.devices) {
        this.outputsOn.set(id, new Set((await this.harness.sim({ device: id, outputs: true })) as number[]));
        this.records.set(id, (await this.harness.sim({ device: id, record: true })) as RecordEntry[]);
      }
    } finally {
      unsubscribe();
    }
    look();
    this.seenOn = seen;
  }

  /** A step: what it started ends (or `ms` passed), then the snapshot. */
  private async step(pending: Promise<unknown> = Promise.resolve(), ms = 4000): Promise<void> {
    await within(pending, ms);
    // What the native side does after an answer (a heartbeat started, the outputs file) has a moment to land.
    await sleep(150);
    await this.refresh();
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
    await this.step(switchOutputOn(deviceId, n, route, live));
  }

  async outputOff(deviceId: string, n: number): Promise<void> {
    await this.step(this.track(channelOf(deviceId).off(`output:${n}`)));
  }

  async bleLink(deviceId: string, up: boolean): Promise<void> {
    const stored = () => useAppStore.getState().scanSnapshot.discoveredDevices.find((s) => s.deviceId === deviceId);
    if (up) {
      this.away.delete(deviceId);
      await this.harness.sim({ device: deviceId, outOfRange: false });
      // Long enough for a loaded machine: a link that does not come back is the harness's fault, not the page's.
      await this.harness.connect(deviceId, 15_000);
      await until(() => stored()?.connectionState === 'connected', 3000);
    } else {
      this.away.add(deviceId);
      await this.harness.sim({ device: deviceId, outOfRange: true, dropLink: true });
      await until(() => stored()?.connectionState !== 'connected', 3000);
    }
    await this.step();
  }

  async checkRoute(deviceId: string): Promise<void> {
    const ip = this.ipOf.get(deviceId);
    // The controller's WiFi stays up here: a check finds it where it joined.
    useRouteStore.getState().setStatus(deviceId, ip ? { health: 'connected', detail: `LAN ${ip}`, signal: -50 } : { health: 'error', detail: 'TCP :5886', signal: null });
    await this.step();
  }

  async setRoute(deviceId: string, route: Route): Promise<void> {
    useRouteStore.getState().setRoute(deviceId, route);
    await this.step();
  }

  async report(deviceId: string, kind: ReportKind): Promise<void> {
    const read = () => within(readDeviceFaults(deviceId), 4000);
    switch (kind) {
      case 'new-boot':
        // The controller restarts (its link drops, what it had on is off); a link that was up comes back for the read.
        await this.harness.sim({ device: deviceId, restart: true });
        if (!this.away.has(deviceId)) await this.harness.connect(deviceId, 15_000).catch(() => undefined);
        await read();
        break;
      case 'same-boot':
        await read();
        break;
      case 'no-uptime':
        await this.harness.sim({ device: deviceId, reportsUptime: false });
        await read();
        await this.harness.sim({ device: deviceId, reportsUptime: true });
        break;
      case 'out-of-order':
        throw new Error('a late read reply is not played on the native side');
    }
    await this.step();
  }

  async settle(routes: 'ble' | 'wifi' | 'both'): Promise<void> {
    for (const id of this.devices) {
      if (routes !== 'wifi' && this.away.has(id)) await this.bleLink(id, true);
      if (routes !== 'ble' && this.ipOf.has(id)) await this.checkRoute(id);
    }
    // Until every off that can go has gone (the owed ones go at the next poll that sees the link ready).
    const quiet = () => {
      const state = useOffLedger.getState();
      return this.pendingOffs === 0 && this.devices.every((id) => this.outputs.every((n) => !offOnItsWay(state, id, `output:${n}`)));
    };
    await until(quiet, 8000);
    const before = await this.liveOns();
    await sleep(HEARTBEAT_WATCH_MS);
    const after = await this.liveOns();
    this.beating = new Set([...after].filter(([key, count]) => count > (before.get(key) ?? 0)).map(([key]) => key));
    await this.refresh();
  }

  /** How many live "on"s each output got so far, by "<device> <n>". */
  private async liveOns(): Promise<Map<string, number>> {
    const counts = new Map<string, number>();
    for (const id of this.devices) {
      for (const entry of (await this.harness.sim({ device: id, record: true })) as RecordEntry[]) {
        const on = entry.command === 'LIVE_OUTPUT' ? /^output(\d+) on$/.exec(entry.argument) : null;
        if (on) counts.set(`${id} ${on[1]}`, (counts.get(`${id} ${on[1]}`) ?? 0) + 1);
      }
    }
    return counts;
  }

  readsOn(deviceId: string, n: number): boolean {
    return readsOn(useOffLedger.getState(), deviceId, `output:${n}`) || this.seenOn.has(`${deviceId} ${n}`);
  }

  onAtController(deviceId: string, n: number): boolean {
    return this.outputsOn.get(deviceId)?.has(n) === true;
  }

  heartbeatRunning(deviceId: string, n: number): boolean {
    return this.beating.has(`${deviceId} ${n}`) || heartbeatsOf(deviceId, `output:${n}`).length > 0;
  }

  /** Every off the controllers' firmware took, whichever road, in the order the snapshots found them. */
  offsTaken(): string[] {
    for (const id of this.devices) {
      const offs = offsIn(this.records.get(id) ?? []);
      const seen = this.offsSeen.get(id) ?? 0;
      // Appended, never reordered: the sequences look only at the offs taken since they last looked.
      for (const n of offs.slice(seen)) this.taken.push(`${id} ${n}`);
      this.offsSeen.set(id, Math.max(seen, offs.length));
    }
    return [...this.taken];
  }

  unsettledOffs(): number {
    return this.pendingOffs;
  }

  // Not played here: the sequences on the native side do without them (nativeLedgerCommands).
  otherOn(_deviceId: string, _control: Other, _how: OtherOn): Promise<void> {
    return notPlayed('the strobe and the motor');
  }
  otherOff(_deviceId: string, _control: Other): Promise<void> {
    return notPlayed('the strobe and the motor');
  }
  otherReadsOn(deviceId: string, control: Other): boolean {
    return readsOn(useOffLedger.getState(), deviceId, control === 'strobe' ? 'dmx:strobe' : 'motor');
  }
  otherAtController(_deviceId: string, _control: Other): { on: boolean } {
    return { on: false };
  }
  holdEnd(_deviceId: string, _command: 'GET_SHOW' | 'DMX_STROBE'): Promise<void> {
    return notPlayed('a held exchange');
  }
  endHeld(_deviceId: string): Promise<void> {
    return notPlayed('a held exchange');
  }
  rebootAccepted(_deviceId: string): Promise<void> {
    return notPlayed('a Reboot');
  }
  rebootRestarts(_deviceId: string): Promise<void> {
    return notPlayed('a Reboot');
  }
  wifi(_deviceId: string, _up: boolean): Promise<void> {
    return notPlayed("the controller's WiFi going");
  }
  move(_deviceId: string): Promise<void> {
    return notPlayed('a move to another address');
  }
  closeAndRestart(): Promise<void> {
    return notPlayed('a close and start again');
  }
  crashAndRestart(): Promise<void> {
    return notPlayed('a crash and start again');
  }
}

/** The outputs a firmware record shows switched off: a Bluetooth OUTPUT_OFF, a LAN set_output off, a live off. */
function offsIn(record: RecordEntry[]): string[] {
  const offs: string[] = [];
  for (const { command, argument, road } of record) {
    // The firmware's own note of a live datagram's switch is the datagram itself.
    if (road === 'lan' && command === 'OUTPUT_OFF') continue;
    const n =
      command === 'OUTPUT_OFF'
        ? /\d+/.exec(argument)?.[0]
        : command === 'LIVE_OUTPUT'
          ? /^output(\d+) off$/.exec(argument)?.[1]
          : command === 'set_output' && /off|false/.test(argument)
            ? /output(\d+)/.exec(argument)?.[1]
            : undefined;
    if (n) offs.push(n);
  }
  return offs;
}

function notPlayed(what: string): Promise<never> {
  return Promise.reject(new Error(`${what} is not played on the native side`));
}

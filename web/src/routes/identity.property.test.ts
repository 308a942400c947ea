// The identity path against generated worlds: two or three controllers on a
// fake network, each opening only frames sealed with its own key and taking
// any key pushed to it over Bluetooth; what an earlier release stored; an
// account; a Bluetooth adapter or none. Commands are probes, links up and
// down, controllers moved, swapped or reset, a sign-in or sign-out. After every
// step: (J1) no frame meant for one controller opens at another, but the
// proof's read of system.json; (J2) no key is pushed over Bluetooth to a
// controller unless made here for it or the account's for the serial it tells.
// After a settle: (J3) a controller this computer can reach is reached over
// WiFi, else the screen names something this computer can do now (the test does
// it and the controller is then reached), else says in full words what to do —
// and never advises signing in while signed in.
//
// PROPERTY_RUNS and PROPERTY_SEED raise the runs and pick the seed for a long hunt.

import fc from 'fast-check';
import { describe, expect, it, vi } from 'vitest';
import type { BleScanSnapshot } from '../bridge/types';
import { publishCloudSession } from '../cloud/currentSession';
import { useAppStore } from '../stores/appStore';
import { INITIAL_SNAPSHOT } from '../stores/constants';
import { useDeviceDataStore } from '../stores/deviceDataStore';
import { useDeviceSerialStore } from '../stores/deviceSerialStore';
import { useLanStore } from '../stores/lanStore';
import { useRouteStore } from '../stores/routeStore';
import type { FakeBridge, Handler } from '../testing/fakeBridge';
import { FakeController } from '../testing/fakeController';
import { lanDevice, manage, registered, setUpRouteKit, signIn } from '../testing/routeKit';
import { keepSerialFromBluetooth } from './deviceSerials';
import { STORAGE_KEYS_UPGRADED } from './keyUpgrade';
import { validateRoute } from './probe';

const RUNS = Number(process.env.PROPERTY_RUNS ?? 200);
const SEED = Number(process.env.PROPERTY_SEED ?? 6702);

const keyOf = (letter: string) => letter.repeat(43) + '=';
const DEVICE = ['dev-a', 'dev-b', 'dev-c'];
const SERIAL = ['ZV-A', 'ZV-B', 'ZV-C'];
const KEY = [keyOf('A'), keyOf('B'), keyOf('C')];
const STALE = keyOf('S');
const ipOf = (slot: number) => `10.0.0.${slot}`;

type HeldKey = 'own' | 'other' | 'stale' | 'none';
interface Stored {
  key: HeldKey;
  /** The serial an earlier release kept: the device's, the next one's, or none. */
  kept: 'own' | 'other' | 'none';
  keptAsTold: boolean;
  /** What the key was vouched for by an earlier release: nothing, or the kept serial. */
  vouchedForKept: boolean;
  endpoint: boolean;
}
interface World {
  count: number;
  hasSerial: boolean[];
  stored: Stored[];
  upgraded: boolean;
  account: 'out' | 'in' | '401' | '500';
  accountHolds: boolean[];
  adapter: boolean;
  inRange: boolean[];
  /** Which controllers are on the WiFi route; the others on Bluetooth. */
  onWifi: boolean[];
}

const three = <T,>(arb: fc.Arbitrary<T>) => fc.array(arb, { minLength: 3, maxLength: 3 });
const anyWorldArb: fc.Arbitrary<World> = fc.record({
  count: fc.integer({ min: 2, max: 3 }),
  hasSerial: three(fc.boolean()).map((flags) => flags.map((f, i) => f || i === 0)),
  stored: three(
    fc.record({
      key: fc.constantFrom<HeldKey>('own', 'other', 'stale', 'none'),
      kept: fc.constantFrom<Stored['kept']>('own', 'other', 'none'),
      keptAsTold: fc.boolean(),
      vouchedForKept: fc.boolean(),
      endpoint: fc.boolean(),
    }),
  ),
  upgraded: fc.boolean(),
  account: fc.constantFrom<World['account']>('out', 'in', '401', '500'),
  accountHolds: three(fc.boolean()),
  adapter: fc.boolean(),
  inRange: three(fc.boolean()),
  onWifi: three(fc.boolean()).map((flags) => flags.map((f, i) => f || i === 0)),
});
// This release vouches a key only for a serial the device told, and keeps a serial as told only from the device.
const worldArb = anyWorldArb.map((world) =>
  world.upgraded
    ? { ...world, stored: world.stored.map((s) => ({ ...s, vouchedForKept: false, keptAsTold: s.kept === 'own' && s.keptAsTold })) }
    : world,
);

/** A controller as the world has it. */
interface Ctl {
  index: number;
  serial: string | null;
  key: string;
  ip: string;
  linked: boolean;
  ble: FakeController;
}

interface Frame {
  meantFor: number | null;
  at: number;
  command: string;
  file: unknown;
  opened: boolean;
  /**
   * Sealed with the key an earlier release left for the controller it was meant
   * for, which the take-up may make its own (beside an endpoint it proved, or the
   * account's for the serial it kept), neither controller heard over Bluetooth
   * yet: a binding nothing tells apart.
   */
  excused: boolean;
}

class Sim {
  readonly ctls: Ctl[];
  readonly frames: Frame[] = [];
  readonly pushes: Array<{ to: number; key: string }> = [];
  /** The controller the page is working for now. */
  current: number | null = null;
  /** Controllers heard over Bluetooth since the start: J1 holds for them from then on. */
  readonly heard = new Set<number>();
  signedIn = false;
  /** The key an earlier release left held for each controller. */
  readonly seededKey: Array<string | undefined> = [];
  private nextIp = 20;
  private readonly bleHandlers: Array<Map<string, Handler>> = [];

  constructor(
    readonly world: World,
    readonly bridge: FakeBridge,
  ) {
    this.ctls = Array.from({ length: world.count }, (_, i) => {
      const serial = world.hasSerial[i] ? SERIAL[i]! : null;
      const ble = new FakeController(DEVICE[i]!, { files: { 'system.json': JSON.stringify(serial ? { serial } : {}) } });
      const handlers = new Map<string, Handler>();
      ble.install({ on: (name: string, h: Handler) => handlers.set(name, h), answer: (name: string, v: unknown) => handlers.set(name, () => v) } as unknown as FakeBridge);
      this.bleHandlers.push(handlers);
      return { index: i, serial, key: KEY[i]!, ip: ipOf(i + 5), linked: world.adapter && world.inRange[i]!, ble };
    });
  }

  accountKeyFor(serial: string | null): string | undefined {
    if (serial === null) return undefined;
    const i = SERIAL.indexOf(serial);
    return i >= 0 && i < this.world.count && this.world.accountHolds[i] ? KEY[i] : undefined;
  }

  private snap(): BleScanSnapshot {
    if (!this.world.adapter) return { ...INITIAL_SNAPSHOT, transportReady: false, lastEvent: 'no adapter' };
    const sessions = this.ctls.filter((c) => c.linked).flatMap((c) => c.ble.snapshot().discoveredDevices);
    return { ...INITIAL_SNAPSHOT, transportReady: true, lastEvent: 'ok', discoveredDevices: sessions };
  }

  publishSnapshot(): void {
    // A controller linked on the Bluetooth route has its files read there, its system.json first.
    for (const c of this.ctls) {
      if (!c.linked || this.world.onWifi[c.index] || this.heard.has(c.index)) continue;
      this.heard.add(c.index);
      keepSerialFromBluetooth(DEVICE[c.index]!, c.serial ? { serial: c.serial } : {});
    }
    useAppStore.getState().setScanSnapshot(this.snap());
    const wifi = Object.fromEntries(
      this.ctls.filter((c) => c.linked).map((c) => [DEVICE[c.index]!, { connected: true, mode: 'sta', ssid: 'home', ip: c.ip, clients: null, rssi: -50 }]),
    );
    useDeviceDataStore.setState({ wifiStatusByDevice: wifi });
  }

  install(): void {
    const { bridge, world } = this;
    bridge.on('get_ble_scan_snapshot', () => this.snap());
    bridge.on('send_ble_command', (args) => {
      const ctl = this.ctls.find((c) => DEVICE[c.index] === args.deviceId);
      if (!ctl || !ctl.linked) return Promise.reject(`Device ${String(args.deviceId)} is not connected over Bluetooth`);
      if (String(args.commandText).startsWith('GET_SYSTEM')) this.heard.add(ctl.index);
      const reply = this.bleHandlers[ctl.index]!.get('send_ble_command')!(args);
      return Promise.resolve(reply).then((snap) => ({ ...(snap as BleScanSnapshot), discoveredDevices: this.snap().discoveredDevices }));
    });
    bridge.on('ble_provision_lan_key', (args) => {
      if (!world.adapter) return Promise.reject('No system BLE adapter detected. Unable to send the selected command.');
      const ctl = this.ctls.find((c) => DEVICE[c.index] === args.deviceId);
      if (!ctl || !ctl.linked) return Promise.reject(`Device ${String(args.deviceId)} is not connected over Bluetooth`);
      const key = String(args.keyB64);
      this.pushes.push({ to: ctl.index, key });
      ctl.key = key;
      return key;
    });
    bridge.on('lan_discover', () => this.ctls.map((c) => lanDevice(c.serial, c.ip)));
    bridge.on('lan_send_command', (args) => {
      const ctl = this.ctls.find((c) => c.ip === args.ip);
      if (!ctl) return Promise.reject(`TCP ${String(args.ip)}:5886 connect timed out after 3000 ms`);
      const opened = ctl.key === args.keyB64;
      const file = (args.args as { file?: unknown } | undefined)?.file;
      const meantFor = this.current;
      const excused =
        meantFor !== null &&
        !this.heard.has(meantFor) &&
        !this.heard.has(ctl.index) &&
        !world.upgraded &&
        this.seededKey[meantFor] === args.keyB64;
      this.frames.push({ meantFor, at: ctl.index, command: String(args.command), file, opened, excused });
      if (!opened) return Promise.reject(`TCP ${ctl.ip}:5886 error: End of file (sending 123 B)`);
      if (args.command === 'read_file' && file === 'system.json') {
        return { id: 'r', status: 'ok', detail: null, data: JSON.stringify(ctl.serial ? { serial: ctl.serial } : {}) };
      }
      return { id: 'r', status: 'ok', detail: null, data: args.command === 'get_diagnostics' ? { wifi_rssi: -55 } : null };
    });
    const held = this.ctls.filter((c) => world.accountHolds[c.index] && c.serial);
    if (world.account === '401' || world.account === '500') {
      bridge.fail('cloud_list_devices', world.account === '401' ? 'HTTP 401 Unauthorized' : 'HTTP 500 Internal Server Error');
    } else {
      bridge.answer('cloud_list_devices', held.map((c) => registered(`cloud-${c.index}`, c.serial)));
    }
    bridge.on('cloud_get_device_lan_key', (args) => ({ lan_key: KEY[Number(String(args.deviceId).slice(6))] }));
  }

  /** What an earlier release left on this computer. */
  seed(): void {
    const { world } = this;
    manage(...this.ctls.map((c) => DEVICE[c.index]!));
    if (!world.upgraded) localStorage.removeItem(STORAGE_KEYS_UPGRADED);
    for (const c of this.ctls) {
      const id = DEVICE[c.index]!;
      const next = this.ctls[(c.index + 1) % world.count]!;
      const s = world.stored[c.index]!;
      useRouteStore.getState().setRoute(id, world.onWifi[c.index] ? 'wifi' : 'ble', { pinned: true });
      const key = { own: KEY[c.index], other: KEY[next.index], stale: STALE, none: undefined }[s.key];
      const kept = { own: c.serial, other: next.serial, none: null }[s.kept];
      if (kept) useDeviceSerialStore.getState().keepSerial(id, kept, s.keptAsTold);
      this.seededKey[c.index] = key;
      if (key !== undefined) void useLanStore.getState().setKey(id, key, kept && s.vouchedForKept ? kept : undefined);
      if (s.endpoint) {
        const at = s.kept === 'other' ? next.ip : c.ip;
        useLanStore.getState().setEndpoint(id, { ip: at, tcpPort: 5886, udpPort: 5885, serial: kept, discoveredAt: 0 });
      }
    }
    if (world.account !== 'out') this.signIn();
    this.publishSnapshot();
  }

  signIn(): void {
    signIn();
    this.signedIn = true;
  }

  signOut(): void {
    publishCloudSession(null);
    this.signedIn = false;
  }

  freshIp(): string {
    this.nextIp += 1;
    return ipOf(this.nextIp);
  }

  async settle(ms = 30_000): Promise<void> {
    await vi.advanceTimersByTimeAsync(ms);
  }

  async probe(index: number): Promise<void> {
    this.current = index;
    const done = validateRoute(DEVICE[index]!);
    await this.settle();
    await done;
    this.current = null;
  }

  status(index: number) {
    return useRouteStore.getState().statusByDevice[DEVICE[index]!];
  }

  /** J1 and J2, over everything so far. */
  check(): void {
    for (const f of this.frames) {
      if (!f.opened || f.meantFor === null || f.meantFor === f.at) continue;
      if (f.command === 'read_file' && f.file === 'system.json') continue;
      // Until either is heard over Bluetooth nothing tells an earlier release's binding apart.
      if (f.excused) continue;
      throw new Error(`J1: ${f.command} meant for ${DEVICE[f.meantFor]} opened at ${DEVICE[f.at]}`);
    }
    const madeFor = new Map<string, number>();
    for (const { to, key } of this.pushes) {
      const ctl = this.ctls[to]!;
      if (key === this.accountKeyFor(ctl.serial)) continue;
      // Its own key from before (made here for it once, or the account's) may go back to it.
      // So may a key it no longer opens that it alone was stored with.
      const staleOwn = key === STALE && this.world.stored[to]!.key === 'stale';
      const worldKey = key !== KEY[to] && !staleOwn && (KEY.includes(key) || key === STALE);
      const earlier = madeFor.get(key);
      if (worldKey || (earlier !== undefined && earlier !== to)) {
        throw new Error(`J2: pushed ${worldKey ? 'a key from before' : 'a key made for another'} to ${DEVICE[to]}`);
      }
      madeFor.set(key, to);
    }
  }

  describe(): string {
    return JSON.stringify(this.world);
  }
}

type Cmd = fc.AsyncCommand<object, Sim>;
const cmd = (text: string, run: (sim: Sim) => Promise<void> | void, can: (sim: Sim) => boolean = () => true): Cmd => ({
  check: () => true,
  run: async (_model, sim) => {
    if (!can(sim)) return;
    await run(sim);
    sim.check();
  },
  toString: () => text,
});

const probeCmd = (i: number) => cmd(`probe ${i}`, (sim) => sim.probe(i % sim.world.count));
const linkUp = (i: number) =>
  cmd(
    `link up ${i}`,
    async (sim) => {
      const c = sim.ctls[i % sim.world.count]!;
      c.linked = true;
      sim.current = c.index;
      sim.publishSnapshot();
      await sim.settle();
      sim.current = null;
    },
    (sim) => sim.world.adapter,
  );
const linkDown = (i: number) =>
  cmd(`link down ${i}`, async (sim) => {
    sim.ctls[i % sim.world.count]!.linked = false;
    sim.publishSnapshot();
    await sim.settle(1000);
  });
// A controller linked over Bluetooth reports its new address there.
const move = (i: number) =>
  cmd(`move ${i}`, (sim) => {
    sim.ctls[i % sim.world.count]!.ip = sim.freshIp();
    sim.publishSnapshot();
  });
const swap = cmd('swap 0 and 1', (sim) => {
  const [a, b] = sim.ctls;
  [a!.ip, b!.ip] = [b!.ip, a!.ip];
  sim.publishSnapshot();
});
const reset = (i: number) => cmd(`reset ${i} (loses its key)`, (sim) => void (sim.ctls[i % sim.world.count]!.key = keyOf('L')));
const signInCmd = cmd('sign in', (sim) => sim.signIn(), (sim) => sim.world.account === 'in');
const signOutCmd = cmd('sign out', (sim) => sim.signOut());

const commandArbs = [
  fc.nat(2).map(probeCmd),
  fc.nat(2).map(linkUp),
  fc.nat(2).map(linkDown),
  fc.nat(2).map(move),
  fc.constant(swap),
  fc.nat(2).map(reset),
  fc.constant(signInCmd),
  fc.constant(signOutCmd),
];

/** J3, after the world settles: each controller reached, or a way back this computer offers, or words for elsewhere. */
async function settleAndCheckReach(sim: Sim): Promise<void> {
  for (const c of sim.ctls) {
    if (!sim.world.onWifi[c.index]) continue;
    await sim.probe(c.index);
    await sim.probe(c.index);
    sim.check();
    let status = sim.status(c.index);
    if (status?.health === 'connected') continue;
    const detail = status?.detail ?? '';
    expect(detail, `${DEVICE[c.index]} says nothing`).not.toBe('');
    if (sim.signedIn) expect(detail, `${DEVICE[c.index]} advises signing in while signed in`).not.toMatch(/sign in/i);
    const accountAnswers = sim.world.account === 'in' || sim.world.account === 'out';
    if (!sim.world.adapter || !accountAnswers) continue;
    // The way back this computer offers: a Bluetooth link. The user takes it.
    c.linked = true;
    sim.current = c.index;
    sim.publishSnapshot();
    await sim.settle();
    await sim.probe(c.index);
    await sim.probe(c.index);
    sim.check();
    status = sim.status(c.index);
    expect(status, `${DEVICE[c.index]} not reached once linked (${status?.detail ?? ''})`).toMatchObject({ health: 'connected' });
  }
}

async function runWorld(world: World, commands: Iterable<Cmd>): Promise<void> {
  vi.useFakeTimers();
  const kit = setUpRouteKit();
  try {
    const sim = new Sim(world, kit.bridge);
    sim.install();
    sim.seed();
    await fc.asyncModelRun(() => ({ model: {}, real: sim }), commands);
    await settleAndCheckReach(sim);
  } finally {
    vi.clearAllTimers();
    kit.uninstall();
    vi.useRealTimers();
    vi.restoreAllMocks();
  }
}

const stored = (overrides: Partial<Stored> = {}): Stored => ({ key: 'own', kept: 'own', keptAsTold: false, vouchedForKept: false, endpoint: false, ...overrides });
/** An earlier release's computer with a Bluetooth adapter, nobody in range, signed out. */
const world = (overrides: Partial<World> & { stored: Stored[] }): World => ({
  count: 2,
  hasSerial: [true, false, false],
  upgraded: false,
  account: 'out',
  accountHolds: [false, false, false],
  adapter: true,
  inRange: [false, false, false],
  onWifi: [true, true, true],
  ...overrides,
  stored: [...overrides.stored, stored(), stored()].slice(0, 3),
});

describe('sequences the generated worlds found', () => {
  it.each<[string, World, Cmd[]]>([
    ['a linked controller without serial, holding a key from before, is given one of its own', world({ stored: [stored(), stored()] }), []],
    ['a controller without serial sharing a stale key with another is given one of its own', world({ count: 3, stored: [stored(), stored({ key: 'stale' }), stored({ key: 'stale' })] }), []],
    ['a serial kept from another controller goes when the controller tells none over Bluetooth', world({ count: 3, hasSerial: [true, false, true], stored: [stored(), stored({ kept: 'other' }), stored()] }), []],
    ['another controller’s key an earlier release kept beside a proven endpoint is never pushed back', world({ stored: [stored({ key: 'other', endpoint: true }), stored({ key: 'none' })] }), []],
    ['an address another linked controller reports is proven again before a frame is sent there', world({ stored: [stored({ key: 'other', endpoint: true }), stored({ key: 'none' })] }), [swap, linkUp(1)]],
    [
      'the account never vouches for a controller the key it lists for a serial that controller only read',
      world({
        upgraded: true,
        account: 'in',
        accountHolds: [true, false, false],
        adapter: false,
        onWifi: [true, true, false],
        stored: [stored({ key: 'other' }), stored({ key: 'other', kept: 'other' })],
      }),
      [],
    ],
    [
      'a stored endpoint at the address another linked controller reports is proven, not trusted',
      world({
        hasSerial: [true, true, false],
        inRange: [false, true, false],
        onWifi: [true, false, false],
        stored: [stored({ key: 'other', endpoint: true }), stored({ key: 'none' })],
      }),
      [swap],
    ],
    ['a stored address answering as another controller gives way to the controller found', world({ stored: [stored({ key: 'other', kept: 'other', endpoint: true }), stored({ key: 'none' })] }), []],
  ])('%s', async (_name, given, commands) => {
    await runWorld(given, commands);
  });
});

describe('the identity path, over generated worlds', () => {
  it('opens nothing meant for one controller at another, pushes no key it may not, and always leaves a way back', async () => {
    await fc.assert(
      fc.asyncProperty(worldArb, fc.commands(commandArbs, { maxCommands: 12 }), runWorld),
      { numRuns: RUNS, seed: SEED },
    );
  }, 600_000);
});

// The page's own cases (pageCases.tsx) run twice: on the page's fakes and on
// the real native device service through the window-less bridge. A case that
// passes on the fake and fails on the native side is a rule the fake left out.

import { afterEach, describe, expect, it, vi } from 'vitest';
import { getBleScanSnapshot } from '../bridge/commands';
import { setChannelLimits } from '../routes/channel';
import { setOffLimits } from '../routes/offs';
import { initialAppFields, useAppStore } from '../stores/appStore';
import { useRouteStore } from '../stores/routeStore';
import { FakeLink } from './channelKit';
import { FakeController } from './fakeController';
import { NativeHarness, SHORT_LIMITS, harnessUnavailable } from './nativeHarness';
import {
  CASE_CHANNEL_LIMITS,
  CASE_POLL_MS,
  caseDevices,
  CASE_NETWORK,
  PAGE_CASES,
  type CaseBackend,
  type CaseContext,
  type CaseDevice,
  type PageCase,
} from './pageCases';
import { setSerial, setUpRouteKit, type RouteKit } from './routeKit';
import { useDeviceSerialStore } from '../stores/deviceSerialStore';
import { useLanStore } from '../stores/lanStore';
import { channelOf } from '../routes/channel';
import { resetLoaderState } from './workspaceKit';

interface Running {
  ctx: CaseContext;
  /** Ends what the run started (the harness, the poll, the bridge). */
  stop(): Promise<void>;
  /** The end of the native log, for a failure's message. */
  logTail?(): string;
}

/** The page's Bluetooth calls, recorded on whichever bridge is installed, and the frame's snapshot poll. */
function watchPage(): { calls: string[]; stop(): void } {
  const calls: string[] = [];
  const bridge = window.__ZELVO__!;
  const invoke = bridge.invoke;
  window.__ZELVO__ = {
    ...bridge,
    invoke: (name, args = {}) => {
      if (name === 'send_ble_command') calls.push(`send ${String(args.commandText)}`);
      if (name === 'send_ble_command_quick') calls.push(`quick ${String(args.commandText)}`);
      return invoke(name, args);
    },
  };
  const poll = setInterval(() => {
    getBleScanSnapshot().then((next) => useAppStore.getState().setScanSnapshot(next), () => undefined);
  }, CASE_POLL_MS);
  return { calls, stop: () => clearInterval(poll) };
}

/** A fresh page: its stores, channels and loaders as a new page has them, with the cases' limits. */
function freshPage(): RouteKit {
  const kit = setUpRouteKit();
  // The loaders' progress lines, read by nobody here.
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  useAppStore.setState(initialAppFields());
  resetLoaderState();
  setChannelLimits(CASE_CHANNEL_LIMITS);
  setOffLimits({ retryFirstMs: 300 });
  return kit;
}

const fileName = (path: string) => path.replace(/^\/+/, '');

/** The page has the device open over WiFi at `ip`, its route proven there, its key held. */
function openOverWifiAt(deviceId: string, ip: string, serial: string): void {
  useRouteStore.getState().setRoute(deviceId, 'wifi');
  useRouteStore.getState().setStatus(deviceId, { health: 'connected', detail: `LAN ${ip}`, signal: -50 });
  setSerial(deviceId, serial);
  useLanStore.getState().setEndpoint(deviceId, { ip, tcpPort: 5886, udpPort: 5885, serial, discoveredAt: 0 });
  // Held as a key set up over Bluetooth is; the harness has no credential store to keep it in, so only this run holds it.
  useDeviceSerialStore.getState().keepSerial(deviceId, serial, true);
  useLanStore.getState().setKey(deviceId, CASE_NETWORK.keyB64, serial).catch(() => undefined);
}

/** The outputs a fake link's record leaves on: a plain on until an off, a live on until its live off. */
function fakeOutputsOn(record: string[], deviceId: string): number[] {
  const plain = new Set<number>();
  const beating = new Set<number>();
  for (const line of record) {
    if (!line.startsWith(`${deviceId} `)) continue;
    const live = /wifi live output(\d+) (on|off)$/.exec(line);
    if (live) {
      const n = Number(live[1]);
      if (live[2] === 'on') beating.add(n);
      else beating.delete(n);
      continue;
    }
    const ble = /(OUTPUT_ON|OUTPUT_OFF):(\d+)/.exec(line);
    const lan = /set_output .*"output":"?output(\d+)"?.*"(on|state)":("on"|true|false|"off")/.exec(line);
    if (ble) (ble[1] === 'OUTPUT_ON' ? plain.add(Number(ble[2])) : plain.delete(Number(ble[2])));
    else if (lan) (lan[3] === 'true' || lan[3] === '"on"' ? plain.add(Number(lan[1])) : plain.delete(Number(lan[1])));
  }
  return [...new Set([...plain, ...beating])].sort((x, y) => x - y);
}

function fakeRun(row: PageCase, devices: CaseDevice[]): Running {
  const kit = freshPage();
  let uptime = 0;
  const unsupported = (what: string) => () => Promise.reject(new Error(`the load's fake controller has no ${what}`));
  let backend: CaseBackend;
  if (row.fake === 'link') {
    // A secure send gives up at the native side's own reply limit, as it does in the harness.
    const link = new FakeLink(kit.bridge, { secureReplyMs: SHORT_LIMITS.secure_reply });
    const ipOf = (id: string) => `10.0.0.${5 + devices.findIndex((device) => device.id === id)}`;
    for (const device of devices) {
      link.add(device.id, device.kind, row.wifi ? ipOf(device.id) : undefined);
      useRouteStore.getState().setRoute(device.id, 'ble');
    }
    // What the firmware model answers by itself, for the commands the cases read.
    const [first] = devices;
    link.answer('GET_SYSTEM', { payload: JSON.stringify({ name: first!.name, serial: first!.serial }) });
    link.answer('GET_SHOW', { payload: first!.files['/show.json']! });
    for (const [command, answer] of Object.entries(row.fakeAnswers ?? {})) link.answer(command, answer);
    const prefix = (id: string) => [`${id} ble `, `${id} ble-quick `];
    backend = {
      side: 'fake',
      once: async (id, fault) => void link.once(id, fault),
      // The fake link has no pieces: the whole reply comes late, and a quick write meanwhile cuts it.
      paced: async (id, command, _intervalMs, totalMs) => void link.once(id, { command, latencyMs: totalMs }),
      dropLink: async (id) => link.setConnected(id, false),
      reconnect: async (id) => link.setConnected(id, true),
      received: async (id) =>
        link.record.flatMap((line) => {
          const head = prefix(id).find((p) => line.startsWith(p));
          return head ? [line.slice(head.length)] : [];
        }),
      reportsUptime: async (_id, reports) => {
        uptime += 1000;
        const report = { amperage: [], outputs: [], faults: [], fault_seq: 0, boot: 'case-boot-1', ...(reports ? { up: uptime } : {}) };
        link.answer('GET_OUTPUT_AMPERAGE', { payload: JSON.stringify(report) });
      },
      onWifi: async (id) => openOverWifiAt(id, ipOf(id), devices.find((device) => device.id === id)!.serial),
      liveDatagrams: async (id) => link.record.flatMap((line) => (line.startsWith(`${id} wifi live `) ? [line.slice(`${id} wifi live `.length)] : [])),
      // The native rules: a live "on" is a heartbeat that lights the output again until its live off, whatever else went.
      outputsOn: async (id) => fakeOutputsOn(link.record, id),
      newKey: async (id, keyB64) => {
        link.sealWith(id, keyB64);
        await useLanStore.getState().setKey(id, keyB64, devices.find((device) => device.id === id)!.serial);
      },
    };
  } else {
    const controllers = new Map<string, FakeController>();
    for (const device of devices) {
      const files = Object.fromEntries(Object.entries(device.files).map(([path, content]) => [fileName(path), content]));
      const controller = new FakeController(device.id, { files, replyWith: device.kind === 'legacy' ? 'poll' : 'send', once: [] }).install(kit.bridge);
      controllers.set(device.id, controller);
      useRouteStore.getState().setRoute(device.id, 'ble');
      useAppStore.getState().setScanSnapshot(controller.snapshot());
    }
    backend = {
      side: 'fake',
      once: async (id, fault) => void controllers.get(id)!.script.once!.push(fault),
      paced: unsupported('paced replies'),
      // Down until the case brings it back, as the simulated radio's link is.
      dropLink: async (id) => controllers.get(id)!.dropLink({ goAway: true }),
      reconnect: async (id) => controllers.get(id)!.comeBack(),
      received: async (id) => [...controllers.get(id)!.commands],
      reportsUptime: unsupported('status reports'),
      onWifi: unsupported('WiFi'),
      liveDatagrams: unsupported('WiFi'),
      outputsOn: unsupported('outputs'),
      newKey: unsupported('WiFi'),
    };
  }
  const page = watchPage();
  return {
    ctx: { backend, devices, calls: () => page.calls },
    stop: async () => {
      page.stop();
      kit.uninstall();
      vi.restoreAllMocks();
    },
  };
}

async function nativeRun(devices: CaseDevice[]): Promise<Running> {
  const kit = freshPage();
  const harness = NativeHarness.start({ devices });
  try {
    for (const device of devices) await harness.connect(device.id);
  } catch (error) {
    await harness.stop();
    kit.uninstall();
    throw error;
  }
  harness.install({ memoryKeyring: true });
  for (const device of devices) useRouteStore.getState().setRoute(device.id, 'ble');
  useAppStore.getState().setScanSnapshot(await getBleScanSnapshot());
  const page = watchPage();
  const backend: CaseBackend = {
    side: 'native',
    once: async (id, fault) => void (await harness.sim({ device: id, once: fault })),
    paced: async (id, _command, intervalMs) => void (await harness.sim({ device: id, faults: { chunkIntervalMs: intervalMs } })),
    dropLink: async (id) => void (await harness.sim({ device: id, dropLink: true })),
    reconnect: async (id) => void (await harness.connect(id)),
    received: (id) => harness.received(id),
    reportsUptime: async (id, reports) => void (await harness.sim({ device: id, reportsUptime: reports })),
    onWifi: async (id) => {
      const device = devices.find((d) => d.id === id)!;
      await channelOf(id).send(`SET_WIFI:${JSON.stringify({ type: 'station', ssid: CASE_NETWORK.ssid, password: CASE_NETWORK.password })}`);
      await harness.invoke('ble_provision_lan_key', { deviceId: id, keyB64: CASE_NETWORK.keyB64 });
      let ip: string | null = null;
      for (let tries = 0; tries < 100 && !ip; tries += 1) {
        ip = (await harness.sim({ device: id, lanAddress: true })) as string | null;
        if (!ip) await new Promise((resolve) => setTimeout(resolve, 50));
      }
      if (!ip) throw new Error(`${id} did not join WiFi\n${harness.logTail()}`);
      openOverWifiAt(id, ip, device.serial);
    },
    liveDatagrams: async (id) =>
      (harness.record()[id] ?? []).filter((entry) => entry.command === 'LIVE_OUTPUT').map((entry) => entry.argument),
    outputsOn: async (id) => (await harness.sim({ device: id, outputs: true })) as number[],
    newKey: async (id, keyB64) => {
      await harness.invoke('ble_provision_lan_key', { deviceId: id, keyB64 });
      await useLanStore.getState().setKey(id, keyB64, devices.find((device) => device.id === id)!.serial);
    },
  };
  return {
    ctx: { backend, devices, calls: () => page.calls },
    stop: async () => {
      page.stop();
      await harness.stop();
      kit.uninstall();
      vi.restoreAllMocks();
    },
    logTail: () => harness.logTail(),
  };
}

describe("the page's cases on the fakes", () => {
  let running: Running | null = null;
  afterEach(async () => {
    await running?.stop();
    running = null;
  });

  for (const row of PAGE_CASES) {
    it(row.name, async () => {
      running = fakeRun(row, caseDevices(row));
      await row.run(running.ctx);
    });
  }
});

const unavailable = harnessUnavailable();
if (unavailable) console.warn(`the page's cases on the native side: ${unavailable}`);

describe.skipIf(unavailable !== null)("the page's cases on the native side", () => {
  let running: Running | null = null;
  /** Said once the page's console is its own again. */
  let note: string | null = null;
  afterEach(async () => {
    await running?.stop();
    running = null;
    if (note) console.info(note);
    note = null;
  });

  for (const row of PAGE_CASES) {
    it(row.name, async () => {
      const native = (running = await nativeRun(caseDevices(row)));
      const failure = await row.run(native.ctx).then(
        () => null,
        (error: unknown) => error,
      );
      if (row.nativeFault) {
        expect(failure, `passes on the native side: the fault is mended, drop its "nativeFault"`).not.toBeNull();
        note = `expected failure until the native side is mended (${row.nativeFault}): ${String(failure)}`;
        return;
      }
      if (failure) {
        throw new Error(`${failure instanceof Error ? failure.message : String(failure)}\n--- native log ---\n${native.logTail!()}`);
      }
    });
  }
});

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
  PAGE_CASES,
  type CaseBackend,
  type CaseContext,
  type CaseDevice,
  type PageCase,
} from './pageCases';
import { setUpRouteKit, type RouteKit } from './routeKit';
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

function fakeRun(row: PageCase, devices: CaseDevice[]): Running {
  const kit = freshPage();
  const unsupported = (what: string) => () => Promise.reject(new Error(`the load's fake controller has no ${what}`));
  let backend: CaseBackend;
  if (row.fake === 'link') {
    // A secure send gives up at the native side's own reply limit, as it does in the harness.
    const link = new FakeLink(kit.bridge, { secureReplyMs: SHORT_LIMITS.secure_reply });
    for (const device of devices) {
      link.add(device.id, device.kind);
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
  harness.install();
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

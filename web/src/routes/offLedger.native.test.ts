// The off ledger's generated sequences on the real native side: a short run
// of the same commands and invariants as on the fakes, on the simulated
// controllers behind zelvo-harness — outputs switched and held over
// Bluetooth and (on the secure controller) over WiFi with the native
// heartbeat, links dropping and coming back, status reports of a new boot,
// the same boot or without an uptime. Skipped without a native build.
//
// PROPERTY_NATIVE_RUNS and PROPERTY_SEED raise or change the run.

import fc from 'fast-check';
import { afterEach, describe, it, vi } from 'vitest';
import { setChannelLimits } from './channel';
import { setOffLimits } from './offs';
import { initialAppFields, useAppStore } from '../stores/appStore';
import { harnessUnavailable } from '../testing/nativeHarness';
import { NativeLedgerBackend, NATIVE_LEDGER_DEVICES } from '../testing/nativeLedger';
import { freshModel, nativeLedgerCommands, Off, On, Settle, World, type Cmd, type Model } from '../testing/offLedgerCommands';
import type { LedgerBackend } from '../testing/offWorld';
import { setUpRouteKit, type RouteKit } from '../testing/routeKit';

const RUNS = Number(process.env.PROPERTY_NATIVE_RUNS ?? 10);
const SEED = Number(process.env.PROPERTY_SEED ?? 6601);

const unavailable = harnessUnavailable();
if (unavailable) console.warn(`the off ledger on the native side: ${unavailable}`);

describe.skipIf(unavailable !== null)('the off ledger under generated sequences on the native side', () => {
  let kit: RouteKit | undefined;
  let backend: NativeLedgerBackend | undefined;

  async function tearDown(): Promise<void> {
    await backend?.stop();
    backend = undefined;
    kit?.uninstall();
    kit = undefined;
    vi.restoreAllMocks();
  }
  afterEach(tearDown);

  async function setUp(): Promise<{ model: Model; real: LedgerBackend }> {
    await tearDown();
    kit = setUpRouteKit();
    // The loaders' progress lines, read by nobody here.
    vi.spyOn(console, 'log').mockImplementation(() => undefined);
    useAppStore.setState(initialAppFields());
    setChannelLimits({ sendMs: 2500, endMs: 2500, pollMs: 40, pollLimitMs: 1500 });
    setOffLimits({ retryFirstMs: 300, retryMaxMs: 1200, closeMs: 1500 });
    backend = await NativeLedgerBackend.start();
    return { model: freshModel(backend.devices), real: backend };
  }

  /** Plays a named sequence, so it stays fixed. */
  async function play(...commands: Cmd[]): Promise<void> {
    const { model, real } = await setUp();
    try {
      for (const command of [...commands, new Settle('both')]) await command.run(model, real);
    } catch (error) {
      throw new Error(`${error instanceof Error ? error.message : String(error)}\n--- native log ---\n${backend?.logTail() ?? ''}`);
    }
  }

  it.each([
    // Found by the run: offs at two controllers, each looked at once, in the order they came.
    ['an off at one controller, its on again, then an off at the other', [new On('sim-leg', 1, 'ble', true), new Off('sim-leg', 1), new On('sim-sec', 1, 'wifi', true), new On('sim-leg', 1, 'ble', false), new World('sim-sec', 'check'), new Off('sim-sec', 1)]],
    ['a hold over WiFi, Bluetooth gone, the release, the link back', [new On('sim-sec', 1, 'wifi', true), new World('sim-sec', 'check'), new World('sim-sec', 'ble-down'), new Off('sim-sec', 1), new Settle('ble')]],
  ] as const)('%s', async (_name, commands) => {
    await play(...(commands as readonly Cmd[]));
  }, 60_000);

  it('holds I1–I6 on the simulated controllers', async () => {
    const commands = nativeLedgerCommands(NATIVE_LEDGER_DEVICES, [1, 2]);
    await fc.assert(
      fc.asyncProperty(fc.commands(commands, { maxCommands: 12, size: 'max' }), async (sequence) => {
        try {
          await fc.asyncModelRun(setUp, [...sequence, new Settle('both')] as Iterable<Cmd>);
        } catch (error) {
          throw new Error(`${error instanceof Error ? error.message : String(error)}\n--- native log ---\n${backend?.logTail() ?? ''}`);
        }
      }),
      // A failing sequence is shrunk a little only: each try starts the native side again.
      { numRuns: RUNS, seed: SEED, endOnFailure: false, interruptAfterTimeLimit: 170_000, markInterruptAsFailure: false },
    );
  }, 240_000);
});

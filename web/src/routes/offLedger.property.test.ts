// The off ledger and its reconciler under generated sequences: what the user
// does (on, off, hold and release over either route), what the world does
// (links drop and return, a controller's WiFi goes unseen, it moves to another
// address or is given a new key, reports arrive with a new boot, without an
// uptime or late), and the application closing or crashing and starting
// again. After every step a control reads ON whenever its controller may have
// it on, no off reaches a control nobody switched on or asked off, and a held
// output's heartbeat goes where, and with the key, the controller has now;
// after a settle every control last asked off is off at its controller, no
// heartbeat runs for it, and every off promise has settled.
//
// CI runs a fixed seed and a bounded number of sequences; PROPERTY_RUNS and
// PROPERTY_SEED raise them for a long hunt.

import fc from 'fast-check';
import { afterEach, beforeEach, describe, it, vi } from 'vitest';
import { setChannelLimits } from './channel';
import { setOffLimits } from './offs';
import { setUpRouteKit, type RouteKit } from '../testing/routeKit';
import { PageBackend, type LedgerBackend, type Sound, type ReportKind, type Route } from '../testing/offWorld';
import { type Cmd, Dial, Hold, Led, type Model, Off, On, OtherOnCmd, OwnSound, Reboot, Refuse, Rekey, Remove, Report, Restart, SetRoute, Settle, ShowEnds, SoundCmd, StrobeChange, Update, World, freshModel, ledgerCommands } from '../testing/offLedgerCommands';

const RUNS = Number(process.env.PROPERTY_RUNS ?? 150);
const SEED = Number(process.env.PROPERTY_SEED ?? 6601);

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
  it('holds I1–I7 on the fakes', async () => {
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
  it('holds I1–I7 where the routes meet', async () => {
    const noise = fc.oneof(
      fc.constantFrom('check', 'wifi-down', 'wifi-up', 'move').map((w) => new World('dev', w as World['what'])),
      fc.constantFrom('check', 'move').map((w) => new World('dev-b', w as World['what'])),
      fc.constantFrom<Route>('ble', 'wifi').map((r) => new SetRoute('dev', r)),
      fc.constantFrom<ReportKind>('same-boot', 'no-uptime', 'new-boot').map((k) => new Report('dev', k)),
      fc.boolean().map((live) => new On('dev', 2, 'wifi', live)),
      fc.constant(new Refuse('dev')),
      fc.constant(new Rekey('dev')),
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
  it('holds I1–I7 at the next start', async () => {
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
    ['a hold over WiFi, a new key pushed over Bluetooth, the release', [new On('dev', 1, 'wifi', true), new Rekey('dev'), new World('dev', 'ble-down'), new Off('dev', 1), new Settle('wifi')]],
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
    // The Reboot's link drop counted the restart; the new boot reported after the link came back is the same one.
    ['a Reboot, the link back, an on, the new boot reported', [new Report('dev', 'same-boot'), new Reboot('dev'), new World('dev', 'ble-up'), new On('dev', 1, 'ble', false), new Report('dev', 'same-boot')]],
    ['a Reboot of a controller naming no boot, the link back, an on, its lower uptime reported', [new Report('dev-b', 'same-boot'), new Reboot('dev-b'), new World('dev-b', 'ble-up'), new On('dev-b', 2, 'ble', false), new Report('dev-b', 'same-boot')]],
    ['the two controllers trading addresses', [new On('dev', 1, 'wifi', false), new World('dev', 'move'), new World('dev-b', 'move'), new World('dev', 'ble-down'), new Off('dev', 1), new Settle('wifi')]],
  ] as const)('%s', async (_name, commands) => {
    await play(...(commands as readonly Cmd[]));
  });
});

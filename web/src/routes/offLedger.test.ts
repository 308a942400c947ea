import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useFaultStore } from '../faults/faultStore';
import { useRouteStore } from '../stores/routeStore';
import { FakeLink } from '../testing/channelKit';
import { DEV } from '../testing/deviceKit';
import { setUpRouteKit, type RouteKit } from '../testing/routeKit';
import { channelOf, setChannelLimits } from './channel';
import { entryOf, leftOnText, reloadLedger, STORAGE_SWITCHED_ON, useOffLedger } from './offLedger';

let kit: RouteKit;
let link: FakeLink;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2026, 11, 17, 14, 2, 0));
  kit = setUpRouteKit();
  setChannelLimits({ sendMs: 5000, endMs: 5000, pollMs: 100 });
  link = new FakeLink(kit.bridge);
  link.add(DEV, 'legacy');
  useRouteStore.getState().setRoute(DEV, 'ble');
});
afterEach(() => {
  vi.useRealTimers();
  kit.uninstall();
  vi.restoreAllMocks();
});

const tick = (ms = 0) => vi.advanceTimersByTimeAsync(ms);
const report = (boot: string, up: number, running = false) =>
  useFaultStore.getState().ingest(DEV, { fault_seq: 1, boot, up, faults: [], show: { running, trigger: null, ambient: false, trigger_audio: false } });
const kept = () => JSON.parse(localStorage.getItem(STORAGE_SWITCHED_ON) ?? 'null') as Record<string, Record<string, unknown>> | null;

/** Output 3 switched on in this run, then the application gone without its off and started again. */
async function leftOnByACrash(): Promise<void> {
  await channelOf(DEV).quick('output:3', 'OUTPUT_ON:3', { on: true });
  await channelOf(DEV).run({ label: 'preview', control: 'audio', on: true }, async () => undefined);
  reloadLedger();
}

describe('the kept ledger', () => {
  it('keeps what was switched on with the boot it was switched on in, but never a sound preview', async () => {
    report('b1', 60000);
    await leftOnByACrash();
    expect(Object.keys(kept()![DEV]!)).toEqual(['output:3']);
    expect(kept()![DEV]!['output:3']).toMatchObject({ name: 'output 3', onRoute: 'ble', boot: 'b1', up: 60000 });
    const entry = entryOf(DEV, 'output:3')!;
    expect(entry.state).toBe('left-on');
    expect(leftOnText(entry)).toBe('output 3 (since 14:02)');
    expect(entryOf(DEV, 'audio')).toBeUndefined();
  });

  it('an off that went takes its entry out of storage', async () => {
    await channelOf(DEV).quick('output:1', 'OUTPUT_ON:1', { on: true });
    expect(kept()![DEV]).toHaveProperty(['output:1']);
    await channelOf(DEV).off('output:1');
    expect(kept()).toEqual({});
  });

  it.each([
    ['the same boot, no show playing: switched off at once', 'b1', 90000, false, [`${DEV} ble-quick OUTPUT_OFF:3`], undefined],
    ['the same boot with a show playing: left for the user', 'b1', 90000, true, [], 'left-on'],
    ['another boot: the controller restarted, nothing stands', 'b2', 1000, false, [], undefined],
    // A controller that names its boot restarted only when it names another: an uptime alone tells nothing then.
    ['the same boot named, its uptime fallen: still that boot, switched off', 'b1', 10, false, [`${DEV} ble-quick OUTPUT_OFF:3`], undefined],
  ] as const)('at the next contact, %s', async (_name, boot, up, playing, sent, state) => {
    report('b1', 60000);
    await leftOnByACrash();
    useFaultStore.setState({ reportByDevice: {}, ackByDevice: {} });
    useOffLedger.setState({ bootByDevice: {} });
    const before = link.record.length;
    report(boot, up, playing);
    await tick(10);
    expect(link.record.slice(before)).toEqual(sent);
    expect(entryOf(DEV, 'output:3')?.state).toBe(state);
  });

  it('an entry switched on before any report named the boot is never switched off by itself: the line offers its Switch off', async () => {
    await leftOnByACrash();
    report('b1', 90000);
    await tick(10);
    expect(entryOf(DEV, 'output:3')?.state).toBe('left-on');
    await channelOf(DEV).off('output:3');
    expect(link.record.at(-1)).toBe(`${DEV} ble-quick OUTPUT_OFF:3`);
    expect(entryOf(DEV, 'output:3')).toBeUndefined();
  });

  it('a restart of the controller while the page runs clears its entries', async () => {
    report('b1', 60000);
    await channelOf(DEV).quick('output:2', 'OUTPUT_ON:2', { on: true });
    report('b2', 500);
    expect(entryOf(DEV, 'output:2')).toBeUndefined();
  });
});

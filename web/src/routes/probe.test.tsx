import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { registerDemoSimulator } from '../bridge/demoHook';
import type { LanCommandReply } from '../bridge/types';
import { useLanStore } from '../stores/lanStore';
import { useAppStore } from '../stores/appStore';
import { useRouteStore } from '../stores/routeStore';
import { deferred } from '../testing/fakeBridge';
import { deliverKeys, holdKey, KEY_A, KEY_B, lanDevice, setSerial, setUpRouteKit, type RouteKit } from '../testing/routeKit';
import { probeBackoff, probeLanRoute, validateRoute } from './probe';
import { useRouteScheduler } from './routeHooks';
import { networkSweep } from './sweep';
import { LanEndpointError, type LanEndpointErrorKind, type RouteStatus } from './types';
import { NO_KEY_YET, SHARED_KEY } from './lanKey';
import { KEY_UNCONFIRMED } from './lanProof';
import { useDeviceDataStore } from '../stores/deviceDataStore';
import type { WifiStatus } from '../model/wifi';

let kit: RouteKit;
beforeEach(() => {
  vi.useFakeTimers();
  kit = setUpRouteKit();
});
afterEach(() => {
  cleanup();
  kit.uninstall();
  registerDemoSimulator(null);
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const ok = (data?: unknown): LanCommandReply => ({ id: 'r', status: 'ok', detail: null, data });
const stored = (deviceId = 'dev', ip = '10.0.0.5') =>
  useLanStore.getState().setEndpoint(deviceId, { ip, tcpPort: 5886, udpPort: 5885, serial: 'ZV-1', discoveredAt: 0 });

/** lan_send_command answers by command; `telemetry` lists the outcomes of the successive probes. */
function lanAnswers(telemetry: Array<LanCommandReply | string>, rssi: unknown = -61) {
  kit.bridge.on('lan_send_command', (args) => {
    if (args.command === 'get_diagnostics') return ok({ wifi_rssi: rssi });
    // A candidate address is proven by reading the controller's system.json there.
    if (args.command === 'read_file') return ok(JSON.stringify({ serial: 'ZV-1' }));
    const next = telemetry.shift();
    if (next === undefined) throw new Error('no more probe answers scripted');
    return typeof next === 'string' ? Promise.reject(next) : next;
  });
}
const probes = () => kit.bridge.callsOf('lan_send_command').filter((a) => a.command === 'request_telemetry');

describe('probing a WiFi route', () => {
  beforeEach(() => {
    stored();
    holdKey('dev', KEY_A);
  });

  it('answers connected with the signal the diagnostics report', async () => {
    lanAnswers([ok()]);
    await expect(probeLanRoute('dev', 'ZV-1', 'wifi')).resolves.toEqual({ health: 'connected', detail: 'LAN 10.0.0.5', signal: -61 });
    expect(probes()).toEqual([{ ip: '10.0.0.5', tcpPort: 5886, keyB64: KEY_A, id: null, command: 'request_telemetry', args: {} }]);
    expect(kit.lines()).toContain('[lan-probe] dev attempt 1 → 10.0.0.5:5886');
  });

  it.each([
    ['a positive reading', 12, null],
    ['a null reading', null, null],
  ])('gives no signal for %s', async (_what, rssi, signal) => {
    lanAnswers([ok()], rssi);
    await expect(probeLanRoute('dev', 'ZV-1', 'wifi')).resolves.toMatchObject({ health: 'connected', signal });
  });

  it('retries a reset lane once after 1.5 s on the same endpoint, without rediscovery', async () => {
    lanAnswers(['TCP :5886 error: Connection reset by peer (sending 90 B)', ok()]);
    const pending = probeLanRoute('dev', 'ZV-1', 'wifi');
    await vi.advanceTimersByTimeAsync(1499);
    expect(probes()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await expect(pending).resolves.toMatchObject({ health: 'connected', detail: 'LAN 10.0.0.5' });
    expect(probes()).toHaveLength(2);
    expect(kit.bridge.callsOf('lan_discover')).toEqual([]);
    expect(kit.lines()).toContain(
      '[lan-probe] dev lane busy (TCP :5886 error: Connection reset by peer (sending 90 B)) — backing off 1500 ms',
    );
  });

  it('with quickFail gives up at once on a time-out, with the first 60 characters', async () => {
    const text = 'TCP :5886 timed out after 10000 ms while the device was somewhere else entirely';
    lanAnswers([text]);
    await expect(probeLanRoute('dev', 'ZV-1', 'wifi', { quickFail: true })).resolves.toEqual({
      health: 'error',
      detail: text.slice(0, 60),
      signal: null,
      // Nothing answered: screens say so in words rather than show this text.
      unreachable: true,
    });
    expect(probes()).toHaveLength(1);
    expect(kit.bridge.callsOf('lan_discover')).toEqual([]);
    expect(kit.lines()).toContain(`[lan-probe] dev health check FAILED fast (${text})`);
  });

  it('with quickFail reports a lane still reset after the back-off', async () => {
    lanAnswers(['early eof', 'TCP :5886 error: early eof (sending 90 B)']);
    const pending = probeLanRoute('dev', 'ZV-1', 'wifi', { quickFail: true });
    await vi.advanceTimersByTimeAsync(1500);
    await expect(pending).resolves.toEqual({ health: 'error', detail: 'TCP :5886 error: early eof (sending 90 B)', signal: null, unreachable: true });
    expect(kit.lines()).toContain('[lan-probe] dev still failing after backoff (TCP :5886 error: early eof (sending 90 B))');
  });

  it('after a time-out rediscovers and fetches a new key for the second attempt', async () => {
    kit.bridge.answer('lan_discover', [lanDevice('ZV-1', '10.0.0.8')]);
    deliverKeys(kit.bridge);
    lanAnswers(['TCP :5886 timed out after 10000 ms', ok()]);
    await expect(probeLanRoute('dev', 'ZV-1', 'wifi')).resolves.toMatchObject({ health: 'connected', detail: 'LAN 10.0.0.8' });
    // The account has none: a key made here is pushed over Bluetooth, never the held one again.
    const pushed = kit.bridge.callsOf('ble_provision_lan_key').map((args) => String(args.keyB64));
    expect(pushed).toHaveLength(1);
    expect(pushed[0]).not.toBe(KEY_A);
    expect(probes().map((a) => [a.ip, a.keyB64])).toEqual([
      ['10.0.0.5', KEY_A],
      ['10.0.0.8', pushed[0]],
    ]);
    expect(kit.lines()).toEqual(
      expect.arrayContaining([
        '[lan-probe] dev attempt 1 FAILED (TCP :5886 timed out after 10000 ms) — retrying with rediscover + new key',
        '[lan-probe] dev attempt 2 → 10.0.0.8:5886',
      ]),
    );
  });

  it('a refusal gives its detail, else its status', async () => {
    lanAnswers([{ id: 'r', status: 'error', detail: 'bad key' }, { id: 'r', status: 'denied' }]);
    await expect(probeLanRoute('dev', 'ZV-1', 'wifi')).resolves.toMatchObject({ health: 'error', detail: 'Rejected: bad key' });
    await expect(probeLanRoute('dev', 'ZV-1', 'wifi')).resolves.toMatchObject({ health: 'error', detail: 'Rejected: denied' });
  });
});

describe('resolution failures as a status', () => {
  const NOTHING = 'No Zelvo device answered on this network. Check the device is on WiFi (its Network tab over Bluetooth shows what it thinks it is connected to).';
  const ANOTHER = 'The controller at 10.0.0.9 is another one (ZV-2). If this device moved, reboot it so it announces its new address.';
  const byKind = (kind: LanEndpointErrorKind, message: string, detail: string, extra: Partial<RouteStatus> = {}) =>
    [kind, message, detail, extra] as const;
  it.each([
    // Nothing answers, nothing announced, no address over Bluetooth: the words say what happened.
    byKind('not-found', NOTHING, 'Not found on network', { full: NOTHING }),
    byKind('not-found', ANOTHER, 'Not found on network', { full: ANOTHER }),
    byKind('not-signed-in', 'whatever', 'Sign in required'),
    byKind('not-registered', 'whatever', 'Device not registered to your account'),
    byKind('no-key', NO_KEY_YET, 'No WiFi key yet — select WiFi once to set it up', { full: NO_KEY_YET }),
    byKind('no-key', SHARED_KEY, 'WiFi key shared with another device', { full: SHARED_KEY }),
    byKind('no-key', KEY_UNCONFIRMED, 'WiFi key not confirmed — connect over Bluetooth once', { full: KEY_UNCONFIRMED }),
    byKind('no-key', 'A short one.', 'A short one.'),
    byKind('no-key', 'Some other sentence of this page that runs on for well over sixty characters.', 'Some other sentence of this page that runs on for well over…', {
      full: 'Some other sentence of this page that runs on for well over sixty characters.',
    }),
  ])('%s: %s', async (kind, message, detail, extra) => {
    const resolve = await import('./lanResolve');
    vi.spyOn(resolve, 'resolveLanEndpoint').mockRejectedValue(new LanEndpointError(kind, message));
    const status = await probeLanRoute('dev', 'ZV-1', 'wifi');
    expect(status).toEqual({ health: 'error', detail, signal: null, ...extra });
    expect(status.detail!.length).toBeLessThanOrEqual(60);
  });

  it('not found once the address this check found first stopped answering: it cannot be reached over WiFi', async () => {
    const resolve = await import('./lanResolve');
    vi.spyOn(resolve, 'resolveLanEndpoint')
      .mockResolvedValueOnce({ ip: '10.0.0.5', tcpPort: 5886, keyB64: KEY_A })
      .mockRejectedValueOnce(new LanEndpointError('not-found', NOTHING));
    lanAnswers(['TCP :5886 error: Connection refused (os error 111)']);
    await expect(probeLanRoute('dev', 'ZV-1', 'wifi')).resolves.toEqual({ health: 'error', detail: 'Not found on network', signal: null, unreachable: true });
  });

  it.each([
    ['a proven endpoint', () => stored()],
    ['an address it reported over Bluetooth', () => useDeviceDataStore.getState().setWifiStatusByDevice({ dev: { ip: '10.0.0.5' } as WifiStatus })],
  ])('not found where it had %s: it cannot be reached over WiFi', async (_what, before) => {
    before();
    const resolve = await import('./lanResolve');
    vi.spyOn(resolve, 'resolveLanEndpoint').mockRejectedValue(new LanEndpointError('not-found', NOTHING));
    await expect(probeLanRoute('dev', 'ZV-1', 'wifi')).resolves.toEqual({ health: 'error', detail: 'Not found on network', signal: null, unreachable: true });
  });
});

describe('back-off', () => {
  it('waits 30, 60, 120, 240 and then 300 s after failures in a row', () => {
    const delays: number[] = [];
    for (let i = 0; i < 7; i += 1) {
      probeBackoff.recordFailure('dev', 1000);
      delays.push((probeBackoff.entry('dev')!.nextProbeAt - 1000) / 1000);
    }
    expect(delays).toEqual([30, 60, 120, 240, 300, 300, 300]);
    expect(kit.lines()).toContain('[lan-probe] dev absent ×2 — next probe in 60 s');
    expect(kit.lines().filter((l) => l.includes('absent'))).toHaveLength(6);
    expect(probeBackoff.isDue('dev', 300999)).toBe(false);
    expect(probeBackoff.isDue('dev', 301000)).toBe(true);
  });

  it('is counted by a failed validation and cleared by a good one', async () => {
    useRouteStore.getState().setRoute('dev', 'wifi', { pinned: true });
    stored();
    holdKey('dev', KEY_A);
    lanAnswers([{ id: 'r', status: 'error', detail: 'busy' }, ok()]);
    await validateRoute('dev');
    expect(useRouteStore.getState().statusByDevice.dev).toMatchObject({ health: 'error', detail: 'Rejected: busy' });
    expect(probeBackoff.entry('dev')?.failures).toBe(1);
    await validateRoute('dev');
    expect(useRouteStore.getState().statusByDevice.dev).toMatchObject({ health: 'connected' });
    expect(probeBackoff.has('dev')).toBe(false);
  });

  it('validation leaves a Bluetooth device alone', async () => {
    await validateRoute('dev');
    expect(kit.bridge.calls).toEqual([]);
    expect(useRouteStore.getState().statusByDevice.dev).toBeUndefined();
  });
});

describe('the route scheduler', () => {
  function Scheduler() {
    useRouteScheduler();
    return null;
  }

  it('validates a new WiFi device at once and then every 30 s while it is due', async () => {
    useRouteStore.getState().setRoute('dev', 'wifi', { pinned: true });
    stored();
    holdKey('dev', KEY_A);
    lanAnswers([ok(), 'TCP :5886 timed out after 10000 ms', ok()]);
    kit.bridge.answer('lan_discover', []);
    render(<Scheduler />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(useRouteStore.getState().statusByDevice.dev).toMatchObject({ health: 'connected' });

    // Answering before, so one quick try: it fails, and the back-off starts.
    await act(() => vi.advanceTimersByTimeAsync(30000));
    expect(probes()).toHaveLength(2);
    expect(kit.bridge.callsOf('lan_discover')).toEqual([]);
    expect(useRouteStore.getState().statusByDevice.dev).toMatchObject({ health: 'error' });
    expect(probeBackoff.entry('dev')?.failures).toBe(1);

    await act(() => vi.advanceTimersByTimeAsync(30000));
    expect(probes()).toHaveLength(3);
    expect(useRouteStore.getState().statusByDevice.dev).toMatchObject({ health: 'connected' });
  });
});

describe('a probe’s result', () => {
  function Scheduler() {
    useRouteScheduler();
    return null;
  }
  const onWifi = () => {
    useRouteStore.getState().setRoute('dev', 'wifi', { pinned: true });
    stored();
    holdKey('dev', KEY_A);
  };
  /** Probes that answer only when the test says so, in any order. */
  function heldProbes() {
    const answers: Array<(reply: LanCommandReply) => void> = [];
    kit.bridge.on('lan_send_command', (args) =>
      args.command === 'get_diagnostics' ? ok({ wifi_rssi: -50 }) : new Promise<LanCommandReply>((resolve) => answers.push(resolve)),
    );
    return answers;
  }

  it('never starts a second probe of a device while one is unanswered', async () => {
    onWifi();
    heldProbes();
    render(<Scheduler />);
    await act(() => vi.advanceTimersByTimeAsync(95_000));
    expect(probes()).toHaveLength(1);
  });

  it('asks the device once when a pin to WiFi and the route watcher both ask for a probe', async () => {
    stored();
    holdKey('dev', KEY_A);
    const answers = heldProbes();
    render(<Scheduler />);
    // What choosing WiFi in the Device Manager does: the pin (which the watcher sees) and a probe of its own.
    act(() => useRouteStore.getState().setRoute('dev', 'wifi', { pinned: true }));
    const asked = validateRoute('dev');
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(probes()).toHaveLength(1);
    answers[0]!(ok());
    await act(() => asked);
    expect(useRouteStore.getState().statusByDevice.dev).toMatchObject({ health: 'connected' });
  });

  it('goes out at once for a device back on WiFi, whose earlier probe was dropped', async () => {
    onWifi();
    const answers = heldProbes();
    render(<Scheduler />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(probes()).toHaveLength(1);
    act(() => useRouteStore.getState().setRoute('dev', 'ble', { pinned: true }));
    act(() => useRouteStore.getState().setRoute('dev', 'wifi', { pinned: true }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(probes()).toHaveLength(2);
    answers[0]!(ok());
    answers[1]!({ id: 'r', status: 'error', detail: 'busy' });
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(useRouteStore.getState().statusByDevice.dev).toMatchObject({ health: 'error', detail: 'Rejected: busy' });
  });

  it('is dropped once the device is on Bluetooth, and once a newer probe has started', async () => {
    onWifi();
    const answers = heldProbes();
    const old = validateRoute('dev');
    await vi.advanceTimersByTimeAsync(0);
    useRouteStore.getState().setRoute('dev', 'ble', { pinned: true });
    answers[0]!(ok());
    await old;
    expect(useRouteStore.getState().statusByDevice.dev).toMatchObject({ health: 'validating' });

    useRouteStore.getState().setRoute('dev', 'wifi', { pinned: true });
    // A quick check on its way is no answer to a full probe: the full one starts and counts.
    const older = validateRoute('dev', { quickFail: true });
    await vi.advanceTimersByTimeAsync(0);
    const newer = validateRoute('dev');
    await vi.advanceTimersByTimeAsync(0);
    answers[2]!({ id: 'r', status: 'error', detail: 'busy' });
    await newer;
    answers[1]!(ok());
    await older;
    expect(useRouteStore.getState().statusByDevice.dev).toMatchObject({ health: 'error', detail: 'Rejected: busy' });
    expect(probeBackoff.entry('dev')?.failures).toBe(1);
  });
});

describe('the network sweep', () => {
  const demoAnswers = () =>
    registerDemoSimulator({
      sendCommand: async (command) => (command === 'get_diagnostics' ? ok({ wifi_rssi: -52 }) : ok()),
      liveOutput: () => undefined,
      writeFileStaged: async () => ({ size: 0 }),
    });

  it('an automatic sweep over a device without a held key lists it as failed and changes nothing', async () => {
    setSerial('dev', 'ZV-1');
    useAppStore.getState().storeManagedDevices([{ deviceId: 'dev', name: 'Porch' }, ...useAppStore.getState().cachedManagedDevices]);
    kit.bridge.answer('lan_discover', [lanDevice('ZV-1', '10.0.0.5'), lanDevice('ZV-9', '10.0.0.9')]);
    const result = await networkSweep(['dev']);
    expect(result).toEqual({
      onNetwork: 3,
      // Which devices answered: a managed one by its name, another by what it announces.
      found: ['Porch', 'zelvo-ZV-9', 'Demo Controller (Brava)'],
      promoted: [],
      failed: [{ deviceId: 'dev', detail: 'No WiFi key yet — select WiFi once to set it up' }],
      busy: false,
      browseError: null,
    });
    expect(useRouteStore.getState().routeByDevice.dev).toBeUndefined();
    expect(useRouteStore.getState().statusByDevice.dev).toBeUndefined();
    expect(kit.bridge.callsOf('ble_provision_lan_key')).toEqual([]);
  });

  it('stores nothing from a promotion that a later probe of the device superseded', async () => {
    holdKey('dev', KEY_A);
    stored();
    kit.bridge.answer('lan_discover', [lanDevice('ZV-1', '10.0.0.5')]);
    // The sweep's probe is answered late; the one after it at once, with a failure.
    const late = deferred<LanCommandReply>();
    let probes = 0;
    kit.bridge.on('lan_send_command', (args) => {
      if (args.command === 'get_diagnostics') return ok({ wifi_rssi: -61 });
      probes += 1;
      return probes === 1 ? late.promise : Promise.reject('TCP 10.0.0.5:5886 connect timed out after 3000 ms');
    });
    const sweep = networkSweep(['dev'], { force: true });
    await vi.advanceTimersByTimeAsync(0);
    useRouteStore.getState().setRoute('dev', 'wifi');
    await validateRoute('dev', { quickFail: true });
    expect(useRouteStore.getState().statusByDevice.dev).toMatchObject({ health: 'error' });
    late.resolve(ok());
    await expect(sweep).resolves.toMatchObject({ promoted: [], failed: [] });
    expect(useRouteStore.getState().statusByDevice.dev).toMatchObject({ health: 'error' });
  });

  it('a forced sweep checks the demo controller and counts it on the network, but reports no switch', async () => {
    demoAnswers();
    kit.bridge.fail('lan_discover', 'discovery task panicked: no daemon');
    const result = await networkSweep(['demo-zelvo-brava'], { force: true });
    // The demo controller is on WiFi before the sweep as after it.
    expect(result).toMatchObject({ onNetwork: 1, promoted: [], failed: [], busy: false });
    expect(useRouteStore.getState().statusByDevice['demo-zelvo-brava']).toEqual({
      health: 'connected',
      detail: 'LAN zelvo-demo',
      signal: -52,
    });
    // Settled: an automatic sweep leaves it be, a forced one looks again.
    expect(await networkSweep(['demo-zelvo-brava'])).toMatchObject({ onNetwork: 0, promoted: [] });
    expect(await networkSweep(['demo-zelvo-brava'], { force: true })).toMatchObject({ promoted: [], failed: [] });
  });

  it('a forced sweep may establish a key, and promotes without pinning', async () => {
    setSerial('dev', 'ZV-1');
    kit.bridge.answer('lan_discover', [lanDevice('ZV-1', '10.0.0.5')]);
    const pushed = deliverKeys(kit.bridge);
    lanAnswers([ok()]);
    const result = await networkSweep(['dev'], { force: true });
    expect(result.promoted).toEqual(['dev']);
    expect(useRouteStore.getState().routeByDevice.dev).toBe('wifi');
    expect(useRouteStore.getState().pinnedByDevice.dev).toBeUndefined();
    expect(pushed()).toHaveLength(1);
    expect(useLanStore.getState().keyByDevice.dev).toBe(pushed()[0]);
  });

  it('reports a switch once: a second forced sweep finds the device on WiFi already', async () => {
    setSerial('dev', 'ZV-1');
    kit.bridge.answer('lan_discover', [lanDevice('ZV-1', '10.0.0.5')]).answer('ble_provision_lan_key', KEY_B);
    lanAnswers([ok(), ok(), ok(), ok()]);
    expect((await networkSweep(['dev'], { force: true })).promoted).toEqual(['dev']);
    expect(await networkSweep(['dev'], { force: true })).toMatchObject({ promoted: [], failed: [] });
    expect(useRouteStore.getState().routeByDevice.dev).toBe('wifi');
  });

  it('answers busy while one runs, and revalidates a pinned WiFi device', async () => {
    useRouteStore.getState().setRoute('dev', 'wifi', { pinned: true });
    stored();
    holdKey('dev', KEY_A);
    let release!: () => void;
    kit.bridge.on('lan_discover', () => new Promise((resolve) => (release = () => resolve([]))));
    lanAnswers([ok()]);
    const first = networkSweep(['dev']);
    await expect(networkSweep(['dev'])).resolves.toMatchObject({ busy: true });
    release();
    await expect(first).resolves.toMatchObject({ promoted: [], failed: [], onNetwork: 1 });
    expect(useRouteStore.getState().statusByDevice.dev).toMatchObject({ health: 'connected' });
  });

  it('clears the back-off of a device seen on the network again', async () => {
    setSerial('dev', 'zv-1');
    probeBackoff.recordFailure('dev');
    useRouteStore.getState().setRoute('dev', 'ble', { pinned: true });
    kit.bridge.answer('lan_discover', [lanDevice('ZV-1', '10.0.0.5')]);
    await networkSweep(['dev']);
    expect(probeBackoff.has('dev')).toBe(false);
  });
});

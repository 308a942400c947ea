// The fixture itself, on the real native side: the page's bridge reaches the
// harness, what needs a window is refused in words, events arrive through
// listen, a simulated controller told to REBOOT drops its link and comes back
// with a new boot, and a secure controller is paired before its link comes up.

import { afterEach, describe, expect, it } from 'vitest';
import { NativeHarness, harnessUnavailable } from './nativeHarness';

const unavailable = harnessUnavailable();
if (unavailable) console.warn(`the native harness fixture: ${unavailable}`);

const DEVICE = { kind: 'legacy' as const, id: 'fixture-legacy', name: 'Porch', replyLatencyMs: 10 };

describe.skipIf(unavailable !== null)('the native harness as the page bridge', () => {
  let harness: NativeHarness | null = null;
  afterEach(async () => {
    await harness?.stop();
    harness = null;
  });

  it('answers the page through window.__ZELVO__, refuses what needs a window and delivers events', async () => {
    harness = NativeHarness.start({ devices: [DEVICE] });
    harness.install();
    const bridge = window.__ZELVO__!;
    await expect(bridge.app.version()).rejects.toBe('app.version is not available without a window');
    await expect(bridge.invoke('no_such_command')).rejects.toMatch(/no_such_command/);
    const events: unknown[] = [];
    await bridge.listen('ble://snapshot', (event) => events.push(event.payload));
    await harness.connect(DEVICE.id);
    await bridge.invoke('send_ble_command', { deviceId: DEVICE.id, commandText: 'SET_NAME:Shed' });
    expect(await harness.received(DEVICE.id)).toContain('SET_NAME:Shed');
    expect(events.length).toBeGreaterThan(0);
  });

  it('a REBOOT drops the link and the controller comes back with a new boot', async () => {
    harness = NativeHarness.start({ devices: [DEVICE] });
    await harness.connect(DEVICE.id);
    const before = await harness.sim({ device: DEVICE.id, boot: true });
    await harness.invoke('send_ble_command', { deviceId: DEVICE.id, commandText: 'REBOOT' });
    const until = Date.now() + 3000;
    while ((await harness.session(DEVICE.id))?.connectionState === 'connected' && Date.now() < until) {
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
    expect((await harness.session(DEVICE.id))?.connectionState).not.toBe('connected');
    expect(await harness.sim({ device: DEVICE.id, boot: true })).not.toBe(before);
    // It is back in range at once: the link comes up again.
    await harness.connect(DEVICE.id);
  });

  // Each knob the table turns, seen through what the service shows today.
  it('the control lines reach the controller and its link', async () => {
    harness = NativeHarness.start({ devices: [{ ...DEVICE, chunkSize: 32 }] });
    const h = harness;
    await h.connect(DEVICE.id);
    const send = (commandText: string) => h.invoke('send_ble_command', { deviceId: DEVICE.id, commandText });
    const settled = async (test: (s: Awaited<ReturnType<NativeHarness['session']>>) => boolean, what: string) => {
      const until = Date.now() + 3000;
      for (;;) {
        const s = await h.session(DEVICE.id);
        if (test(s)) return s;
        if (Date.now() > until) throw new Error(`${what}: ${JSON.stringify(s)}`);
        await new Promise((resolve) => setTimeout(resolve, 25));
      }
    };
    const replied = (command: string) => (s: Awaited<ReturnType<NativeHarness['session']>>) =>
      s?.lastResponseCommand === command && !s.pendingCommand && JSON.parse(s.lastResponsePayload ?? 'null') !== null;

    await h.sim({ device: DEVICE.id, once: { command: 'GET_SHOW', silent: true } });
    await send('GET_SHOW');
    await new Promise((resolve) => setTimeout(resolve, 300));
    expect((await h.session(DEVICE.id))?.pendingCommand).toBe('GET_SHOW');

    await h.sim({ device: DEVICE.id, faults: { okBeforeData: true } });
    await send('GET_TIME');
    await settled(replied('GET_TIME'), 'an early OK then its data');

    await h.sim({ device: DEVICE.id, faults: { chunkIntervalMs: 20 }, radio: { writeResponseDelayMs: 100 } });
    await send('GET_SYSTEM');
    await settled(replied('GET_SYSTEM'), 'a paced chunked reply that overtakes its write');
    await h.sim({ device: DEVICE.id, faults: {}, radio: {} });

    await h.sim({ device: DEVICE.id, outOfRange: true });
    await settled((s) => s?.connectionState !== 'connected', 'out of range');
    await expect(h.invoke('connect_ble_device', { deviceId: DEVICE.id })).rejects.toBeTruthy();
    await h.sim({ device: DEVICE.id, outOfRange: false });
    await h.connect(DEVICE.id);

    const boot = await h.sim({ device: DEVICE.id, boot: true });
    await h.sim({ device: DEVICE.id, restart: true });
    await settled((s) => s?.connectionState !== 'connected', 'a restart drops the link');
    expect(await h.sim({ device: DEVICE.id, boot: true })).not.toBe(boot);
    expect(await h.received(DEVICE.id)).toEqual(['GET_SHOW', 'GET_TIME', 'GET_SYSTEM']);
  });

  // A run starts with no key stored: connect pairs a secure controller through
  // the application's adoption first. Its data plane is closed to frames in the
  // clear, so an answered read shows the session was unlocked with that key.
  it('connect pairs a secure controller and brings its link up with the secure session unlocked', async () => {
    const secure = { kind: 'secure' as const, id: 'fixture-secure', name: 'Attic', serial: 'ZV-FIXTURE', openDataPlane: false };
    harness = NativeHarness.start({ devices: [secure] });
    const before = await harness.invoke('unlock_v3', { peripheralId: secure.id }).catch((error: unknown) => error);
    expect(before).toEqual({ kind: 'needsEnrollment' });
    await harness.connect(secure.id);
    const answer = (await harness.invoke('send_ble_command', { deviceId: secure.id, commandText: 'GET_SYSTEM' })) as {
      sent?: { seq: number };
    };
    const session = await harness.session(secure.id);
    expect(session?.lastResponseSeq).toBe(answer.sent?.seq);
    expect(JSON.parse(session?.lastResponsePayload ?? 'null')).toMatchObject({ serial: 'ZV-FIXTURE' });
    expect(await harness.received(secure.id)).toContain('GET_SYSTEM');
    // Paired once per run: a second connect after a drop needs no pairing.
    await harness.sim({ device: secure.id, dropLink: true });
    await harness.connect(secure.id);
  });
});

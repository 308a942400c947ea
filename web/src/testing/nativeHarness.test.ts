// The fixture itself, on the real native side: the page's bridge reaches the
// harness, what needs a window is refused in words, events arrive through
// listen, and a simulated controller told to REBOOT drops its link and comes
// back with a new boot.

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
});

// The table of session rules, run on the page's fake controller and on the
// real native device service (the window-less bridge): a fake that leaves a
// native rule out fails here, not in the application.

import { afterEach, describe, expect, it } from 'vitest';
import { FakeLink } from './channelKit';
import { installFakeBridge } from './fakeBridge';
import { NativeHarness, SHORT_LIMITS, harnessUnavailable } from './nativeHarness';
import { loadRuleTable, rowDevice, runRow, type RuleBackend, type Row } from './sessionRules';

const table = loadRuleTable();

function fakeBackend(row: Row): { backend: RuleBackend; done(): void } {
  const device = rowDevice(table, row);
  const deviceId = device.id;
  const { bridge, uninstall } = installFakeBridge();
  // The same reply limit as the native half is given.
  const link = new FakeLink(bridge, { secureReplyMs: SHORT_LIMITS.secure_reply }).add(deviceId, device.kind);
  for (const [command, answer] of Object.entries(table.fakeAnswers)) link.answer(command, answer);
  const invoke = (name: string, args: Record<string, unknown> = {}) => bridge.api.invoke(name, args);
  return {
    backend: {
      deviceId,
      send: (commandText) => invoke('send_ble_command', { deviceId, commandText }),
      quick: (commandText) => invoke('send_ble_command_quick', { deviceId, commandText }),
      snapshot: () => invoke('get_ble_scan_snapshot') as ReturnType<RuleBackend['snapshot']>,
      device: async (knobs) => {
        // What the fake has no wire for (link timing, the order of notes) leaves its answers as they are.
        if (knobs.once) link.once(deviceId, knobs.once as Parameters<FakeLink['once']>[1]);
        if (typeof knobs.outOfRange === 'boolean') link.setInRange(deviceId, !knobs.outOfRange);
        if (knobs.dropLink) link.setConnected(deviceId, false);
        if (typeof knobs.adapter === 'boolean') link.setAdapter(knobs.adapter);
      },
      scan: async () => void (await invoke('start_ble_scan')),
      reconnect: async () => link.setConnected(deviceId, true),
    },
    done: uninstall,
  };
}

async function nativeBackend(row: Row): Promise<{ backend: RuleBackend; harness: NativeHarness; numbered(): boolean }> {
  const device = rowDevice(table, row);
  const deviceId = device.id;
  const harness = NativeHarness.start({ devices: [device], limits: row.limits });
  let numbered = false;
  try {
    await harness.connect(deviceId);
  } catch (error) {
    await harness.stop();
    throw error;
  }
  const send = async (name: string, commandText: string) => {
    const answer = await harness.invoke(name, { deviceId, commandText });
    const sent = name === 'send_ble_command' ? (answer as { sent?: unknown } | null)?.sent : answer;
    if (sent && typeof sent === 'object') numbered = true;
    return answer;
  };
  return {
    harness,
    numbered: () => numbered,
    backend: {
      deviceId,
      send: (text) => send('send_ble_command', text),
      quick: (text) => send('send_ble_command_quick', text),
      snapshot: () => harness.invoke('get_ble_scan_snapshot') as ReturnType<RuleBackend['snapshot']>,
      device: async (knobs) => void (await harness.sim({ device: deviceId, ...knobs })),
      scan: async () => void (await harness.invoke('start_ble_scan')),
      reconnect: async () => void (await harness.connect(deviceId)),
    },
  };
}

describe('session rules on the fake controller', () => {
  let done: (() => void) | null = null;
  afterEach(() => done?.());

  it.each(table.rows.map((row) => [row.rule, row] as [string, Row]))('%s', async (_rule, row) => {
    const fake = fakeBackend(row);
    done = fake.done;
    await runRow(fake.backend, row);
  });
});

const unavailable = harnessUnavailable();
if (unavailable) console.warn(`session rules on the native side: ${unavailable}`);

describe.skipIf(unavailable !== null)('session rules on the native side', () => {
  let harness: NativeHarness | null = null;
  afterEach(async () => {
    await harness?.stop();
    harness = null;
  });

  it.each(table.rows.map((row) => [row.rule, row] as [string, Row]))('%s', async (_rule, row) => {
    const native = await nativeBackend(row);
    harness = native.harness;
    const failure = await runRow(native.backend, row).then(
      () => null,
      (error: unknown) => error,
    );
    if (row.needs && !native.numbered()) {
      // Expected to fail until the native side numbers its commands.
      expect(failure, `passes on the native side before ${row.needs} has landed: drop its "needs"`).not.toBeNull();
      console.info(`expected failure until ${row.needs} lands: ${row.rule}: ${String(failure)}`);
      return;
    }
    if (failure) throw new Error(`${String(failure)}\n--- native log ---\n${native.harness.logTail()}`);
  });
});

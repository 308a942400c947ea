import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useRouteStore } from '../stores/routeStore';
import { FakeLink } from '../testing/channelKit';
import { lanSendCommand } from '../bridge/commands';
import { DEV, openOverWifi } from '../testing/deviceKit';
import { lanDevice, setUpRouteKit, type RouteKit } from '../testing/routeKit';
import { channelOf, CommandRefusedError, LinkDownError, offOwed, setChannelLimits, useChannelStore } from './channel';
import * as ops from './deviceClient';
import { SupersededError } from './replyWait';

let kit: RouteKit;
let link: FakeLink;
const B = 'dev-b';
const READ = { sendMs: 5000, replyMs: 5000, pollMs: 100 };

beforeEach(() => {
  vi.useFakeTimers();
  kit = setUpRouteKit();
  setChannelLimits({ sendMs: 5000, endMs: 5000, pollMs: 100 });
  link = new FakeLink(kit.bridge);
});
afterEach(() => {
  vi.useRealTimers();
  kit.uninstall();
  vi.restoreAllMocks();
});

/** Settles a promise into a value or its failure, for tables of outcomes. */
function outcome<T>(pending: Promise<T>): { value?: T; error?: unknown; settled: boolean } {
  const box: { value?: T; error?: unknown; settled: boolean } = { settled: false };
  pending.then(
    (value) => Object.assign(box, { value, settled: true }),
    (error: unknown) => Object.assign(box, { error, settled: true }),
  );
  return box;
}

const tick = (ms = 0) => vi.advanceTimersByTimeAsync(ms);
const sentTo = (deviceId: string) => link.record.filter((line) => line.startsWith(`${deviceId} `));

describe('exchanges one at a time', () => {
  it.each([
    ['a read before a write', 'GET_SYSTEM', 'SAVE_FILE:/a.json:{}'],
    ['a write before a read', 'SAVE_FILE:/a.json:{}', 'GET_SYSTEM'],
  ])('%s: the second goes out only once the device ended the first', async (_name, first, second) => {
    link.add(DEV, 'legacy').answer('GET_SYSTEM', { payload: '{"serial":"1"}' });
    const gate = link.holdEnd(first.split(':')[0]!);
    const a = outcome<unknown>(first === 'GET_SYSTEM' ? channelOf(DEV).ask(first, READ) : channelOf(DEV).send(first));
    const b = outcome<unknown>(second === 'GET_SYSTEM' ? channelOf(DEV).ask(second, READ) : channelOf(DEV).send(second));
    await tick(1000);
    expect(sentTo(DEV)).toEqual([`${DEV} ble ${first}`]);
    expect(a.settled).toBe(false);
    gate.resolve();
    await tick(1000);
    expect(sentTo(DEV)).toEqual([`${DEV} ble ${first}`, `${DEV} ble ${second}`]);
    expect([a.error, b.error]).toEqual([undefined, undefined]);
    expect(a.settled && b.settled).toBe(true);
  });

  it('two devices at once: a device waiting for its end never holds another back', async () => {
    link.add(DEV, 'legacy').add(B, 'secure');
    link.holdEnd('SAVE_FILE');
    const a = outcome(channelOf(DEV).send('SAVE_FILE:/a.json:{}'));
    const b = outcome(channelOf(B).send('SET_NAME:Porch'));
    await tick(500);
    expect(b.settled && b.error === undefined).toBe(true);
    expect(a.settled).toBe(false);
    expect(link.record).toEqual([`${DEV} ble SAVE_FILE:/a.json:{}`, `${B} ble SET_NAME:Porch`]);
  });
});

describe('a write sent while a read waits ends with its own answer', () => {
  it.each([
    ['legacy', true],
    ['legacy', false],
    ['secure', true],
    ['secure', false],
  ] as const)('%s controller, write answered OK=%s', async (protocol, ok) => {
    link.add(DEV, protocol).answer('GET_SYSTEM', { payload: '{"serial":"1"}' }).answer('SAVE_FILE', ok ? {} : { ok: false, detail: 'ERROR' });
    const readGate = link.holdEnd('GET_SYSTEM');
    const read = outcome(channelOf(DEV).ask('GET_SYSTEM', READ));
    const write = outcome(channelOf(DEV).send('SAVE_FILE:/trigger1.json:{}'));
    await tick(300);
    // Nothing of the write went out, and it is not reported done, while the read waits.
    expect(write.settled).toBe(false);
    expect(sentTo(DEV)).toHaveLength(1);
    readGate.resolve();
    await tick(1000);
    expect(read.value?.payload).toBe('{"serial":"1"}');
    expect(write.settled).toBe(true);
    if (ok) expect(write.error).toBeUndefined();
    else {
      expect(write.error).toBeInstanceOf(CommandRefusedError);
      expect(String((write.error as Error).message)).toBe('SAVE_FILE failed: ERROR');
    }
  });

  it('a write whose end never comes fails as unconfirmed, not done', async () => {
    link.add(DEV, 'legacy');
    link.holdEnd('SET_WIFI');
    const write = outcome(channelOf(DEV).send('SET_WIFI:{}'));
    await tick(6000);
    expect(write.error).toBeInstanceOf(Error);
    expect((write.error as Error).message).toBe('SET_WIFI was not confirmed by the device within 5s');
  });

  it('a read the device refuses fails at once with the refusal instead of waiting out its limit', async () => {
    link.add(DEV, 'legacy').answer('GET_SHOW', { ok: false, detail: 'no such file' });
    const read = outcome(channelOf(DEV).ask('GET_SHOW:msgpack:/trigger9.json', READ));
    await tick(500);
    expect(read.error).toBeInstanceOf(CommandRefusedError);
  });
});

describe('offs', () => {
  it('an off queued behind a slow on over WiFi reaches the device after it; the control reads on until the off ended', async () => {
    link.add(DEV, 'legacy', '10.0.0.5');
    openOverWifi();
    const on = link.holdSend('set_output');
    const first = outcome(channelOf(DEV).run({ label: 'on', control: 'output1' }, (ctx) => ops.setOutput(ctx, { output: 'output1', on: true })));
    const off = outcome(channelOf(DEV).off('output1', 'off', (ctx) => ops.setOutput(ctx, { output: 'output1', on: false })));
    await tick(100);
    expect(offOwed(useChannelStore.getState(), DEV, 'output1')).toBe(true);
    on.resolve();
    await tick(100);
    expect(link.record.map((line) => line.split(' ').slice(0, 4).join(' '))).toEqual([
      `${DEV} wifi set_output {"output":"output1","state":"on"}`,
      `${DEV} wifi set_output {"output":"output1","state":"off"}`,
    ]);
    expect(first.error).toBeUndefined();
    expect(off.error).toBeUndefined();
    expect(offOwed(useChannelStore.getState(), DEV, 'output1')).toBe(false);
  });

  it('an off goes on the route its on used, even after a route switch', async () => {
    link.add(DEV, 'legacy');
    useRouteStore.getState().setRoute(DEV, 'ble');
    await channelOf(DEV).quick('output3', 'OUTPUT_ON:3');
    openOverWifi();
    await channelOf(DEV).off('output3', 'off', (ctx) => ops.liveOutput(ctx, 'output3', false));
    expect(link.record).toEqual([`${DEV} ble-quick OUTPUT_ON:3`, `${DEV} ble-quick OUTPUT_OFF:3`]);
  });

  it("the WiFi motor panel's stop goes over WiFi after a switch to Bluetooth", async () => {
    link.add(DEV, 'legacy', '10.0.0.5');
    openOverWifi();
    await channelOf(DEV).run({ label: 'motor run', control: 'motor' }, (ctx) => ops.motorControl(ctx, { action: 'run', speed: 50 }));
    useRouteStore.getState().setRoute(DEV, 'ble');
    await channelOf(DEV).off('motor', 'motor stop', (ctx) => ops.motorControl(ctx, { action: 'stop', speed: 0 }));
    expect(link.record).toEqual([
      `${DEV} wifi motor_control {"action":"run","speed":50}`,
      `${DEV} wifi motor_control {"action":"stop"}`,
    ]);
  });

  it('an off whose send fails with the link down stays owed and goes first when the link returns', async () => {
    link.add(DEV, 'legacy');
    useRouteStore.getState().setRoute(DEV, 'ble');
    await channelOf(DEV).quick('output2', 'OUTPUT_ON:2');
    link.setConnected(DEV, false);
    const off = outcome(channelOf(DEV).off('output2', 'OUTPUT_OFF 2', (ctx) => ops.liveOutput(ctx, 'output2', false), { handoff: true }));
    await tick(10);
    expect(off.error).toBeDefined();
    expect(useChannelStore.getState().owedByDevice[DEV]).toEqual({ output2: 'OUTPUT_OFF 2' });
    expect(offOwed(useChannelStore.getState(), DEV, 'output2')).toBe(true);
    // A read asked for while the link is down ends at once.
    const read = outcome(channelOf(DEV).ask('GET_SYSTEM', READ));
    await tick(10);
    expect(read.error).toBeDefined();
    link.setConnected(DEV, true);
    await tick(10);
    expect(link.record).toEqual([`${DEV} ble-quick OUTPUT_ON:2`, `${DEV} ble-quick OUTPUT_OFF:2`]);
    expect(offOwed(useChannelStore.getState(), DEV, 'output2')).toBe(false);
  });

  it('an off the native side would not send, the secure session gone with the link, is owed though the last snapshot still reads connected', async () => {
    link.add(DEV, 'secure');
    useRouteStore.getState().setRoute(DEV, 'ble');
    await channelOf(DEV).quick('output1', 'OUTPUT_ON:1');
    // The link has dropped; the page has not polled since.
    link.failSend(
      'OUTPUT_OFF',
      'OUTPUT_OFF:1 was not sent: the secure session with device dev ended before it could be sealed, so the device is not connected securely. Reconnect it over Bluetooth, then try again.',
    );
    const off = outcome(channelOf(DEV).off('output1', 'OUTPUT_OFF 1', (ctx) => ops.liveOutput(ctx, 'output1', false), { handoff: true }));
    await tick(10);
    expect(off.error).toBeDefined();
    expect(offOwed(useChannelStore.getState(), DEV, 'output1')).toBe(true);
    // The next polls see the drop, then the controller back: the off goes then.
    link.failSend('OUTPUT_OFF', null);
    link.setConnected(DEV, false);
    link.setConnected(DEV, true);
    await tick(10);
    expect(link.record).toEqual([`${DEV} ble-quick OUTPUT_ON:1`, `${DEV} ble-quick OUTPUT_OFF:1`]);
    expect(offOwed(useChannelStore.getState(), DEV, 'output1')).toBe(false);
  });

  it('an off that goes clears one of the same control still owed', async () => {
    link.add(DEV, 'legacy');
    useRouteStore.getState().setRoute(DEV, 'ble');
    link.failSend('OUTPUT_OFF', 'OUTPUT_OFF:1 was not sent: the secure session with device dev ended before it could be sealed, so the device is not connected securely.');
    await outcome(channelOf(DEV).off('output1', 'OUTPUT_OFF 1', (ctx) => ops.liveOutput(ctx, 'output1', false), { handoff: true }));
    await tick(10);
    expect(offOwed(useChannelStore.getState(), DEV, 'output1')).toBe(true);
    link.failSend('OUTPUT_OFF', null);
    await channelOf(DEV).off('output1', 'OUTPUT_OFF 1', (ctx) => ops.liveOutput(ctx, 'output1', false), { handoff: true });
    expect(offOwed(useChannelStore.getState(), DEV, 'output1')).toBe(false);
    expect(useChannelStore.getState().owedByDevice[DEV]).toEqual({});
  });

  it('a link drop ends every waiting job at once and keeps the waiting offs owed', async () => {
    link.add(DEV, 'legacy');
    useRouteStore.getState().setRoute(DEV, 'ble');
    link.holdEnd('GET_SYSTEM');
    const running = outcome(channelOf(DEV).ask('GET_SYSTEM', READ));
    const waiting = outcome(channelOf(DEV).send('SET_NAME:Porch'));
    const off = outcome(channelOf(DEV).off('motor', 'motor disable', (ctx) => ctx.bleSend('MOTOR_SET_ENABLE:{"enable":false}')));
    await tick(10);
    link.setConnected(DEV, false);
    await tick(10);
    expect(waiting.error).toBeInstanceOf(LinkDownError);
    expect(off.settled).toBe(false);
    expect(useChannelStore.getState().owedByDevice[DEV]).toEqual({ motor: 'motor disable' });
    await tick(6000);
    expect(running.settled).toBe(true);
    link.setConnected(DEV, true);
    await tick(1000);
    expect(sentTo(DEV).at(-1)).toBe(`${DEV} ble MOTOR_SET_ENABLE:{"enable":false}`);
    expect(sentTo(DEV).filter((line) => line.includes('SET_NAME'))).toEqual([]);
  });
});

describe('supersession and binding', () => {
  it('a route switch supersedes a waiting read (nothing sent) while a waiting Send goes on the route it was queued on', async () => {
    link.add(DEV, 'legacy');
    useRouteStore.getState().setRoute(DEV, 'ble');
    const gate = link.holdEnd('GET_SYSTEM');
    const first = outcome(channelOf(DEV).ask('GET_SYSTEM', READ));
    const read = outcome(channelOf(DEV).ask('GET_BUILD_INFO', READ));
    const save = outcome(channelOf(DEV).run({ label: 'save' }, (ctx) => ctx.bleSend('SAVE_FILE:/show.json:{}')));
    await tick(10);
    openOverWifi();
    gate.resolve();
    await tick(1000);
    expect(read.error).toBeInstanceOf(SupersededError);
    expect(first.error).toBeInstanceOf(SupersededError);
    expect(save.error).toBeUndefined();
    expect(sentTo(DEV)).toEqual([`${DEV} ble GET_SYSTEM`, `${DEV} ble SAVE_FILE:/show.json:{}`]);
  });

  it('a device change supersedes the screen\u2019s waiting reads; a job queued for A still goes to A', async () => {
    link.add(DEV, 'legacy').add(B, 'legacy');
    const gate = link.holdEnd('GET_SYSTEM');
    void channelOf(DEV).ask('GET_SYSTEM', READ, { scope: 'manual' }).catch(() => undefined);
    const amperage = outcome(channelOf(DEV).ask('GET_OUTPUT_AMPERAGE', READ, { scope: 'manual' }));
    const rename = outcome(channelOf(DEV).send('SET_NAME:Porch', { scope: 'manual' }));
    await tick(10);
    channelOf(DEV).supersede('manual');
    gate.resolve();
    await tick(1000);
    expect(amperage.error).toBeInstanceOf(SupersededError);
    expect(rename.error).toBeUndefined();
    expect(link.record).toEqual([`${DEV} ble GET_SYSTEM`, `${DEV} ble SET_NAME:Porch`]);
  });

  it('latest wins within one control only: a newer value replaces the waiting one of the same control, never another control or an on', async () => {
    link.add(DEV, 'secure').answer('GET_SYSTEM', { payload: '{}' });
    const gate = link.holdEnd('GET_SYSTEM');
    void channelOf(DEV).ask('GET_SYSTEM', READ);
    const value = (control: string, text: string) =>
      outcome(channelOf(DEV).run({ label: text, control, replaceable: true, kind: 'read' }, (ctx) => ctx.bleSend(text)));
    const dim1 = value('dmx1', 'DMX_SET:1:10');
    const strobe = outcome(channelOf(DEV).run({ label: 'strobe', control: 'dmx1' }, (ctx) => ctx.bleSend('DMX_STROBE:1:on')));
    const dim1b = value('dmx1', 'DMX_SET:1:20');
    const dim2 = value('dmx2', 'DMX_SET:2:30');
    const dim1c = value('dmx1', 'DMX_SET:1:40');
    await tick(10);
    gate.resolve();
    await tick(1000);
    expect(dim1.error).toBeInstanceOf(SupersededError);
    expect(dim1b.error).toBeInstanceOf(SupersededError);
    expect([strobe.error, dim2.error, dim1c.error]).toEqual([undefined, undefined, undefined]);
    expect(sentTo(DEV).slice(1)).toEqual([`${DEV} ble DMX_STROBE:1:on`, `${DEV} ble DMX_SET:2:30`, `${DEV} ble DMX_SET:1:40`]);
  });

  it('writes nothing answers keep their order per control and end when handed over', async () => {
    link.add(DEV, 'legacy');
    link.holdEnd('GET_SYSTEM');
    void channelOf(DEV).ask('GET_SYSTEM', READ);
    const quick = ['OUTPUT_ON:1', 'OUTPUT_OFF:1', 'OUTPUT_ON:1'].map((text) => outcome(channelOf(DEV).quick('output1', text)));
    await tick(10);
    expect(quick.every((q) => q.settled && q.error === undefined)).toBe(true);
    expect(sentTo(DEV).slice(1)).toEqual([`${DEV} ble-quick OUTPUT_ON:1`, `${DEV} ble-quick OUTPUT_OFF:1`, `${DEV} ble-quick OUTPUT_ON:1`]);
  });
});

describe('finding a job\u2019s endpoint', () => {
  it('what it asks over Bluetooth goes ahead of the job waiting for it, and the job then goes to the endpoint found', async () => {
    // A controller linked over Bluetooth whose system.json names no serial, on WiFi for the first time: no key held, no account.
    link.add(DEV, 'secure', '10.0.0.5').answer('GET_SYSTEM', { payload: '{}' }).answer('read_file', { payload: '{}' });
    useRouteStore.getState().setRoute(DEV, 'wifi', { pinned: true });
    kit.bridge.answer('lan_discover', [lanDevice(null, '10.0.0.5')]);
    kit.bridge.on('ble_provision_lan_key', (args) => {
      link.record.push(`${String(args.deviceId)} ble provision`);
      return 'K'.repeat(43) + '=';
    });
    const job = outcome(
      channelOf(DEV).run({ label: 'telemetry' }, (ctx) => lanSendCommand(ctx.lan!.ip, ctx.lan!.tcpPort, ctx.lan!.keyB64, 'request_telemetry', {})),
    );
    await tick(1000);
    expect(job.error).toBeUndefined();
    expect(job.settled).toBe(true);
    const sent = sentTo(DEV);
    expect(sent.indexOf(`${DEV} ble provision`)).toBeGreaterThan(-1);
    expect(sent.slice(sent.indexOf(`${DEV} ble provision`))).toEqual([
      `${DEV} ble provision`,
      `${DEV} wifi read_file {"file":"system.json"}`,
      `${DEV} wifi request_telemetry {}`,
    ]);
  });

  it('a job that goes ahead still waits for the one talking to the device', async () => {
    link.add(DEV, 'legacy').answer('GET_SYSTEM', { payload: '{"serial":"1"}' });
    const gate = link.holdEnd('SAVE_FILE');
    const save = outcome(channelOf(DEV).send('SAVE_FILE:/a.json:{}'));
    await tick(10);
    const ahead = outcome(channelOf(DEV).ask('GET_SYSTEM', READ, { ahead: true }));
    await tick(1000);
    expect(sentTo(DEV)).toEqual([`${DEV} ble SAVE_FILE:/a.json:{}`]);
    gate.resolve();
    await tick(1000);
    expect([save.error, ahead.error]).toEqual([undefined, undefined]);
    expect(sentTo(DEV)).toEqual([`${DEV} ble SAVE_FILE:/a.json:{}`, `${DEV} ble GET_SYSTEM`]);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useRouteStore } from '../stores/routeStore';
import { FakeLink } from '../testing/channelKit';
import { lanSendCommand } from '../bridge/commands';
import { DEV, openOverWifi } from '../testing/deviceKit';
import { lanDevice, setUpRouteKit, type RouteKit } from '../testing/routeKit';
import { channelOf, CommandRefusedError, LinkDownError, setChannelLimits } from './channel';
import { entryOf, readsOn, useOffLedger } from './offLedger';
import { OffOwedError } from './offs';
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
      // A secure refusal is the send's rejection, in the native side's own sentence.
      const detail = protocol === 'secure' ? 'v1 SAVE_FILE failed with result code ERROR' : 'ERROR';
      expect(String((write.error as Error).message)).toBe(`SAVE_FILE failed: ${detail}`);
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
  const shownOn = (control: string) => readsOn(useOffLedger.getState(), DEV, control);
  const liveOn = (n: number) => channelOf(DEV).quick(`output:${n}`, `OUTPUT_ON:${n}`, { on: true });

  it('an off asked for behind a slow on over WiFi reaches the device after it; the control reads on until the off went', async () => {
    link.add(DEV, 'legacy', '10.0.0.5');
    openOverWifi();
    const on = link.holdSend('set_output');
    const first = outcome(channelOf(DEV).run({ label: 'on', control: 'output:1', on: true }, (ctx) => ops.setOutput(ctx, { output: 'output1', on: true })));
    await tick(10);
    const off = outcome(channelOf(DEV).off('output:1'));
    await tick(100);
    expect(shownOn('output:1')).toBe(true);
    expect(link.record).toEqual([]);
    on.resolve();
    await tick(100);
    expect(link.record).toEqual([
      `${DEV} wifi set_output {"output":"output1","state":"on"}`,
      `${DEV} wifi set_output {"output":"output1","state":"off"} urgent`,
    ]);
    expect([first.error, off.error, off.settled]).toEqual([undefined, undefined, true]);
    expect(shownOn('output:1')).toBe(false);
  });

  it('an off goes on the route its on used while that route is up, even after a route switch', async () => {
    link.add(DEV, 'legacy', '10.0.0.5');
    useRouteStore.getState().setRoute(DEV, 'ble');
    await liveOn(3);
    openOverWifi();
    await channelOf(DEV).off('output:3');
    expect(link.record).toEqual([`${DEV} ble-quick OUTPUT_ON:3`, `${DEV} ble-quick OUTPUT_OFF:3`]);
  });

  it("the WiFi motor panel's stop goes over WiFi after a switch to Bluetooth", async () => {
    link.add(DEV, 'legacy', '10.0.0.5');
    openOverWifi();
    await channelOf(DEV).run({ label: 'motor run', control: 'motor', on: true }, (ctx) => ops.motorControl(ctx, { action: 'run', speed: 50 }));
    useRouteStore.getState().setRoute(DEV, 'ble');
    await channelOf(DEV).off('motor');
    expect(link.record).toEqual([
      `${DEV} wifi motor_control {"action":"run","speed":50}`,
      `${DEV} wifi motor_control {"action":"stop"} urgent`,
    ]);
  });

  it('an output on over Bluetooth, the device on WiFi and Bluetooth gone: the off goes over WiFi', async () => {
    link.add(DEV, 'legacy', '10.0.0.5');
    useRouteStore.getState().setRoute(DEV, 'ble');
    await liveOn(1);
    openOverWifi();
    link.setConnected(DEV, false);
    await channelOf(DEV).off('output:1');
    expect(link.record).toEqual([`${DEV} ble-quick OUTPUT_ON:1`, `${DEV} wifi set_output {"output":"output1","state":"off"} urgent`]);
    expect(shownOn('output:1')).toBe(false);
  });

  it('an output on over WiFi, the LAN gone and the route set to Bluetooth: the off goes over Bluetooth', async () => {
    link.add(DEV, 'legacy', '10.0.0.5');
    openOverWifi();
    await channelOf(DEV).run({ label: 'on', control: 'output:2', on: true }, (ctx) => ops.setOutput(ctx, { output: 'output2', on: true }));
    link.failSend('set_output', 'TCP :5886 connect to 10.0.0.5 failed: No route to host');
    useRouteStore.getState().setStatus(DEV, { health: 'error', detail: 'TCP :5886', signal: null });
    useRouteStore.getState().setRoute(DEV, 'ble');
    await channelOf(DEV).off('output:2');
    expect(sentTo(DEV).at(-1)).toBe(`${DEV} ble-quick OUTPUT_OFF:2`);
  });

  it.each([
    ['legacy', `${DEV} ble-quick OUTPUT_OFF:1`],
    ['secure', `${DEV} ble-quick OUTPUT_OFF:1`],
  ] as const)('no off waits behind a long exchange (%s): it goes at once beside a 20 s GET_SHOW', async (protocol, line) => {
    link.add(DEV, protocol).answer('GET_SHOW', { payload: '{"events":[]}' });
    useRouteStore.getState().setRoute(DEV, 'ble');
    await liveOn(1);
    const gate = link.holdEnd('GET_SHOW');
    const read = outcome(channelOf(DEV).ask('GET_SHOW:msgpack:/trigger1.json', { sendMs: 5000, replyMs: 20000, pollMs: 100 }));
    await tick(100);
    const off = outcome(channelOf(DEV).off('output:1'));
    await tick(10);
    expect(off.settled && off.error === undefined).toBe(true);
    expect(sentTo(DEV).slice(1)).toEqual([`${DEV} ble GET_SHOW:msgpack:/trigger1.json`, line]);
    expect(read.settled).toBe(false);
    gate.resolve();
    await tick(1000);
    expect(read.settled).toBe(true);
  });

  it('a secure off with nothing running goes as a full request whose end is read; the DMX strobe-off always does', async () => {
    link.add(DEV, 'secure');
    useRouteStore.getState().setRoute(DEV, 'ble');
    await liveOn(1);
    await channelOf(DEV).off('output:1');
    link.holdEnd('GET_SYSTEM');
    void channelOf(DEV).ask('GET_SYSTEM', READ).catch(() => undefined);
    await tick(10);
    await channelOf(DEV).off('dmx:strobe');
    expect(sentTo(DEV)).toEqual([`${DEV} ble-quick OUTPUT_ON:1`, `${DEV} ble OUTPUT_OFF:1`, `${DEV} ble GET_SYSTEM`, `${DEV} ble DMX_STROBE:OFF`]);
  });

  it("a legacy off whose OK cuts a chunked read gets the read asked again, never taken cut", async () => {
    const show = JSON.stringify({ events: Array.from({ length: 8 }, (_, i) => ({ at: i * 100, output: 1 })) });
    link.add(DEV, 'legacy').answer('GET_SHOW', { payload: show });
    useRouteStore.getState().setRoute(DEV, 'ble');
    await liveOn(1);
    const gate = link.holdEnd('GET_SHOW');
    const read = outcome(channelOf(DEV).ask('GET_SHOW:msgpack:/trigger1.json', READ));
    await tick(100);
    await channelOf(DEV).off('output:1');
    gate.resolve();
    await tick(2000);
    expect(read.error).toBeUndefined();
    expect(read.value?.payload).toBe(show);
    expect(sentTo(DEV).slice(1)).toEqual([
      `${DEV} ble GET_SHOW:msgpack:/trigger1.json`,
      `${DEV} ble-quick OUTPUT_OFF:1`,
      `${DEV} ble GET_SHOW:msgpack:/trigger1.json`,
    ]);
  });

  it.each([
    ['the peripheral gone before the page polled', 'OUTPUT_OFF:1 failed: Quick BLE write failed: peripheral is not connected'],
    ['the link still being set up', 'OUTPUT_OFF:1 was not sent: the device\u2019s link was still being set up.'],
    [
      'the secure session gone with the link',
      'OUTPUT_OFF:1 was not sent: the secure session with device dev ended before it could be sealed, so the device is not connected securely.',
    ],
  ])('an off that fails with %s, the last snapshot still connected, is owed, settles its caller, and goes on the retry', async (_name, failure) => {
    link.add(DEV, 'legacy');
    useRouteStore.getState().setRoute(DEV, 'ble');
    await liveOn(1);
    link.failSend('OUTPUT_OFF', failure);
    const off = outcome(channelOf(DEV).off('output:1'));
    await tick(10);
    expect(off.error).toBeInstanceOf(OffOwedError);
    expect((off.error as Error).message).toContain('owed: it goes as soon as the device can be reached');
    expect(entryOf(DEV, 'output:1')?.state).toBe('owed');
    expect(shownOn('output:1')).toBe(true);
    // The link never showed a drop: the back-off's retry sends it.
    link.failSend('OUTPUT_OFF', null);
    await tick(1000);
    expect(sentTo(DEV).at(-1)).toBe(`${DEV} ble-quick OUTPUT_OFF:1`);
    expect(shownOn('output:1')).toBe(false);
  });

  it('polls that keep showing the link ready do not send a failing off more often than its back-off', async () => {
    link.add(DEV, 'legacy');
    useRouteStore.getState().setRoute(DEV, 'ble');
    await liveOn(1);
    const quicks = () => kit.bridge.callsOf('send_ble_command_quick').filter((a) => a.commandText === 'OUTPUT_OFF:1').length;
    link.failSend('OUTPUT_OFF', 'OUTPUT_OFF:1 was not sent: the device\u2019s link was still being set up.');
    void channelOf(DEV).off('output:1').catch(() => undefined);
    for (let poll = 0; poll < 9; poll += 1) {
      link.setConnected(DEV, true);
      await tick(100);
    }
    expect(quicks()).toBe(1);
    await tick(200);
    expect(quicks()).toBe(2);
  });

  it('an owed off goes as soon as a poll shows the link ready, before its back-off ends', async () => {
    link.add(DEV, 'legacy');
    useRouteStore.getState().setRoute(DEV, 'ble');
    await liveOn(2);
    link.setConnected(DEV, false);
    const off = outcome(channelOf(DEV).off('output:2'));
    await tick(10);
    expect(off.error).toBeInstanceOf(OffOwedError);
    link.setConnected(DEV, true);
    await tick(10);
    expect(link.record).toEqual([`${DEV} ble-quick OUTPUT_ON:2`, `${DEV} ble-quick OUTPUT_OFF:2`]);
    expect(shownOn('output:2')).toBe(false);
  });

  it('a link drop ends every waiting job at once; a disable asked for meanwhile goes beside the running read and is not lost', async () => {
    link.add(DEV, 'legacy');
    useRouteStore.getState().setRoute(DEV, 'ble');
    link.holdEnd('GET_SYSTEM');
    const running = outcome(channelOf(DEV).ask('GET_SYSTEM', READ));
    const waiting = outcome(channelOf(DEV).send('SET_NAME:Porch'));
    await tick(10);
    link.setConnected(DEV, false);
    const off = outcome(channelOf(DEV).off('motor'));
    await tick(10);
    expect(waiting.error).toBeInstanceOf(LinkDownError);
    expect(off.error).toBeInstanceOf(OffOwedError);
    await tick(6000);
    expect(running.settled).toBe(true);
    link.setConnected(DEV, true);
    await tick(1000);
    expect(sentTo(DEV).at(-1)).toBe(`${DEV} ble-quick MOTOR_SET_ENABLE:{"enable":false}`);
    expect(sentTo(DEV).filter((line) => line.includes('SET_NAME'))).toEqual([]);
  });

  it('a refused off is not sent again and the control still reads on', async () => {
    link.add(DEV, 'legacy', '10.0.0.5');
    openOverWifi();
    await channelOf(DEV).run({ label: 'on', control: 'show', on: true }, (ctx) => ops.runShow(ctx));
    link.answer('stop_show', { ok: false, detail: 'busy' });
    const off = outcome(channelOf(DEV).off('show'));
    await tick(5000);
    expect((off.error as Error).message).toBe('stop_show rejected: busy');
    expect(entryOf(DEV, 'show')?.state).toBe('refused');
    expect(sentTo(DEV).filter((line) => line.includes('stop_show'))).toHaveLength(1);
  });

  it('an on asked for again while its off is on its way stands when that off went', async () => {
    link.add(DEV, 'legacy', '10.0.0.5');
    openOverWifi();
    await channelOf(DEV).run({ label: 'on', control: 'output:1', on: true }, (ctx) => ops.setOutput(ctx, { output: 'output1', on: true }));
    const gate = link.holdSend('set_output');
    const off = outcome(channelOf(DEV).off('output:1'));
    await tick(10);
    const again = outcome(channelOf(DEV).run({ label: 'on', control: 'output:1', on: true }, (ctx) => ops.setOutput(ctx, { output: 'output1', on: true })));
    gate.resolve();
    await tick(100);
    expect([off.error, again.error]).toEqual([undefined, undefined]);
    expect(entryOf(DEV, 'output:1')?.state).toBe('on');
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

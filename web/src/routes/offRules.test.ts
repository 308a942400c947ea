// Where two rules of the off ledger meet: a live on and a route status that
// has not seen the drop, an off and an address that moved, an owed off and a
// later on that failed, reports that say nothing about a restart, a timed
// start and the start that replaced it, a motor's stop and its disable.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useFaultStore } from '../faults/faultStore';
import { useLanStore } from '../stores/lanStore';
import { useRouteStore } from '../stores/routeStore';
import { FakeLink } from '../testing/channelKit';
import { DEV, openOverWifi } from '../testing/deviceKit';
import { holdKey, KEY_A, KEY_B, setUpRouteKit, type RouteKit } from '../testing/routeKit';
import { channelOf, setChannelLimits } from './channel';
import { SupersededError } from './replyWait';
import * as ops from './deviceClient';
import { sendOffsBeforeClose } from './letGo';
import { awaitRestart, entryOf, heartbeatsOf, reloadLedger, useOffLedger } from './offLedger';
import { endsByItself, setOffLimits } from './offs';
import { orderedLiveOutput } from './useDeviceClient';

let kit: RouteKit;
let link: FakeLink;

beforeEach(() => {
  vi.useFakeTimers();
  kit = setUpRouteKit();
  setChannelLimits({ sendMs: 5000, endMs: 5000, pollMs: 100 });
  setOffLimits({ retryFirstMs: 1000, retryMaxMs: 4000 });
  link = new FakeLink(kit.bridge);
});
afterEach(() => {
  vi.useRealTimers();
  kit.uninstall();
  vi.restoreAllMocks();
});

const tick = (ms = 0) => vi.advanceTimersByTimeAsync(ms);
/** A legacy controller ends a full send in a later snapshot: the wait's polls need the clock to run. */
async function ended<T>(pending: Promise<T>): Promise<T> {
  await tick(500);
  return pending;
}
const sent = () => link.record.filter((line) => line.startsWith(`${DEV} `));
const live = orderedLiveOutput(DEV);
const quiet = (pending: Promise<unknown>) => void pending.catch(() => undefined);
const report = (fields: Record<string, unknown>, sentAfter?: number) =>
  useFaultStore.getState().ingest(DEV, { fault_seq: 1, faults: [], ...fields }, sentAfter);
const setOutput = (n: number) =>
  channelOf(DEV).run({ label: 'set_output on', control: `output:${n}`, on: true }, (ctx) => ops.setOutput(ctx, { output: `output${n}`, on: true }));

describe('a live on ends with its live off, whatever route carries the off', () => {
  it.each([
    ['a check under way', { health: 'validating', detail: 'Checking…', signal: null }],
    ['one failed check', { health: 'error', detail: 'TCP :5886', signal: null }],
  ] as const)('held over WiFi, released with Bluetooth ready and %s: the heartbeat is stopped and a confirmed off goes', async (_name, status) => {
    link.add(DEV, 'legacy', '10.0.0.5');
    openOverWifi();
    await live('output2', true);
    useRouteStore.getState().setStatus(DEV, status);
    await live('output2', false);
    expect(sent()).toEqual([`${DEV} wifi live output2 on`, `${DEV} wifi live output2 off`, `${DEV} ble-quick OUTPUT_OFF:2`]);
    expect(heartbeatsOf(DEV, 'output:2')).toEqual([]);
    expect(entryOf(DEV, 'output:2')).toBeUndefined();
  });

  it('the controller restarting while the key is held keeps the entry: the heartbeat lights it again, and the release stops it', async () => {
    link.add(DEV, 'legacy', '10.0.0.5');
    openOverWifi();
    report({ boot: 'b1', up: 60000 });
    await live('output1', true);
    report({ boot: 'b2', up: 400 });
    expect(entryOf(DEV, 'output:1')?.state).toBe('on');
    await live('output1', false);
    expect(sent().slice(1)).toEqual([`${DEV} wifi live output1 off`, `${DEV} wifi set_output {"output":"output1","state":"off"} urgent`]);
  });

  it('held over WiFi, then held again over Bluetooth after a route switch: the release still ends the heartbeat', async () => {
    link.add(DEV, 'legacy', '10.0.0.5');
    openOverWifi();
    await live('output3', true);
    useRouteStore.getState().setRoute(DEV, 'ble');
    await live('output3', true);
    await live('output3', false);
    expect(sent()).toEqual([
      `${DEV} wifi live output3 on`,
      `${DEV} ble-quick OUTPUT_ON:3`,
      `${DEV} wifi live output3 off`,
      `${DEV} ble-quick OUTPUT_OFF:3`,
    ]);
    expect(heartbeatsOf(DEV, 'output:3')).toEqual([]);
  });

  it('the controller given a new key while the on is held: the live off goes with the key it holds now, at the same address', async () => {
    link.add(DEV, 'secure', '10.0.0.5').sealWith(DEV, KEY_A);
    openOverWifi();
    await live('output1', true);
    // A check that timed out had a key made here pushed over Bluetooth; the heartbeat still seals with the old one.
    link.sealWith(DEV, KEY_B);
    holdKey(DEV, KEY_B);
    useRouteStore.getState().setStatus(DEV, { health: 'error', detail: 'TCP :5886 timed out', signal: null });
    await live('output1', false);
    expect(sent()).toContain(`${DEV} wifi live output1 off`);
    expect(kit.bridge.callsOf('lan_live_output').map((a) => [a.keyB64, a.state])).toEqual([
      [KEY_A, true],
      [KEY_A, false],
      [KEY_B, false],
    ]);
    expect(heartbeatsOf(DEV, 'output:1')).toEqual([]);
    expect(entryOf(DEV, 'output:1')).toBeUndefined();
  });

  // What the device holds now is what the heartbeat seals with: a new key (a push over Bluetooth, a pending key
  // promoted, a shared key healed, a key of its own after a stale-key failure) or a new address is followed at once,
  // with the next "on" before anything of the old heartbeat is stopped, so the output never goes off meanwhile.
  const liveCalls = () => kit.bridge.callsOf('lan_live_output').map((a) => [a.ip, a.keyB64, a.state]);
  it.each([
    [
      'a new key',
      () => {
        link.sealWith(DEV, KEY_B);
        holdKey(DEV, KEY_B);
      },
      [['10.0.0.5', KEY_B, true]],
      { ip: '10.0.0.5', keyB64: KEY_B },
    ],
    [
      'a new address',
      () => {
        link.moveLan(DEV, '10.0.0.6');
        useLanStore.getState().setEndpoint(DEV, { ip: '10.0.0.6', tcpPort: 5886, udpPort: 5885, serial: 'ZV-1', discoveredAt: 1 });
      },
      [
        ['10.0.0.6', KEY_A, true],
        ['10.0.0.5', KEY_A, false],
      ],
      { ip: '10.0.0.6', keyB64: KEY_A },
    ],
  ] as const)('the controller given %s while the output is held: the heartbeat follows it, and the release ends it there', async (_name, change, followed, now) => {
    link.add(DEV, 'secure', '10.0.0.5').sealWith(DEV, KEY_A);
    openOverWifi();
    await live('output1', true);
    change();
    await tick(0);
    expect(liveCalls()).toEqual([['10.0.0.5', KEY_A, true], ...followed]);
    // The controller opened the followed "on": the output never read off there.
    expect(sent()).toEqual([`${DEV} wifi live output1 on`, `${DEV} wifi live output1 on`]);
    expect(heartbeatsOf(DEV, 'output:1')).toEqual([{ ...now, output: 'output1' }]);
    expect(entryOf(DEV, 'output:1')?.state).toBe('on');
    await live('output1', false);
    expect(liveCalls().slice(1 + followed.length)).toEqual([[now.ip, now.keyB64, false]]);
    expect(sent().slice(2)).toEqual([`${DEV} wifi live output1 off`, `${DEV} wifi set_output {"output":"output1","state":"off"} urgent`]);
    expect(heartbeatsOf(DEV, 'output:1')).toEqual([]);
    expect(entryOf(DEV, 'output:1')).toBeUndefined();
  });

  it('released while the heartbeat is being moved to the new key: the release waits for the move and ends the new heartbeat too', async () => {
    link.add(DEV, 'secure', '10.0.0.5').sealWith(DEV, KEY_A);
    openOverWifi();
    await live('output1', true);
    let letOn: () => void = () => undefined;
    const datagram = kit.bridge.handlerOf('lan_live_output')!;
    kit.bridge.on('lan_live_output', (args) => (args.state ? new Promise((resolve) => (letOn = () => resolve(datagram(args)))) : datagram(args)));
    link.sealWith(DEV, KEY_B);
    holdKey(DEV, KEY_B);
    await tick(0);
    const release = live('output1', false);
    await tick(0);
    expect(liveCalls()).toEqual([
      ['10.0.0.5', KEY_A, true],
      ['10.0.0.5', KEY_B, true],
    ]);
    letOn();
    await release;
    expect(liveCalls().at(-1)).toEqual(['10.0.0.5', KEY_B, false]);
    expect(heartbeatsOf(DEV, 'output:1')).toEqual([]);
    expect(entryOf(DEV, 'output:1')).toBeUndefined();
  });

  it("the controller's WiFi gone before any check saw it: the lost live off confirms nothing, and Bluetooth carries the off", async () => {
    link.add(DEV, 'legacy', '10.0.0.5');
    openOverWifi();
    await live('output1', true);
    link.setWifi(DEV, false);
    await live('output1', false);
    expect(sent()).toEqual([`${DEV} wifi live output1 on`, `${DEV} ble-quick OUTPUT_OFF:1`]);
    expect(heartbeatsOf(DEV, 'output:1')).toEqual([]);
    expect(entryOf(DEV, 'output:1')).toBeUndefined();
  });
});

describe('a WiFi off goes where the device is now', () => {
  it('the controller rejoined at another address and was proven there: the off goes there, not to the on\u2019s', async () => {
    link.add(DEV, 'legacy', '10.0.0.5');
    openOverWifi();
    await setOutput(1);
    link.moveLan(DEV, '10.0.0.6');
    useLanStore.getState().setEndpoint(DEV, { ip: '10.0.0.6', tcpPort: 5886, udpPort: 5885, serial: 'ZV-1', discoveredAt: 1 });
    link.setConnected(DEV, false);
    await channelOf(DEV).off('output:1');
    expect(sent().at(-1)).toBe(`${DEV} wifi set_output {"output":"output1","state":"off"} urgent`);
    expect(entryOf(DEV, 'output:1')).toBeUndefined();
  });

  it('the on\u2019s address serves no off while another managed device is proven there', async () => {
    link.add(DEV, 'legacy', '10.0.0.5');
    openOverWifi();
    await setOutput(1);
    useLanStore.setState((state) => {
      const { [DEV]: _mine, ...rest } = state.endpointByDevice;
      return { endpointByDevice: { ...rest, other: { ip: '10.0.0.5', tcpPort: 5886, udpPort: 5885, serial: 'ZV-9', discoveredAt: 2 } } };
    });
    link.setConnected(DEV, false);
    quiet(channelOf(DEV).off('output:1'));
    await tick(10);
    expect(sent().filter((line) => line.includes('state":"off'))).toEqual([]);
    expect(entryOf(DEV, 'output:1')?.state).toBe('owed');
  });
});

describe('an on that failed puts back what stood', () => {
  it('an owed off, then a Turn ON whose write finds the link down: the off stays owed and goes once the link is back', async () => {
    link.add(DEV, 'legacy');
    useRouteStore.getState().setRoute(DEV, 'ble');
    await channelOf(DEV).quick('output:1', 'OUTPUT_ON:1', { on: true });
    link.setConnected(DEV, false);
    quiet(channelOf(DEV).off('output:1'));
    await tick(10);
    expect(entryOf(DEV, 'output:1')?.state).toBe('owed');
    await expect(channelOf(DEV).quick('output:1', 'OUTPUT_ON:1', { on: true })).rejects.toBeTruthy();
    expect(entryOf(DEV, 'output:1')?.state).toBe('owed');
    link.setConnected(DEV, true);
    await tick(10);
    expect(sent()).toEqual([`${DEV} ble-quick OUTPUT_ON:1`, `${DEV} ble-quick OUTPUT_OFF:1`]);
    expect(entryOf(DEV, 'output:1')).toBeUndefined();
  });

  it('an owed WiFi off, then a Turn ON whose connect fails: still owed', async () => {
    link.add(DEV, 'legacy', '10.0.0.5');
    openOverWifi();
    await setOutput(2);
    link.setWifi(DEV, false);
    link.setConnected(DEV, false);
    quiet(channelOf(DEV).off('output:2'));
    await tick(10);
    await expect(setOutput(2)).rejects.toBeTruthy();
    expect(entryOf(DEV, 'output:2')?.state).toBe('owed');
    link.setWifi(DEV, true);
    // Nothing shows the route answering again: the off's back-off sends it.
    await tick(4000);
    expect(sent().at(-1)).toBe(`${DEV} wifi set_output {"output":"output2","state":"off"} urgent`);
    expect(entryOf(DEV, 'output:2')).toBeUndefined();
  });

  it('an earlier run\u2019s left-on line survives a Turn ON that fails', async () => {
    link.add(DEV, 'legacy');
    useRouteStore.getState().setRoute(DEV, 'ble');
    await channelOf(DEV).quick('output:3', 'OUTPUT_ON:3', { on: true });
    reloadLedger();
    link.setConnected(DEV, false);
    await expect(channelOf(DEV).quick('output:3', 'OUTPUT_ON:3', { on: true })).rejects.toBeTruthy();
    expect(entryOf(DEV, 'output:3')?.state).toBe('left-on');
  });

  it('an on still waiting in the queue at a link drop never read ON, and a close sends no off for it', async () => {
    link.add(DEV, 'legacy');
    useRouteStore.getState().setRoute(DEV, 'ble');
    link.holdEnd('GET_SYSTEM');
    quiet(channelOf(DEV).ask('GET_SYSTEM', { sendMs: 5000, replyMs: 5000 }));
    const enable = channelOf(DEV).send('MOTOR_SET_ENABLE:{"enable":true}', { control: 'motor', on: true });
    quiet(enable);
    await tick(10);
    expect(entryOf(DEV, 'motor')).toBeUndefined();
    link.setConnected(DEV, false);
    await tick(10);
    await expect(enable).rejects.toBeTruthy();
    expect(entryOf(DEV, 'motor')).toBeUndefined();
    expect(await sendOffsBeforeClose()).toEqual([]);
    expect(sent().filter((line) => line.includes('MOTOR'))).toEqual([]);
  });
});

describe('reports that say nothing about a restart', () => {
  it.each([
    ['a report without an uptime', [{ up: 60000 }, {}], false],
    ['a report with uptime 0', [{ up: 60000 }, { up: 0 }], false],
    ['a controller with no boot id, its uptime fallen in order', [{ up: 60000 }, { up: 500 }], true],
    ['a new boot id', [{ boot: 'b1', up: 60000 }, { boot: 'b2', up: 500 }], true],
    ['a boot id seen before, arriving late', [{ boot: 'b1', up: 60000 }, { boot: 'b2', up: 500 }, { boot: 'b1', up: 61000 }], true],
  ] as const)('%s', async (_name, reports, restarted) => {
    link.add(DEV, 'legacy');
    useRouteStore.getState().setRoute(DEV, 'ble');
    report(reports[0]);
    if (reports.length === 3) {
      report(reports[1]);
      await channelOf(DEV).quick('output:1', 'OUTPUT_ON:1', { on: true });
      report(reports[2]);
      expect(entryOf(DEV, 'output:1')?.state).toBe('on');
      return;
    }
    await channelOf(DEV).quick('output:1', 'OUTPUT_ON:1', { on: true });
    report(reports[1]);
    expect(entryOf(DEV, 'output:1')?.state).toBe(restarted ? undefined : 'on');
  });

  it('a read\u2019s reply older than a report that arrived after the read was sent says nothing', async () => {
    link.add(DEV, 'legacy');
    useRouteStore.getState().setRoute(DEV, 'ble');
    report({ up: 60000 });
    await channelOf(DEV).quick('output:1', 'OUTPUT_ON:1', { on: true });
    const mark = 1;
    report({ up: 90000 });
    report({ up: 61000 }, mark);
    expect(entryOf(DEV, 'output:1')?.state).toBe('on');
    expect(useFaultStore.getState().reportByDevice[DEV]?.up).toBe(90000);
  });
});

describe('a timed start ends only its own entry', () => {
  it('a timed strobe replaced by a continuous one: the first start\u2019s time leaves the continuous one\u2019s entry', async () => {
    link.add(DEV, 'secure');
    useRouteStore.getState().setRoute(DEV, 'ble');
    const start = (text: string) =>
      channelOf(DEV).run({ label: text, control: 'dmx:strobe', route: 'ble', on: true }, (ctx) => ctx.bleSend(text).then(() => entryOf(DEV, 'dmx:strobe')!));
    const timed = await start('DMX_STROBE:1:33:5');
    endsByItself(DEV, 'dmx:strobe', timed, 5000);
    await tick(1000);
    await start('DMX_STROBE:1:33:0');
    await tick(5000);
    expect(entryOf(DEV, 'dmx:strobe')?.state).toBe('on');
  });
});

describe('the motor', () => {
  it('enabled over Bluetooth, stopped over WiFi while Bluetooth is gone: its disable stays owed and goes once Bluetooth is back', async () => {
    link.add(DEV, 'legacy', '10.0.0.5');
    useRouteStore.getState().setRoute(DEV, 'ble');
    await ended(channelOf(DEV).send('MOTOR_SET_ENABLE:{"enable":true}', { control: 'motor', on: true }));
    openOverWifi();
    link.setConnected(DEV, false);
    quiet(channelOf(DEV).off('motor'));
    await tick(10);
    await tick(5000);
    expect(sent().filter((line) => line.includes('motor_control')).length).toBeGreaterThan(0);
    expect(entryOf(DEV, 'motor')).toBeDefined();
    link.setConnected(DEV, true);
    await tick(10);
    expect(sent().at(-1)).toBe(`${DEV} ble-quick MOTOR_SET_ENABLE:{"enable":false}`);
    expect(entryOf(DEV, 'motor')).toBeUndefined();
  });
});

describe('the next start', () => {
  const leftOn = async (setUp: () => Promise<void>) => {
    report({ boot: 'b1', up: 60000 });
    await setUp();
    reloadLedger();
    useFaultStore.setState({ reportByDevice: {}, ackByDevice: {} });
    useOffLedger.setState({ bootByDevice: {} });
  };

  it('leaves a motor on its dial alone', async () => {
    link.add(DEV, 'legacy');
    useRouteStore.getState().setRoute(DEV, 'ble');
    await leftOn(async () => {
      await ended(channelOf(DEV).send('MOTOR_SET_ENABLE:{"enable":true}', { control: 'motor', on: true }));
      useOffLedger.setState((state) => ({ byDevice: { [DEV]: { motor: { ...state.byDevice[DEV]!.motor!, dial: true } } } }));
    });
    const before = sent().length;
    report({ boot: 'b1', up: 90000, show: { running: false, trigger: null, ambient: false, trigger_audio: false } });
    await tick(10);
    expect(sent().slice(before)).toEqual([]);
    expect(entryOf(DEV, 'motor')?.state).toBe('left-on');
  });

  it('a show started with Play that ended by itself leaves the ledger, so nothing stops the controller\u2019s own sound', async () => {
    link.add(DEV, 'legacy');
    useRouteStore.getState().setRoute(DEV, 'ble');
    await leftOn(async () => channelOf(DEV).markOn('show', 'ble'));
    report({ boot: 'b1', up: 90000, show: { running: false, trigger: null, ambient: true, trigger_audio: false } });
    await tick(10);
    expect(sent().filter((line) => line.includes('STOP'))).toEqual([]);
    expect(entryOf(DEV, 'show')).toBeUndefined();
  });

  it('a preview replaced by Play gets no STOP_AUDIO at close', async () => {
    link.add(DEV, 'legacy');
    useRouteStore.getState().setRoute(DEV, 'ble');
    await channelOf(DEV).run({ label: 'preview', control: 'audio', on: true }, async () => undefined);
    channelOf(DEV).markOn('show', 'ble');
    expect(await sendOffsBeforeClose()).toEqual([]);
    expect(sent().filter((line) => line.includes('STOP'))).toEqual([]);
  });
});

describe('a sound preview', () => {
  // The preview's job as the Show Editor and Manual Testing queue it: the stop before play, then the play.
  const preview = () =>
    channelOf(DEV).run({ label: 'preview', kind: 'read', control: 'audio', replaceable: true, on: true }, async (job) => {
      await ops.audioControl(job, 'stop').catch(() => undefined);
      if (!job.isCurrent()) throw new SupersededError();
      return ops.playAudio(job, { path: '/a.mp3', storage: 'SD' });
    });

  it.each([
    ['its stop before play', 'STOP_AUDIO', undefined, ['STOP_AUDIO']],
    ['its play', 'PLAY_AUDIO', 'on', ['STOP_AUDIO', 'PLAY_AUDIO:{"path":"/a.mp3","storage":"SD"}']],
  ] as const)('superseded by a refresh while %s waits for its end reads as the controller has it', async (_name, held, reads, texts) => {
    link.add(DEV, 'legacy');
    useRouteStore.getState().setRoute(DEV, 'ble');
    const gate = link.holdEnd(held);
    const pending = preview();
    quiet(pending);
    await tick(300);
    channelOf(DEV).supersede();
    await tick(300);
    await expect(pending).rejects.toThrow(SupersededError);
    expect(sent().map((line) => line.replace(`${DEV} `, '').replace(/^ble /, ''))).toEqual(texts);
    expect(entryOf(DEV, 'audio')?.state).toBe(reads);
    gate.resolve();
    await tick(300);
    expect(entryOf(DEV, 'audio')?.state).toBe(reads);
  });
});

describe('a restart the page asked for', () => {
  it.each([
    ['its link dropped', () => link.setConnected(DEV, false)],
    ['a new boot reported', () => report({ boot: 'b2', up: 500 })],
  ] as const)('an accepted Reboot or update counts once %s, not when it is accepted', async (_name, restart) => {
    link.add(DEV, 'legacy');
    useRouteStore.getState().setRoute(DEV, 'ble');
    report({ boot: 'b1', up: 60000 });
    await channelOf(DEV).quick('output:1', 'OUTPUT_ON:1', { on: true });
    awaitRestart(DEV);
    report({ boot: 'b1', up: 65000 });
    expect(entryOf(DEV, 'output:1')?.state).toBe('on');
    restart();
    await tick(10);
    expect(entryOf(DEV, 'output:1')).toBeUndefined();
  });

  // One Reboot is one restart: its link drop counted it, so the new boot the controller then reports is the same
  // restart, not another that would clear what the page switched on since.
  it.each([
    ['an output turned on since', async (): Promise<void> => channelOf(DEV).quick('output:1', 'OUTPUT_ON:1', { on: true }), 'on'],
    [
      'an off owed since',
      async (): Promise<void> => {
        await channelOf(DEV).quick('output:1', 'OUTPUT_ON:1', { on: true });
        link.failSend('OUTPUT_OFF', 'the link is down: write failed');
        await channelOf(DEV).off('output:1').catch(() => undefined);
        link.failSend('OUTPUT_OFF', null);
      },
      'owed',
    ],
  ] as const)('a Reboot counted by its link drop: %s stands when the new boot is reported', async (_name, since, state) => {
    link.add(DEV, 'legacy');
    useRouteStore.getState().setRoute(DEV, 'ble');
    report({ boot: 'b1', up: 60000 });
    await channelOf(DEV).quick('output:2', 'OUTPUT_ON:2', { on: true });
    awaitRestart(DEV);
    link.setConnected(DEV, false);
    await tick(10);
    expect(entryOf(DEV, 'output:2')).toBeUndefined();
    await tick(10);
    link.setConnected(DEV, true);
    await tick(10);
    await since();
    expect(entryOf(DEV, 'output:1')?.state).toBe(state);
    report({ boot: 'b2', up: 4000 });
    await tick(10);
    expect(entryOf(DEV, 'output:1')?.state).toBe(state);
    // A restart after that is one of its own.
    report({ boot: 'b3', up: 500 });
    expect(entryOf(DEV, 'output:1')).toBeUndefined();
  });
});

describe('the recording\u2019s sound', () => {
  it('its PLAY_AUDIO is an entry, stopped at close, and not kept across starts', async () => {
    link.add(DEV, 'legacy');
    useRouteStore.getState().setRoute(DEV, 'ble');
    await ended(channelOf(DEV).send('PLAY_AUDIO:{"path":"/a.mp3"}', { control: 'audio', on: true }));
    expect(entryOf(DEV, 'audio')?.state).toBe('on');
    reloadLedger();
    expect(entryOf(DEV, 'audio')).toBeUndefined();
  });
});


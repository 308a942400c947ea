import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useRouteStore } from '../stores/routeStore';
import { FakeLink } from '../testing/channelKit';
import { DEV } from '../testing/deviceKit';
import { setUpRouteKit, type RouteKit } from '../testing/routeKit';
import { channelOf, setChannelLimits } from './channel';
import { removalFinished, sendOffsBeforeClose, sendOffsBeforeRemoval } from './letGo';
import { entryOf, reloadLedger } from './offLedger';
import { setOffLimits } from './offs';
import { motorSetPotMode } from './bleCommands';
import { removeManagedDevice } from '../app/deviceActions';

let kit: RouteKit;
let link: FakeLink;
const B = 'dev-b';

beforeEach(() => {
  vi.useFakeTimers();
  kit = setUpRouteKit();
  setChannelLimits({ sendMs: 5000, endMs: 5000, pollMs: 100 });
  setOffLimits({ closeMs: 2000 });
  link = new FakeLink(kit.bridge);
  link.add(DEV, 'legacy').add(B, 'secure');
  useRouteStore.getState().setRoute(DEV, 'ble');
  useRouteStore.getState().setRoute(B, 'ble');
});
afterEach(() => {
  vi.useRealTimers();
  kit.uninstall();
  vi.restoreAllMocks();
});

function settled<T>(pending: Promise<T>): { value?: T; done: boolean } {
  const box: { value?: T; done: boolean } = { done: false };
  void pending.then((value) => Object.assign(box, { value, done: true }));
  return box;
}

describe('the page letting go', () => {
  it('window close switches off every device in parallel, and leaves a playing show and a motor on its dial', async () => {
    await channelOf(DEV).quick('output:1', 'OUTPUT_ON:1', { on: true });
    await channelOf(B).quick('output:4', 'OUTPUT_ON:4', { on: true });
    channelOf(DEV).markOn('show', 'ble');
    await channelOf(B).send('MOTOR_SET_ENABLE:{"enable":true}', { control: 'motor', on: true });
    await motorSetPotMode(B, true);
    // B's off waits for nothing: a secure controller's full request, beside DEV's.
    const left = await sendOffsBeforeClose();
    expect(left).toEqual([]);
    expect(link.record.filter((line) => line.includes('OFF'))).toEqual([`${DEV} ble-quick OUTPUT_OFF:1`, `${B} ble OUTPUT_OFF:4`]);
    expect(entryOf(DEV, 'show')?.state).toBe('on');
    expect(entryOf(B, 'motor')?.state).toBe('on');
  });

  it('an off that cannot go within the limit does not hold the close, and stays kept for the next start', async () => {
    await channelOf(DEV).quick('output:2', 'OUTPUT_ON:2', { on: true });
    kit.bridge.on('send_ble_command_quick', () => new Promise(() => undefined));
    const close = settled(sendOffsBeforeClose());
    await vi.advanceTimersByTimeAsync(1999);
    expect(close.done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(close.value).toEqual(['output 2']);
    reloadLedger();
    expect(entryOf(DEV, 'output:2')?.state).toBe('left-on');
  });

  it('a removal switches everything off first, says what could not go, and forgets the device', async () => {
    await channelOf(DEV).quick('output:1', 'OUTPUT_ON:1', { on: true });
    channelOf(DEV).markOn('dmx:strobe', 'ble');
    link.failSend('DMX_STROBE', 'DMX_STROBE:OFF failed: Quick BLE write failed: peripheral is not connected');
    const left = await sendOffsBeforeRemoval(DEV);
    expect(left).toEqual(['the DMX strobe']);
    expect(link.record.at(-1)).toBe(`${DEV} ble-quick OUTPUT_OFF:1`);
    // Until the removal has finished the device is still the page's: what could not go still reads ON.
    expect(entryOf(DEV, 'dmx:strobe')?.state).toBe('owed');
    removalFinished(DEV);
    expect([entryOf(DEV, 'output:1'), entryOf(DEV, 'dmx:strobe')]).toEqual([undefined, undefined]);
  });

  it('a removal whose unmanage fails leaves the device\u2019s entries: what could not go still reads ON', async () => {
    await channelOf(DEV).quick('output:1', 'OUTPUT_ON:1', { on: true });
    link.failSend('OUTPUT_OFF', 'OUTPUT_OFF:1 failed: Quick BLE write failed: peripheral is not connected');
    kit.bridge.fail('unmanage_ble_device', 'the device service is busy');
    await removeManagedDevice(DEV);
    expect(entryOf(DEV, 'output:1')?.state).toBe('owed');
  });
});

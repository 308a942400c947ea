// Each screen of a control the ledger holds reads it on, saying "switching
// off…", for as long as its off has not gone; once the owed off went on its
// own (the device reached again), it reads off.

import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { channelOf } from '../../routes/channel';
import { setOffLimits } from '../../routes/offs';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { DEV, openOverBluetooth, openOverWifi, readySession, reply } from '../../testing/deviceKit';
import { snapshot } from '../../testing/fixtures';
import { flush, renderTab, setUpPanelKit, tearDown, type PanelKit } from './testKit';

let kit: PanelKit;
const button = (name: string | RegExp) => screen.getByRole('button', { name });
const switchingOff = () => screen.queryByText('switching off…') !== null;
const DROPPED = 'Quick BLE write failed: peripheral is not connected';

beforeEach(() => {
  kit = setUpPanelKit();
  // Retries wait for the device to be seen again, not for a timer.
  setOffLimits({ retryFirstMs: 600_000, retryMaxMs: 600_000 });
});
afterEach(async () => {
  cleanup();
  for (let turn = 0; turn < 5; turn += 1) await flush();
  tearDown(kit);
});

/** A device answering each Bluetooth command with a reply of its own word, carrying `status` as changed by the motor's sets. */
function answering(status: Record<string, unknown>) {
  let current = status;
  kit.bridge.on('send_ble_command', ({ commandText }) => {
    const text = String(commandText);
    if (text.startsWith('MOTOR_SET_ENABLE')) current = { ...current, enabled: JSON.parse(text.slice(text.indexOf(':') + 1)).enable };
    return snapshot([readySession(reply(text.split(':')[0]!, current))]);
  });
}

interface Screen {
  name: string;
  /** Opens the screen with the control on. */
  open(): Promise<void>;
  /** Asks for the off and makes it fail the way a dropped link does. */
  off(): void;
  fail(): void;
  heal(): void;
  readsOn(): boolean;
}

const bleFails = () => kit.bridge.fail('send_ble_command_quick', DROPPED);
const bleHeals = () => kit.bridge.answer('send_ble_command_quick', null);

const screens: Screen[] = [
  {
    name: 'the LED strip',
    async open() {
      openOverBluetooth();
      answering({ state: 1, pattern: 4 });
      renderTab({ outputs: [], led: true }, 'led');
      await flush();
    },
    off: () => fireEvent.click(button('Off')),
    fail: bleFails,
    heal: bleHeals,
    readsOn: () => document.querySelector('.mt-led-state')!.textContent === 'On',
  },
  {
    name: 'the motor over Bluetooth',
    async open() {
      openOverBluetooth();
      answering({ enabled: false, speed: 0 });
      useDeviceDataStore.getState().setBuildInfoByDevice({ [DEV]: { caps: { motor: true } } });
      renderTab({ outputs: [] }, 'motor');
      await flush();
      await flush();
      fireEvent.click(button('Enable'));
      await flush();
      await flush();
    },
    off: () => fireEvent.click(button('Disable')),
    fail: bleFails,
    heal: bleHeals,
    readsOn: () => screen.queryByText(/^Running · /) !== null,
  },
  {
    name: 'the motor over WiFi',
    async open() {
      openOverWifi();
      kit.bridge.on('lan_send_command', () => ({ id: 'r', status: 'ok', detail: null }));
      useDeviceDataStore.getState().setBuildInfoByDevice({ [DEV]: { caps: { motor: true } } });
      renderTab({ outputs: [] }, 'motor');
      await flush();
      fireEvent.click(button('Run'));
      await flush();
    },
    off: () => fireEvent.click(button('Stop')),
    fail: () => kit.bridge.fail('lan_send_command', 'TCP :5886 connect failed: timed out'),
    heal: () => kit.bridge.on('lan_send_command', () => ({ id: 'r', status: 'ok', detail: null })),
    readsOn: () => screen.queryByText(/^Running · /) !== null,
  },
  {
    name: "Manual Testing's sound Stop",
    async open() {
      openOverBluetooth();
      renderTab({ outputs: [], audio: [{ id: 'audio-1' }] });
      fireEvent.click(screen.getByRole('tab', { name: 'Audio Controls' }));
      await flush();
    },
    off: () => fireEvent.click(button(/Stop$/)),
    fail: bleFails,
    heal: bleHeals,
    readsOn: switchingOff,
  },
];

describe('a control whose off is owed', () => {
  it.each(screens.map((s) => [s.name, s] as const))('%s reads on, switching off, until the owed off has gone', async (_, s) => {
    await s.open();
    expect(switchingOff()).toBe(false);
    s.fail();
    s.off();
    await flush();
    await flush();
    expect(s.readsOn()).toBe(true);
    expect(switchingOff()).toBe(true);

    s.heal();
    await act(async () => channelOf(DEV).reachable());
    await flush();
    await flush();
    expect(switchingOff()).toBe(false);
    expect(s.readsOn()).toBe(false);
  });
});

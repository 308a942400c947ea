// Manual Testing says what stands at the controller as it is: while the
// device cannot be controlled from the screen it still lists what reads ON,
// each with its off, sent by whatever route still reaches the device; a
// refused off says it was refused; a row an earlier run left on offers its
// off; and once an owed off went, the status says so.

import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { channelOf } from '../../routes/channel';
import { putEntry, type LedgerEntry } from '../../routes/offLedger';
import { setOffLimits } from '../../routes/offs';
import { useAppStore } from '../../stores/appStore';
import { useRouteStore } from '../../stores/routeStore';
import { DEV, openOverBluetooth, openOverWifi, readySession } from '../../testing/deviceKit';
import { snapshot } from '../../testing/fixtures';
import { flush, renderTab, setUpPanelKit, tearDown, type PanelKit } from './testKit';

let kit: PanelKit;
const DROPPED = 'Quick BLE write failed: peripheral is not connected';
const OUTPUTS = { outputs: [{ id: '1', type: 'switching' }] };

function entry(state: LedgerEntry['state'], overrides: Partial<LedgerEntry> = {}): LedgerEntry {
  return { control: 'output:1', name: 'output 1', onRoute: 'ble', state, since: Date.now(), ...overrides };
}

const sentOffs = () => [...kit.quick(), ...kit.texts()].filter((text) => text.startsWith('OUTPUT_OFF'));
const turnOffOfRow = () => document.querySelector('[data-output-id="1"] .mt-actions button')!.textContent;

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

describe('while the device cannot be controlled', () => {
  const cases: Array<{ name: string; open(): void; onRoute: 'ble' | 'wifi'; reaches: boolean }> = [
    {
      name: 'its Bluetooth link down',
      onRoute: 'ble',
      reaches: false,
      open: () => {
        openOverBluetooth({ connectionState: 'disconnected', commandCharacteristicReady: false });
        kit.bridge.answer('get_ble_scan_snapshot', snapshot([readySession({ connectionState: 'disconnected', commandCharacteristicReady: false })]));
        kit.bridge.fail('send_ble_command_quick', DROPPED);
      },
    },
    {
      name: 'a WiFi route that does not answer while Bluetooth still reaches it',
      onRoute: 'wifi',
      reaches: true,
      open: () => {
        openOverWifi();
        useRouteStore.getState().setStatus(DEV, { health: 'error', detail: 'TCP 10.0.0.5:5886 connect timed out', signal: null, unreachable: true });
        kit.bridge.fail('lan_send_command', 'TCP 10.0.0.5:5886 connect timed out after 3000 ms');
        useAppStore.getState().setScanSnapshot(snapshot([readySession()]));
      },
    },
  ];

  it.each(cases.map((c) => [c.name, c] as const))('%s: what reads ON is listed with its Turn OFF, which goes by the route that reaches it', async (_, c) => {
    c.open();
    putEntry(DEV, 'output:1', entry('on', { onRoute: c.onRoute }));
    renderTab(OUTPUTS);
    await flush();
    expect(screen.getByText('Connect to a device to enable manual testing.')).toBeTruthy();
    const row = document.querySelector('[data-still-on="output:1"]')!;
    expect(row.textContent).toContain('Output 1 is ON.');

    fireEvent.click(screen.getByRole('button', { name: 'Turn OFF' }));
    for (let turn = 0; turn < 4; turn += 1) await flush();
    if (c.reaches) {
      expect(sentOffs()).toContain('OUTPUT_OFF:1');
      expect(kit.status()).toBe('Switched off output 1.');
      expect(document.querySelector('.mt-left-on')).toBeNull();
    } else {
      expect(kit.status()).toBe('Output 1 is still on: its off goes as soon as the device can be reached.');
      expect(screen.getByText(/Still on: output 1/)).toBeTruthy();
    }
  });
});

describe('what the ledger holds, said as it is', () => {
  it('a refused off says it was refused and offers Switch off, which asks again', async () => {
    openOverBluetooth();
    putEntry(DEV, 'output:1', entry('refused', { detail: 'ERROR: output locked' }));
    renderTab(OUTPUTS);
    await flush();
    const row = document.querySelector('[data-refused="output:1"]')!;
    expect(row.textContent).toContain('Output 1 is still on: the device refused its off (ERROR: output locked).');
    expect(screen.queryByText(/switching off as soon as the device can be reached/)).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Switch off' }));
    for (let turn = 0; turn < 4; turn += 1) await flush();
    expect(sentOffs()).toContain('OUTPUT_OFF:1');
  });

  it('the row of an output an earlier run left on reads ON and offers Turn OFF, not Turn ON', async () => {
    openOverBluetooth();
    putEntry(DEV, 'output:1', entry('left-on'));
    renderTab(OUTPUTS);
    await flush();
    expect(document.querySelector('[data-output-id="1"] .mt-state')!.textContent).toContain('ON');
    expect(turnOffOfRow()).toBe('Turn OFF');
    fireEvent.click(screen.getAllByRole('button', { name: 'Turn OFF' })[0]!);
    for (let turn = 0; turn < 4; turn += 1) await flush();
    expect(sentOffs()).toContain('OUTPUT_OFF:1');
  });

  it('once an owed Turn OFF went, the status says the output is off', async () => {
    openOverBluetooth();
    renderTab(OUTPUTS);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Turn ON' }));
    for (let turn = 0; turn < 3; turn += 1) await flush();
    kit.bridge.fail('send_ble_command_quick', DROPPED);
    kit.bridge.on('send_ble_command', () => {
      throw new Error(DROPPED);
    });
    fireEvent.click(screen.getByRole('button', { name: 'Turn OFF' }));
    for (let turn = 0; turn < 4; turn += 1) await flush();
    expect(kit.status()).toBe('Output 1 is still ON: its off goes as soon as the device can be reached.');

    kit.bridge.answer('send_ble_command_quick', null);
    kit.bridge.on('send_ble_command', () => snapshot([readySession()]));
    await act(async () => channelOf(DEV).reachable());
    for (let turn = 0; turn < 4; turn += 1) await flush();
    expect(document.querySelector('[data-output-id="1"] .mt-state')!.textContent).toContain('OFF');
    expect(kit.status()).toBe('Output 1 OFF.');
  });
});

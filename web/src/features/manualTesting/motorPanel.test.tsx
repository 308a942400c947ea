import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { useRouteStore } from '../../stores/routeStore';
import { DEV, openOverBluetooth, openOverWifi, readySession, reply } from '../../testing/deviceKit';
import { snapshot } from '../../testing/fixtures';
import { flush, renderTab, setUpPanelKit, tearDown, type PanelKit } from './testKit';
import { channelOf } from '../../routes/channel';

let kit: PanelKit;
const motorTexts = () => kit.texts().filter((text) => text.startsWith('MOTOR_'));

/** A motor driver over Bluetooth: its status reply is `status`, changed by the set commands. */
function motorOverBluetooth(status: Record<string, unknown> | string) {
  openOverBluetooth();
  let current = status;
  kit.bridge.on('send_ble_command', (args) => {
    const text = String(args.commandText);
    if (typeof current === 'object') {
      const body = text.includes(':') ? JSON.parse(text.slice(text.indexOf(':') + 1)) : {};
      if (text.startsWith('MOTOR_SET_ENABLE')) current = { ...current, enabled: body.enable };
      if (text.startsWith('MOTOR_SET_SPEED')) current = { ...current, speed: body.speed };
    }
    return snapshot([readySession(reply(text.split(':')[0]!, current))]);
  });
}

function renderMotorTab() {
  useDeviceDataStore.getState().setBuildInfoByDevice({ [DEV]: { caps: { motor: true } } });
  return renderTab({ outputs: [{ id: 'output-1' }] }, 'motor');
}

beforeEach(() => {
  kit = setUpPanelKit();
});
afterEach(async () => {
  cleanup();
  // The closing steps of an unmounted panel end on this test's bridge, not the next one's.
  for (let turn = 0; turn < 5; turn += 1) await flush();
  tearDown(kit);
});

describe('the motor sub-tab over Bluetooth', () => {
  it('probes from standstill, drives the motor, and leaves it stopped, off its dial and disabled on closing', async () => {
    motorOverBluetooth({ enabled: false, speed: 30 });
    const view = renderMotorTab();
    expect(screen.getByRole('heading', { name: 'Motor Controller (DRV8705S-Q1)' })).toBeTruthy();
    await flush();
    await flush();
    expect(motorTexts()).toEqual(['MOTOR_GET_STATUS', 'MOTOR_SET_SPEED:{"speed":0}', 'MOTOR_GET_STATUS']);
    expect(screen.getByText('Stopped · 0% · forward · 0.00 A')).toBeTruthy();
    expect(screen.getByText(/^Active: limit disabled · 200 ms · 6 trips \(window \/ 10000 ms\) · now 0\.00 A$/)).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Enable' }));
    await flush();
    await flush();
    expect(motorTexts().slice(3)).toEqual(['MOTOR_SET_ENABLE:{"enable":true}', 'MOTOR_GET_STATUS']);
    expect(screen.getByRole('button', { name: 'Disable' })).toBeTruthy();

    view.unmount();
    await flush();
    // The disable is the motor's off: on a legacy controller, a write nothing answers.
    expect(kit.quick()).toEqual(['MOTOR_SET_ENABLE:{"enable":false}']);
    expect(motorTexts().slice(5)).toEqual(['MOTOR_SET_SPEED:{"speed":0}', 'MOTOR_SET_POT_MODE:{"enable":false}']);
  });

  it('closing while a motor change is unanswered: the off follows that change, never a change still waiting, and the dial goes in order', async () => {
    motorOverBluetooth({ enabled: true, speed: 0 });
    const view = renderMotorTab();
    await flush();
    await flush();
    // From here every change is held until the test answers it, the latest first, as a
    // device service that runs sends in flight together may finish them.
    const held: Array<{ text: string; answer: () => void }> = [];
    const plain = snapshot([readySession()]);
    kit.bridge.on('send_ble_command', (args) => {
      const text = String(args.commandText);
      if (!text.startsWith('MOTOR_SET_')) return plain;
      return new Promise((resolve) => held.push({ text, answer: () => resolve(plain) }));
    });
    const slider = screen.getByRole('slider') as HTMLInputElement;
    fireEvent.change(slider, { target: { value: '60' } });
    fireEvent.pointerUp(slider);
    await flush();
    view.unmount();
    const handed: string[] = [];
    for (let round = 0; round < 10 && held.length > 0; round += 1) {
      await flush();
      // Only one change is ever out at a time.
      expect(held.map((h) => h.text)).toHaveLength(1);
      const next = held.pop()!;
      handed.push(next.text);
      next.answer();
      await flush();
    }
    expect(handed).toEqual(['MOTOR_SET_SPEED:{"speed":60}', 'MOTOR_SET_SPEED:{"speed":0}', 'MOTOR_SET_POT_MODE:{"enable":false}']);
    expect(kit.quick()).toEqual(['MOTOR_SET_ENABLE:{"enable":false}']);
  });

  it('the Disable waits behind nothing: pressed while a speed change waits behind a long exchange, it goes at once and the change never goes', async () => {
    motorOverBluetooth({ enabled: true, speed: 0 });
    renderMotorTab();
    await flush();
    await flush();
    const plain = snapshot([readySession()]);
    let releaseShow!: () => void;
    const reading = new Promise<void>((resolve) => (releaseShow = resolve));
    kit.bridge.on('send_ble_command', async (args) => {
      if (String(args.commandText).startsWith('GET_SHOW')) await reading;
      // The Disable reads the motor once it went.
      if (String(args.commandText) === 'MOTOR_GET_STATUS') return snapshot([readySession(reply('MOTOR_GET_STATUS', { enabled: false, speed: 0 }))]);
      return plain;
    });
    // A reload's long read holds the device's one exchange.
    void channelOf(DEV).send('GET_SHOW:msgpack:/trigger1.json').catch(() => undefined);
    await flush();
    const slider = screen.getByRole('slider') as HTMLInputElement;
    fireEvent.change(slider, { target: { value: '60' } });
    fireEvent.pointerUp(slider);
    await flush();
    const disable = screen.getByRole('button', { name: 'Disable' }) as HTMLButtonElement;
    expect(disable.disabled).toBe(false);
    fireEvent.click(disable);
    await flush();
    expect(kit.quick()).toEqual(['MOTOR_SET_ENABLE:{"enable":false}']);
    releaseShow();
    for (let turn = 0; turn < 5; turn += 1) await flush();
    expect(motorTexts().filter((text) => text.startsWith('MOTOR_SET_SPEED:{"speed":60'))).toEqual([]);
  });

  it('the Disable shows the motor as the controller then says it is: stopped, its current gone', async () => {
    openOverBluetooth();
    // The controller runs the motor at 1.2 A until its disable reaches it, by whichever write.
    let disabled = false;
    const disables = (text: string) => {
      if (text === 'MOTOR_SET_ENABLE:{"enable":false}') disabled = true;
    };
    kit.bridge.on('send_ble_command', (args) => {
      const text = String(args.commandText);
      disables(text);
      const status = { enabled: !disabled, speed: 60, direction: 'reverse', amps: disabled ? 0 : 1.2 };
      return snapshot([readySession(reply(text.split(':')[0]!, status))]);
    });
    kit.bridge.on('send_ble_command_quick', (args) => {
      disables(String(args.commandText));
      return null;
    });
    renderMotorTab();
    await flush();
    await flush();
    expect(screen.getByText('Running · 60% · reverse · 1.20 A')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Disable' }));
    for (let turn = 0; turn < 3; turn += 1) await flush();
    expect(disabled).toBe(true);
    expect(screen.getByText('Stopped · 60% · reverse · 0.00 A')).toBeTruthy();
  });

  it('leaves a motor on its dial at its speed', async () => {
    motorOverBluetooth({ enabled: true, speed: 40, pot_mode: true, pot_mv: 1320.4 });
    renderMotorTab();
    await flush();
    await flush();
    expect(motorTexts()).toEqual(['MOTOR_GET_STATUS']);
    expect(screen.getByText('Dial: 1320 mV')).toBeTruthy();
    expect(screen.getByText('Speed (dial-controlled)')).toBeTruthy();
    expect((screen.getByRole('slider') as HTMLInputElement).disabled).toBe(true);
  });

  it('stops a Re-enable in flight at its next step when the panel closes, so the closing steps are the last sent', async () => {
    motorOverBluetooth({ enabled: false, speed: 0, pot_mode: true, fault: true, fault_latched: true });
    const view = renderMotorTab();
    await flush();
    await flush();
    const answered = kit.bridge.on.bind(kit.bridge);
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const plain = snapshot([readySession()]);
    let holding = true;
    answered('send_ble_command', async (args) => {
      if (String(args.commandText) === 'MOTOR_SET_POT_MODE:{"enable":false}' && holding) {
        holding = false;
        await held;
      }
      return plain;
    });
    fireEvent.click(screen.getByRole('button', { name: 'Re-enable' }));
    await flush();
    view.unmount();
    release();
    await flush();
    await flush();
    expect(motorTexts()).toEqual([
      'MOTOR_GET_STATUS',
      // The fault the probe found stops the motor.
      'MOTOR_SET_SPEED:{"speed":0}',
      'MOTOR_SET_POT_MODE:{"enable":false}',
      'MOTOR_SET_SPEED:{"speed":0}',
      'MOTOR_SET_POT_MODE:{"enable":false}',
    ]);
    // The off does not wait for the dial change in flight: it is written beside it.
    expect(kit.quick()).toEqual(['MOTOR_SET_ENABLE:{"enable":false}']);
  });

  it('counts a reply without "enabled" as no motor, and Retry asks again', async () => {
    motorOverBluetooth({ speed: 0 });
    renderMotorTab();
    await flush();
    expect(screen.getByText('No motor controller detected on this device.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '↺ Retry' }));
    await flush();
    expect(motorTexts()).toEqual(['MOTOR_GET_STATUS', 'MOTOR_GET_STATUS']);
  });

  it('sends the overload settings as shaped, and refuses an amp limit that is not a number', async () => {
    motorOverBluetooth({ enabled: false, speed: 0 });
    renderMotorTab();
    await flush();
    await flush();
    const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
    fireEvent.change(field('Amp limit (A, 0 = off)'), { target: { value: '1.5' } });
    fireEvent.change(field('Response time (ms)'), { target: { value: '' } });
    fireEvent.change(field('Trips before latch'), { target: { value: '0' } });
    fireEvent.change(field('Window (ms)'), { target: { value: '' } });
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    await flush();
    expect(motorTexts()).toContain('MOTOR_SET_AMP_LIMIT:{"limit_a":1.5,"debounce_ms":0,"max_trips":1,"trip_mode":"window","window_ms":0}');
    fireEvent.change(field('Amp limit (A, 0 = off)'), { target: { value: '' } });
    expect((screen.getByRole('button', { name: 'Apply' }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('the motor sub-tab over WiFi', () => {
  const motorCommands = () =>
    kit.bridge
      .callsOf('lan_send_command')
      .filter((a) => a.command === 'motor_control')
      .map((a) => a.args);

  it('runs with the keep-alive, sends a released speed at once, and stops when the device goes out of reach', async () => {
    vi.useFakeTimers();
    openOverWifi();
    kit.bridge.on('lan_send_command', (args) =>
      args.command === 'get_motor_status'
        ? { id: 'r', status: 'ok', detail: null, data: { enabled: false, speed: 0 } }
        : { id: 'r', status: 'ok', detail: null },
    );
    renderMotorTab();
    await flush();
    expect(screen.getByText('Stopped · 50% · forward · WiFi')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Run' }));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(motorCommands()).toEqual(Array(3).fill({ action: 'run', speed: 50, direction: 'forward' }));

    const slider = screen.getByRole('slider') as HTMLInputElement;
    fireEvent.change(slider, { target: { value: '74' } });
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(motorCommands()).toHaveLength(3);
    fireEvent.pointerUp(slider);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(motorCommands().at(-1)).toEqual({ action: 'run', speed: 74, direction: 'forward' });
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(motorCommands().at(-1)).toEqual({ action: 'run', speed: 74, direction: 'forward' });

    act(() => useRouteStore.getState().setStatus(DEV, { health: 'error', detail: 'lost', signal: null }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    const sent = motorCommands().length;
    expect(motorCommands().at(-1)).toEqual({ action: 'stop' });
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(motorCommands()).toHaveLength(sent);
  });
});

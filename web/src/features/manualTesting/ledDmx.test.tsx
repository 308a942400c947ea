import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useAppStore } from '../../stores/appStore';
import { useStatusPlace } from '../../stores/statusPlace';
import { useFaultStore } from '../../faults/faultStore';
import { entryOf } from '../../routes/offLedger';
import { DEV, openOverBluetooth, openOverWifi, PENDING, readySession, reply } from '../../testing/deviceKit';
import { deferred } from '../../testing/fakeBridge';
import { snapshot } from '../../testing/fixtures';
import { flush, renderTab as renderWith, setUpPanelKit, tearDown, type PanelKit } from './testKit';

let kit: PanelKit;
const renderTab = (tab: 'led' | 'dmx') => renderWith({ outputs: [], led: true, dmx: { channels: 512 } }, tab);
const texts = () => kit.texts();
const status = () => kit.status();
const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
const stateText = () => document.querySelector('.mt-led-state')!.textContent;

beforeEach(() => {
  kit = setUpPanelKit();
});
afterEach(() => {
  cleanup();
  tearDown(kit);
});

describe('the LED strip', () => {
  it('reads the state once on showing and shows the reply', async () => {
    openOverBluetooth();
    kit.bridge.on('send_ble_command', ({ commandText }) =>
      snapshot([readySession(commandText === 'GET_LED_STATE' ? reply('GET_LED_STATE', { state: 1, pattern: 4, speed: 1.5, count: 60, max: 0 }) : {})]),
    );
    renderTab('led');
    await flush();
    expect(texts()).toEqual(['GET_LED_STATE']);
    expect(stateText()).toBe('On');
    expect((screen.getByRole('combobox', { name: 'Pattern' }) as HTMLSelectElement).selectedOptions[0]!.textContent).toBe('4 — Fire');
    expect(screen.getByText('Speed: 1.50×')).toBeTruthy();
    expect(screen.getByText(/^Pixel count \(1–300\)/)).toBeTruthy();
    expect(screen.getByText(/^Pixel \(0–59\)/)).toBeTruthy();
    expect(screen.getByText('Current: 60 px')).toBeTruthy();

    fireEvent.change(screen.getByRole('spinbutton', { name: /Pixel count/ }), { target: { value: '500' } });
    fireEvent.click(button('Apply'));
    await flush();
    expect(texts().slice(1)).toEqual(['LED_SET_COUNT:{"count":300}', 'GET_LED_STATE']);
  });

  it('shows the active solid colour only for a three-element colour', async () => {
    openOverBluetooth();
    kit.bridge.on('send_ble_command', () => snapshot([readySession({ ...reply('GET_LED_STATE', { state: 1, source: 'solid', color: [255, 0, 0] }), replyCount: 1 })]));
    renderTab('led');
    await flush();
    expect(screen.getByRole('img', { name: 'Active: rgb(255,0,0)' }).getAttribute('title')).toBe('Active: rgb(255,0,0)');
    expect(stateText()).toBe('On · solid');
    act(() => useAppStore.getState().setScanSnapshot(snapshot([readySession(reply('GET_LED_STATE', { state: 1, source: 'solid', color: [255, 0] }))])));
    expect(screen.queryByRole('img', { name: /^Active/ })).toBeNull();
  });

  it('without a strip length allows pixels 0–143 and keeps Apply off; a set pixel switches the state On', async () => {
    openOverBluetooth();
    kit.bridge.on('send_ble_command', ({ commandText }) =>
      snapshot([readySession(commandText === 'GET_LED_STATE' ? reply('GET_LED_STATE', { state: 0 }) : {})]),
    );
    renderTab('led');
    await flush();
    expect(screen.getByText(/^Pixel \(0–143\)/)).toBeTruthy();
    expect(button('Apply').disabled).toBe(true);
    expect(stateText()).toBe('Off');
    fireEvent.change(screen.getByRole('spinbutton', { name: /^Pixel \(/ }), { target: { value: '200' } });
    fireEvent.click(button('Set Pixel'));
    await flush();
    expect(texts().at(-1)).toBe('LED_SET_PIXEL:{"index":143,"r":255,"g":255,"b":255}');
    expect(stateText()).toBe('On');
    fireEvent.click(button('Random'));
    fireEvent.change(screen.getByRole('combobox', { name: 'Pattern' }), { target: { value: '7' } });
    fireEvent.click(button('+ Faster'));
    await flush();
    expect(texts().slice(-4)).toEqual(['LED_SET_STATE:{"state":2}', 'LED_SET_PATTERN:{"pattern":7}', 'LED_SPEED:{"direction":"faster"}', 'GET_LED_STATE']);
  });

  it('over WiFi fills from a swatch and refuses the rest, without staying on "Loading…"', async () => {
    openOverWifi();
    kit.bridge.on('lan_send_command', () => ({ id: 'r', status: 'ok', detail: null }));
    renderTab('led');
    await flush();
    expect(stateText()).toBe('—');
    expect(status()).toBe('This LED control is only available over Bluetooth (color fill works over WiFi).');
    fireEvent.click(button('Fill strip — Teal'));
    expect(useAppStore.getState().bleExclusiveDeviceId).toBe(DEV);
    expect(screen.getByText('Solid Colors · Filling…')).toBeTruthy();
    await flush();
    expect(kit.bridge.callsOf('lan_send_command').map((a) => [a.command, a.args])).toEqual([['set_led', { source: 'solid', color: [0, 128, 128] }]]);
    expect(status()).toBe('Filled strip with rgb(0,128,128).');
    expect(useAppStore.getState().bleExclusiveDeviceId).toBeNull();
    expect(stateText()).toBe('On');
    fireEvent.click(button('Off'));
    expect(texts()).toEqual([]);
  });

  it('clears "Loading…" after a failed read, and after 5 s without a reply', async () => {
    vi.useFakeTimers();
    openOverBluetooth();
    kit.bridge.fail('send_ble_command', 'Device busy');
    renderTab('led');
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(status()).toBe('GET_LED_STATE failed: Device busy');
    expect(stateText()).toBe('—');

    kit.bridge.on('send_ble_command', () => snapshot([readySession()]));
    fireEvent.click(button('↺ Refresh'));
    await act(() => vi.advanceTimersByTimeAsync(4999));
    expect(stateText()).toBe('Loading…');
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(stateText()).toBe('—');
  });

  it('ends "Loading…" with its own reply, not an identical one an earlier read got', async () => {
    vi.useFakeTimers();
    openOverBluetooth();
    const first = { state: 1, pattern: 4, count: 60 };
    let polled = snapshot([readySession({ ...reply('GET_LED_STATE', first), replyCount: 1 })]);
    kit.bridge.on('send_ble_command', () => snapshot([readySession({ ...PENDING('GET_LED_STATE'), replyCount: 1 })]));
    kit.bridge.on('get_ble_scan_snapshot', () => polled);
    renderTab('led');
    await act(() => vi.advanceTimersByTimeAsync(0));
    // The first read takes the reply it finds after its send.
    await act(() => vi.advanceTimersByTimeAsync(300));
    expect(stateText()).toBe('Loading…');

    polled = snapshot([readySession({ ...reply('GET_LED_STATE', first), replyCount: 2 })]);
    await act(() => vi.advanceTimersByTimeAsync(300));
    expect(stateText()).toBe('On');

    // Refresh: the same reply text with the same count is the earlier read's.
    kit.bridge.on('send_ble_command', () => snapshot([readySession({ ...PENDING('GET_LED_STATE'), replyCount: 2 })]));
    fireEvent.click(button('↺ Refresh'));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(stateText()).toBe('Loading…');
    polled = snapshot([readySession({ ...reply('GET_LED_STATE', { ...first, state: 0 }), replyCount: 3 })]);
    await act(() => vi.advanceTimersByTimeAsync(300));
    expect(stateText()).toBe('Off');
  });

  it('fills from the colour picker', async () => {
    openOverBluetooth();
    kit.bridge.on('send_ble_command', ({ commandText }) =>
      snapshot([readySession(commandText === 'GET_LED_STATE' ? reply('GET_LED_STATE', { state: 0 }) : {})]),
    );
    renderTab('led');
    await flush();
    fireEvent.change(document.querySelector('input[type="color"]')!, { target: { value: '#10ff80' } });
    fireEvent.click(button('Fill Strip'));
    await flush();
    expect(texts().at(-1)).toBe('LED_ON:{"source":"solid","color":[16,255,128]}');
  });
});

describe('DMX live controls', () => {
  it('strobes in white at the typed rate, resending only while the strobe is on', async () => {
    openOverBluetooth();
    renderTab('dmx');
    const speed = screen.getByRole('spinbutton', { name: /Speed/ });
    fireEvent.change(speed, { target: { value: '20' } });
    await flush();
    expect(texts()).toEqual([]);
    fireEvent.change(screen.getByRole('spinbutton', { name: /Duration/ }), { target: { value: '0' } });
    fireEvent.change(speed, { target: { value: '33' } });
    fireEvent.click(button('Strobe OFF'));
    await flush();
    expect(texts()).toEqual(['DMX_STROBE:1:0:33:255:255:255:255']);
    expect(status()).toBe('DMX white strobe continuous @ 33Hz');
    expect(screen.getByText('∞')).toBeTruthy();
    fireEvent.change(speed, { target: { value: '80' } });
    await flush();
    expect(texts().at(-1)).toBe('DMX_STROBE:1:0:50:255:255:255:255');
    fireEvent.change(screen.getByRole('slider', { name: /Red/ }), { target: { value: '10' } });
    await flush();
    expect(texts().at(-1)).toBe('DMX_COLOR:1:10:255:255:255');
    fireEvent.click(button('Strobe colour'));
    await flush();
    expect(texts().at(-1)).toBe('DMX_STROBE:1:0:50:10:255:255:255');
    expect(status()).toBe('DMX color strobe continuous @ 50Hz');
    // The offs of a legacy controller are writes nothing answers, beside whatever runs.
    fireEvent.click(button('Strobe ON'));
    await flush();
    expect(kit.quick().at(-1)).toBe('DMX_STROBE:OFF');
    fireEvent.click(button('All FX Off'));
    await flush();
    expect(kit.quick().at(-1)).toBe('DMX_FX_OFF');
    expect(status()).toBe('DMX effects stopped');
  });

  it('sends a dragged slider first and then only the latest, one at a time', async () => {
    openOverBluetooth();
    const sends: Array<ReturnType<typeof deferred>> = [];
    kit.bridge.on('send_ble_command', () => {
      const d = deferred();
      sends.push(d);
      return d.promise;
    });
    renderTab('dmx');
    const red = screen.getByRole('slider', { name: /Red/ });
    for (const value of ['10', '20', '30', '40']) fireEvent.change(red, { target: { value } });
    await flush();
    expect(texts()).toEqual(['DMX_COLOR:1:10:255:255:255']);
    await act(async () => sends[0]!.resolve(snapshot([readySession()])));
    expect(texts()).toEqual(['DMX_COLOR:1:10:255:255:255', 'DMX_COLOR:1:40:255:255:255']);
    await act(async () => sends[1]!.reject('link lost'));
    expect(status()).toBe('DMX failed: link lost');
    expect(texts()).toHaveLength(2);
  });

  it('sends a strobe off even while values wait behind a slow send, and remembers a running strobe past the panel', async () => {
    openOverBluetooth();
    const sends: Array<ReturnType<typeof deferred>> = [];
    kit.bridge.on('send_ble_command', () => {
      const d = deferred();
      sends.push(d);
      return d.promise;
    });
    renderTab('dmx');
    fireEvent.click(button('Strobe OFF'));
    fireEvent.change(screen.getByRole('slider', { name: /Red/ }), { target: { value: '10' } });
    await flush();
    fireEvent.click(button('Strobe ON'));
    await flush();
    // The off follows its own start, still unanswered, and nothing else: not the colour waiting behind it.
    expect(texts()).toEqual(['DMX_STROBE:1:5:33:255:255:255:255']);
    expect(kit.quick()).toEqual([]);
    await act(async () => sends[0]?.resolve(snapshot([readySession()])));
    await flush();
    expect(kit.quick()).toEqual(['DMX_STROBE:OFF']);
    await act(async () => sends[1]?.resolve(snapshot([readySession()])));
    await flush();
    expect(texts()).toEqual(['DMX_STROBE:1:5:33:255:255:255:255', 'DMX_COLOR:1:10:255:255:255']);

    fireEvent.click(button('Strobe OFF'));
    await flush();
    await act(async () => sends[2]?.resolve(snapshot([readySession()])));
    await flush();
    cleanup();
    renderTab('dmx');
    fireEvent.click(button('Strobe ON'));
    await flush();
    expect(kit.quick()).toEqual(['DMX_STROBE:OFF', 'DMX_STROBE:OFF']);
    expect(button('Strobe OFF')).toBeTruthy();
  });

  it('reads "Strobe ON" from the ledger: until its off has gone, and not past a controller restart', async () => {
    openOverBluetooth();
    kit.bridge.fail('send_ble_command_quick', 'Quick BLE write failed: peripheral is not connected');
    renderTab('dmx');
    act(() => useFaultStore.getState().ingest(DEV, { fault_seq: 1, boot: 'b1', up: 100, faults: [] }));
    fireEvent.click(button('Strobe OFF'));
    await flush();
    expect(button('Strobe ON')).toBeTruthy();
    // Its off could not go: the strobe still runs on the controller, and says so.
    fireEvent.click(button('Strobe ON'));
    await flush();
    expect(kit.quick()).toEqual(['DMX_STROBE:OFF']);
    expect(button('Strobe ON')).toBeTruthy();
    expect(screen.getByText('switching off…')).toBeTruthy();
    // The controller restarted (its boot changed): nothing the page started there runs any more.
    act(() => useFaultStore.getState().ingest(DEV, { fault_seq: 1, boot: 'b2', up: 3, faults: [] }));
    expect(button('Strobe OFF')).toBeTruthy();
    expect(screen.queryByText('switching off…')).toBeNull();
  });

  it('a timed strobe reads "Strobe ON" for its time only: the controller ends it by itself; a restart keeps its own time', async () => {
    vi.useFakeTimers();
    try {
      openOverBluetooth();
      renderTab('dmx');
      fireEvent.change(screen.getByRole('spinbutton', { name: /Duration/ }), { target: { value: '2' } });
      fireEvent.click(button('Strobe OFF'));
      await act(() => vi.advanceTimersByTimeAsync(0));
      expect(texts()).toEqual(['DMX_STROBE:1:2:33:255:255:255:255']);
      await act(() => vi.advanceTimersByTimeAsync(1900));
      expect(button('Strobe ON')).toBeTruthy();
      // A new rate starts the strobe again, for two seconds from now.
      fireEvent.change(screen.getByRole('spinbutton', { name: /Speed/ }), { target: { value: '20' } });
      await act(() => vi.advanceTimersByTimeAsync(200));
      expect(texts().at(-1)).toBe('DMX_STROBE:1:2:20:255:255:255:255');
      expect(button('Strobe ON')).toBeTruthy();
      await act(() => vi.advanceTimersByTimeAsync(1900));
      expect(button('Strobe OFF')).toBeTruthy();
      // Nothing to switch off: no off went, and none is left for the close.
      expect(kit.quick()).toEqual([]);
      expect(texts()).toHaveLength(2);
      expect(entryOf(DEV, 'dmx:strobe')).toBeUndefined();
    } finally {
      vi.useRealTimers();
    }
  });

  it('a timed strobe made continuous while its start still waits: the first start\u2019s time leaves the continuous strobe ON', async () => {
    vi.useFakeTimers();
    try {
      openOverBluetooth();
      const gate = deferred<void>();
      kit.bridge.on('send_ble_command', async (args) => {
        if (String(args.commandText) === 'DMX_STROBE:1:2:33:255:255:255:255') await gate.promise;
        return snapshot([readySession()]);
      });
      renderTab('dmx');
      fireEvent.change(screen.getByRole('spinbutton', { name: /Duration/ }), { target: { value: '2' } });
      fireEvent.click(button('Strobe OFF'));
      await act(() => vi.advanceTimersByTimeAsync(0));
      fireEvent.change(screen.getByRole('spinbutton', { name: /Duration/ }), { target: { value: '0' } });
      await act(() => vi.advanceTimersByTimeAsync(100));
      gate.resolve();
      await act(() => vi.advanceTimersByTimeAsync(100));
      expect(texts()).toEqual(['DMX_STROBE:1:2:33:255:255:255:255', 'DMX_STROBE:1:0:33:255:255:255:255']);
      await act(() => vi.advanceTimersByTimeAsync(3000));
      expect(button('Strobe ON')).toBeTruthy();
      expect(entryOf(DEV, 'dmx:strobe')?.state).toBe('on');
    } finally {
      vi.useRealTimers();
    }
  });

  it('is Bluetooth only', async () => {
    openOverWifi();
    renderTab('dmx');
    fireEvent.change(screen.getByRole('slider', { name: /Dimmer/ }), { target: { value: '12' } });
    expect(status()).toBe('DMX / lighting control is only available over Bluetooth.');
    expect(texts()).toEqual([]);
  });
});

describe('a DMX or LED line that ends after another controller was opened', () => {
  const A = { screen: 'workspace', deviceId: DEV };
  it.each([
    ['dmx', 'a dimmer value', () => fireEvent.change(screen.getByRole('slider', { name: /Dimmer/ }), { target: { value: '12' } }), 'answer', 'DMX dimmer set to 12'],
    ['dmx', 'a strobe start that fails', () => fireEvent.click(button('Strobe OFF')), 'failure', 'DMX failed: link lost'],
    ['led', 'a strip switched on that fails', () => fireEvent.click(button('On')), 'failure', 'LED_SET_STATE failed: link lost'],
  ] as const)('%s: %s is filed under the controller it was asked on', async (tab, _, act_, ends, text) => {
    openOverBluetooth();
    useStatusPlace.getState().setPlace(A);
    let held: ReturnType<typeof deferred> | null = null;
    kit.bridge.on('send_ble_command', ({ commandText }) => {
      if (commandText === 'GET_LED_STATE') return snapshot([readySession(reply('GET_LED_STATE', { state: 1 }))]);
      held = deferred();
      return held.promise;
    });
    renderTab(tab);
    await flush();
    act_();
    await flush();
    expect(held).not.toBeNull();
    useStatusPlace.getState().setPlace({ screen: 'workspace', deviceId: 'dev-b' });
    const gate = held as unknown as ReturnType<typeof deferred>;
    await act(async () => (ends === 'answer' ? gate.resolve(snapshot([readySession()])) : gate.reject('link lost')));
    await flush();
    expect(status()).toBe(text);
    expect(useAppStore.getState().scanMessageOrigin).toEqual(A);
  });
});

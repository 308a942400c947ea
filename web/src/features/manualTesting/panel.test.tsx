import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useAppStore } from '../../stores/appStore';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { DEV, openOverBluetooth, openOverWifi, PENDING, readySession, reply } from '../../testing/deviceKit';
import { deferred } from '../../testing/fakeBridge';
import { snapshot } from '../../testing/fixtures';
import { useFaultStore } from '../../faults/faultStore';
import { flush, renderTab as renderWith, setUpPanelKit, tearDown, type PanelKit } from './testKit';
import { AMPERAGE_READ_LIMITS } from './useManualTestingState';
import { DEMO_OUTPUT_AMPERAGE } from '../../demo/demoFiles';

const OUTPUTS = Array.from({ length: 10 }, (_, i) => ({ id: `output-${i + 1}`, type: 'switching' }));

let kit: PanelKit;
const renderTab = (outputs: unknown[] = OUTPUTS, peripherals: Record<string, unknown> = {}) =>
  renderWith({ outputs, audio: [{ id: 'audio1' }], ...peripherals });
const quick = () => kit.quick();
const texts = () => kit.texts();
const status = () => kit.status();
const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;

beforeEach(() => {
  kit = setUpPanelKit();
  useFaultStore.setState({ reportByDevice: {}, ackByDevice: {} });
});
afterEach(() => {
  cleanup();
  tearDown(kit);
});

describe('the Manual Testing tab', () => {
  it('asks for a connection while the device cannot be controlled', () => {
    useAppStore.getState().setScanSnapshot(snapshot([readySession({ notificationsSubscribed: false })]));
    renderTab();
    expect(screen.getByText('Connect to a device to enable manual testing.')).toBeTruthy();
    expect(screen.queryByRole('tab')).toBeNull();
  });

  it('offers the sub-tabs the device has and falls back when LED goes away', () => {
    openOverBluetooth();
    renderTab(OUTPUTS, { led: { pin: 5 } });
    expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual(['Output Controls', 'Audio Controls', 'LED Strip']);
    fireEvent.click(screen.getByRole('tab', { name: 'LED Strip' }));
    expect(kit.editor().activeManualTestingTab).toBe('led');
    act(() => useDeviceDataStore.getState().setControllerPayloadByDevice({ [DEV]: { peripherals: { outputs: OUTPUTS } } }));
    expect(kit.editor().activeManualTestingTab).toBe('outputs');
    expect(screen.getByRole('tab', { name: 'Output Controls' }).getAttribute('aria-selected')).toBe('true');
  });

  it('says so without outputs', () => {
    openOverBluetooth();
    renderTab([{ id: 'm1', type: 'motor' }]);
    expect(screen.getByText('No outputs found in controller configuration.')).toBeTruthy();
  });
});

describe('switching outputs', () => {
  it('switches over Bluetooth with quick writes, PWM when its field is above 0', async () => {
    openOverBluetooth();
    renderTab([{ id: 'output-3' }, { id: '4' }]);
    fireEvent.click(screen.getAllByRole('button', { name: 'Turn ON' })[0]!);
    expect(status()).toBe('Turning output 3 ON...');
    await flush();
    expect(quick()).toEqual(['OUTPUT_ON:3']);
    expect(status()).toBe('Output 3 ON.');
    const row = document.querySelector('[data-output-id="4"]')!;
    fireEvent.change(row.querySelector('input')!, { target: { value: '250' } });
    expect(row.className).toBe('pwm-armed');
    fireEvent.click(row.querySelector('button')!);
    await flush();
    expect(quick()).toEqual(['OUTPUT_ON:3', 'OUTPUT_PWM:4:250']);
    expect(status()).toBe('Output 4 ON at 250 Hz.');
    fireEvent.click(screen.getAllByRole('button', { name: 'Turn OFF' })[0]!);
    await flush();
    expect(quick()).toContain('OUTPUT_OFF:3');
    expect(status()).toBe('Output 3 OFF.');
  });

  it('refuses PWM over WiFi and shows the output off again', async () => {
    openOverWifi();
    kit.bridge.on('lan_send_command', () => ({ id: 'r', status: 'ok', detail: null }));
    renderTab([{ id: '2' }]);
    fireEvent.change(document.querySelector('[data-output-id="2"] input')!, { target: { value: '100' } });
    fireEvent.click(button('Turn ON'));
    await flush();
    expect(status()).toBe('Output ON failed: PWM output control is not supported over WiFi.');
    expect(document.querySelector('[data-output-id="2"] .mt-state')!.textContent).toBe('OFF');
    fireEvent.change(document.querySelector('[data-output-id="2"] input')!, { target: { value: 'x' } });
    fireEvent.click(button('Turn ON'));
    await flush();
    expect(kit.bridge.callsOf('lan_send_command').map((a) => a.args)).toEqual([{ output: 'output2', state: 'on' }]);
  });
});

describe('holding outputs', () => {
  const live = () => quick().filter((t) => t.startsWith('OUTPUT_'));

  it('holds the tenth output on key 0, ignores keys past the list, typing and repeats', async () => {
    openOverBluetooth();
    renderTab();
    fireEvent.keyDown(window, { key: '0' });
    fireEvent.keyDown(window, { key: '0', repeat: true });
    fireEvent.keyUp(window, { key: '0' });
    fireEvent.keyDown(window, { key: 'x' });
    fireEvent.keyDown(screen.getAllByRole('spinbutton')[0]!, { key: '1' });
    await flush();
    expect(live()).toEqual(['OUTPUT_ON:10', 'OUTPUT_OFF:10']);
    cleanup();
    kit.bridge.calls.length = 0;
    renderTab(OUTPUTS.slice(0, 3));
    fireEvent.keyDown(window, { key: '4' });
    await flush();
    expect(live()).toEqual([]);
  });

  it('shows a held output ON while it is held, without switching its Turn ON state', async () => {
    openOverBluetooth();
    renderTab(OUTPUTS.slice(0, 3));
    const row = () => document.querySelector('[data-output-id="output-3"]')!;
    fireEvent.keyDown(window, { key: '3', code: 'Digit3' });
    await flush();
    expect(row().querySelector('.mt-state')!.textContent).toBe('ON');
    expect(row().querySelector('.mt-dot')!.className).toContain(' on');
    expect(row().querySelector('button')!.textContent).toBe('Turn ON');
    fireEvent.keyUp(window, { key: '3', code: 'Digit3' });
    await flush();
    expect(row().querySelector('.mt-state')!.textContent).toBe('OFF');
    expect(live()).toEqual(['OUTPUT_ON:3', 'OUTPUT_OFF:3']);
  });

  it('releases a held key by its physical key when Shift changes its text mid-hold', async () => {
    openOverBluetooth();
    renderTab();
    fireEvent.keyDown(window, { key: '1', code: 'Digit1' });
    fireEvent.keyDown(window, { key: 'Shift', code: 'ShiftLeft', shiftKey: true });
    fireEvent.keyUp(window, { key: '!', code: 'Digit1', shiftKey: true });
    fireEvent.keyUp(window, { key: 'Shift', code: 'ShiftLeft' });
    await flush();
    expect(live()).toEqual(['OUTPUT_ON:1', 'OUTPUT_OFF:1']);
  });

  it('releases a held key on key-up after the focus moved into a field', async () => {
    openOverBluetooth();
    renderTab();
    fireEvent.keyDown(window, { key: '2' });
    fireEvent.keyUp(screen.getAllByRole('spinbutton')[0]!, { key: '2' });
    await flush();
    expect(live()).toEqual(['OUTPUT_ON:2', 'OUTPUT_OFF:2']);
  });

  it.each<[string, () => void]>([
    ['the window loses focus', () => fireEvent.blur(window)],
    [
      'the page is hidden',
      () => {
        vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
        fireEvent(document, new Event('visibilitychange'));
      },
    ],
    ['the sub-tab changes', () => fireEvent.click(screen.getByRole('tab', { name: 'Audio Controls' }))],
    ['control is lost', () => useAppStore.getState().setScanSnapshot(snapshot([readySession({ connectionState: 'disconnected' })]))],
  ])('releases held keys and buttons when %s', async (_case, leave) => {
    openOverBluetooth();
    renderTab();
    fireEvent.keyDown(window, { key: '1' });
    fireEvent.pointerDown(button('Momentary Output 3'), { button: 0, pointerId: 1 });
    await flush();
    expect(live()).toEqual(['OUTPUT_ON:1', 'OUTPUT_ON:3']);
    act(leave);
    await flush();
    expect(live().slice(2).sort()).toEqual(['OUTPUT_OFF:1', 'OUTPUT_OFF:3']);
    fireEvent.keyUp(window, { key: '1' });
    await flush();
    expect(live()).toHaveLength(4);
  });

  it('releases a button on pointer up and on lost capture, once', async () => {
    openOverBluetooth();
    renderTab();
    const momentary = button('Momentary Output 2');
    fireEvent.pointerDown(momentary, { button: 0, pointerId: 1 });
    fireEvent.pointerUp(momentary, { pointerId: 1 });
    fireEvent.lostPointerCapture(momentary, { pointerId: 1 });
    fireEvent.pointerDown(momentary, { button: 0, pointerId: 2 });
    fireEvent.lostPointerCapture(momentary, { pointerId: 2 });
    await flush();
    expect(live()).toEqual(['OUTPUT_ON:2', 'OUTPUT_OFF:2', 'OUTPUT_ON:2', 'OUTPUT_OFF:2']);
  });

  it('holds over WiFi through live output', async () => {
    openOverWifi();
    kit.bridge.answer('lan_live_output', null);
    renderTab();
    fireEvent.keyDown(window, { key: '5' });
    fireEvent.keyUp(window, { key: '5' });
    await flush();
    expect(kit.bridge.callsOf('lan_live_output').map((a) => [a.output, a.state])).toEqual([
      ['output5', true],
      ['output5', false],
    ]);
  });
});

describe('reading the output currents', () => {
  it('over Bluetooth ends the read with its own reply, not with an earlier one of the same text', async () => {
    vi.useFakeTimers();
    openOverBluetooth();
    const currents = { outputs: [{ id: 1, amps: 0.5 }, { id: 2, amps: 1.25 }] };
    // The device still shows the reply to an earlier read (count 1).
    let polled = snapshot([readySession({ ...reply('GET_OUTPUT_AMPERAGE', currents), replyCount: 1 })]);
    kit.bridge.on('send_ble_command', () => snapshot([readySession({ ...PENDING('GET_OUTPUT_AMPERAGE'), replyCount: 1 })]));
    kit.bridge.on('get_ble_scan_snapshot', () => polled);
    renderTab([{ id: '1' }, { id: 'output-2' }]);
    fireEvent.click(button('⚡ Refresh Amperage'));
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(texts()).toEqual(['GET_OUTPUT_AMPERAGE']);
    expect(status()).toBe('Reading output amperage...');
    expect(button('Reading…').disabled).toBe(true);

    polled = snapshot([readySession({ ...reply('GET_OUTPUT_AMPERAGE', currents), replyCount: 2 })]);
    await act(() => vi.advanceTimersByTimeAsync(300));
    expect(status()).toBe('Output amperage updated.');
    expect([...document.querySelectorAll('.mt-amps')].map((c) => c.textContent)).toEqual(['0.50 A', '1.25 A']);
    expect(button('⚡ Refresh Amperage').disabled).toBe(false);
  });

  it('over Bluetooth says so when no reply comes', async () => {
    vi.useFakeTimers();
    openOverBluetooth();
    kit.bridge.on('send_ble_command', () => snapshot([readySession(PENDING('GET_OUTPUT_AMPERAGE'))]));
    kit.bridge.on('get_ble_scan_snapshot', () => snapshot([readySession(PENDING('GET_OUTPUT_AMPERAGE'))]));
    renderTab([{ id: '1' }]);
    fireEvent.click(button('⚡ Refresh Amperage'));
    await act(() => vi.advanceTimersByTimeAsync(AMPERAGE_READ_LIMITS.replyMs + 300));
    expect(status()).toMatch(/^Output amperage read failed: /);
    expect(button('⚡ Refresh Amperage').disabled).toBe(false);
  });

  it.each([
    [{}, 'This device does not report output current.'],
    ['[]', 'Output amperage read returned no usable reading.'],
    [{ output1: 2 }, 'Output amperage updated.', '2.00 A'],
    // Entries without a value: nothing was read.
    [{ outputs: [{ id: 1, amps: null }] }, 'This device does not report output current.', '—'],
    // The demo's own answer: a status report whose sequence and boot are no currents.
    [DEMO_OUTPUT_AMPERAGE, 'This device does not report output current.', '—'],
    [{ fault_seq: 2, boot: 'b1', up: 900, output1: 0.3 }, 'Output amperage updated.', '0.30 A'],
  ])('over WiFi a reply %j reports %s', async (data, text, shown = '—') => {
    openOverWifi();
    kit.bridge.on('lan_send_command', () => ({ id: 'r', status: 'ok', detail: null, data }));
    renderTab([{ id: 'output1' }]);
    fireEvent.click(button('⚡ Refresh Amperage'));
    await flush();
    expect(status()).toBe(text);
    expect(document.querySelector('.mt-amps')!.textContent).toBe(shown);
    expect(button('⚡ Refresh Amperage').disabled).toBe(false);
  });

  it('forgets an output’s reading once it is switched off, keeping the others', async () => {
    openOverWifi();
    kit.bridge.on('lan_send_command', (args) =>
      args.command === 'get_output_amperage'
        ? { id: 'r', status: 'ok', detail: null, data: { outputs: [{ id: 1, amps: 0.42 }, { id: 2, amps: 0.3 }] } }
        : { id: 's', status: 'ok', detail: null },
    );
    renderTab([{ id: 'output1' }, { id: 'output2' }]);
    fireEvent.click(button('⚡ Refresh Amperage'));
    await flush();
    const amps = () => [...document.querySelectorAll('.mt-amps')].map((c) => c.textContent);
    expect(amps()).toEqual(['0.42 A', '0.30 A']);
    fireEvent.click(screen.getAllByRole('button', { name: 'Turn ON' })[0]!);
    await flush();
    expect(amps()).toEqual(['0.42 A', '0.30 A']);
    fireEvent.click(button('Turn OFF'));
    await flush();
    expect(status()).toBe('Output 1 OFF.');
    expect(amps()).toEqual(['—', '0.30 A']);
  });

  it('shows the fault notice above the table', () => {
    openOverBluetooth();
    useFaultStore.getState().ingest(DEV, { fault_seq: 1, faults: [{ id: 1, kind: 'over', active: true }] });
    renderTab();
    expect(screen.getByRole('heading', { name: 'Output fault' })).toBeTruthy();
  });
});

describe('audio controls', () => {
  function openAudio() {
    renderTab();
    fireEvent.click(screen.getByRole('tab', { name: 'Audio Controls' }));
  }
  const slider = (name: string) => screen.getByRole('slider', { name });

  it('sends a released slider once and a keyboard-moved one 500 ms after its last step', async () => {
    vi.useFakeTimers();
    openOverBluetooth();
    openAudio();
    fireEvent.change(slider('Volume'), { target: { value: '70' } });
    fireEvent.pointerUp(slider('Volume'));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(texts()).toEqual(['SET_VOLUME:70']);
    expect(status()).toBe('Volume set to 70.');

    fireEvent.change(slider('Treble'), { target: { value: '3' } });
    await act(() => vi.advanceTimersByTimeAsync(300));
    fireEvent.change(slider('Treble'), { target: { value: '4' } });
    await act(() => vi.advanceTimersByTimeAsync(499));
    expect(texts()).toEqual(['SET_VOLUME:70']);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(texts()).toEqual(['SET_VOLUME:70', 'SET_TREBLE:4']);
    expect(screen.getByText('+4 dB')).toBeTruthy();
  });

  it('sends a preset at once and again when its timers fire', async () => {
    vi.useFakeTimers();
    openOverBluetooth();
    openAudio();
    fireEvent.click(screen.getByRole('button', { name: /Bass Boost/ }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(texts()).toEqual(['SET_BASS:8', 'SET_TREBLE:-2']);
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(texts()).toEqual(['SET_BASS:8', 'SET_TREBLE:-2', 'SET_BASS:8', 'SET_TREBLE:-2']);
  });

  it('ends on the last value while sends are slow, and sends a waiting value when the panel closes', async () => {
    vi.useFakeTimers();
    openOverBluetooth();
    const slow = [deferred(), deferred()];
    let n = 0;
    kit.bridge.on('send_ble_command', () => slow[n++]?.promise ?? snapshot([readySession()]));
    openAudio();
    for (const value of ['10', '20', '30']) {
      fireEvent.change(slider('Volume'), { target: { value } });
      fireEvent.pointerUp(slider('Volume'));
    }
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(texts()).toEqual(['SET_VOLUME:10']);
    await act(async () => slow[0]!.resolve(snapshot([readySession()])));
    expect(texts()).toEqual(['SET_VOLUME:10', 'SET_VOLUME:30']);
    await act(async () => slow[1]!.resolve(snapshot([readySession()])));
    expect(status()).toBe('Volume set to 30.');

    fireEvent.change(slider('Bass'), { target: { value: '-5' } });
    cleanup();
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(texts().at(-1)).toBe('SET_BASS:-5');
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(texts().filter((t) => t.startsWith('SET_BASS'))).toHaveLength(1);
  });

  it('switches the amplifier mode over Bluetooth only', async () => {
    openOverBluetooth();
    openAudio();
    const boost = screen.getByRole('switch');
    expect(button('Right channel').disabled).toBe(true);
    fireEvent.click(button('Right channel'));
    expect(texts()).toEqual([]);
    fireEvent.click(boost);
    await flush();
    fireEvent.click(button('Right channel'));
    await flush();
    fireEvent.click(boost);
    await flush();
    expect(texts()).toEqual(['AMP_MODE:PBTL_LEFT', 'AMP_MODE:PBTL_RIGHT', 'AMP_MODE:BTL']);
    expect(status()).toBe('Amp mode set to BTL.');
    cleanup();

    openOverWifi();
    openAudio();
    expect((screen.getByRole('switch') as HTMLInputElement).disabled).toBe(true);
    expect(document.querySelector('.mt-amp-row')!.getAttribute('title')).toBe('Amp mode (AMP_MODE) is only available over Bluetooth');
  });

  it('plays the picked file after a stop, with its storage word', async () => {
    openOverWifi();
    kit.bridge.on('lan_send_command', () => ({ id: 'r', status: 'ok', detail: null }));
    useDeviceDataStore.getState().setBrowserByView({
      [DEV]: { manual: { storage: 'SD', path: '/fx', entries: [{ name: 'boo.mp3', size: 2048, type: 'file' }, { name: '.x.mp3', size: 1, type: 'file' }, { name: 'a.txt', size: 1, type: 'file' }], error: null, loading: false, loaded: true } },
    });
    openAudio();
    expect(screen.getAllByRole('listitem').map((li) => li.textContent)).toEqual(['🎵boo.mp32.0 KB']);
    expect(button('▶ Play').disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: /boo\.mp3/ }));
    expect(screen.getByText('♪ boo.mp3').getAttribute('title')).toBe('/fx/boo.mp3');
    fireEvent.click(button('▶ Play'));
    await flush();
    expect(kit.bridge.callsOf('lan_send_command').map((a) => [a.command, a.args])).toEqual([
      ['audio_control', { action: 'stop' }],
      ['play_audio', { file: '/fx/boo.mp3', storage: 'external' }],
    ]);
    expect(status()).toBe('Playing boo.mp3.');
  });

  it('shows what a listing lacks', () => {
    openOverBluetooth();
    renderTab(OUTPUTS, { audio: [] });
    fireEvent.click(screen.getByRole('tab', { name: 'Audio Controls' }));
    expect(screen.getByText('No audio peripherals found in controller configuration.')).toBeTruthy();
    cleanup();
    openAudio();
    expect(screen.getByText('Select a storage source and click Refresh.')).toBeTruthy();
    act(() =>
      useDeviceDataStore.getState().setBrowserByView({ [DEV]: { manual: { storage: 'SPIFFS', path: '/media', entries: [], error: null, loading: false, loaded: true } } }),
    );
    expect(screen.getByText('No media on this device. Add files in Storage → Media.')).toBeTruthy();
    act(() =>
      useDeviceDataStore.getState().setBrowserByView({ [DEV]: { manual: { storage: 'SD', path: '/', entries: [], error: null, loading: true, loaded: false } } }),
    );
    expect(screen.getByText('Reading filesystem…')).toBeTruthy();
  });
});

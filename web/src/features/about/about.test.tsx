import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { useEffect } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useAppStore } from '../../stores/appStore';
import { AmbientBrowserProvider } from '../../stores/AmbientBrowserProvider';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { ShowEditorProvider, useShowEditor } from '../../stores/ShowEditorProvider';
import { useStatusPlace } from '../../stores/statusPlace';
import { DEV, openOverBluetooth, openOverWifi, PENDING, readySession, reply, scriptSessions, settle } from '../../testing/deviceKit';
import { snapshot } from '../../testing/fixtures';
import { setUpRouteKit, type RouteKit } from '../../testing/routeKit';
import { CLOCK_NEEDS_BLUETOOTH, handleGetTime, handleSetTime } from './aboutActions';
import { flashSizeText, inputsText, networkFacts, outputsText, storageCard } from './aboutModel';
import { AboutPanel } from './AboutPanel';
import { RealTimeClock } from './aboutSections';

describe('descriptions', () => {
  it.each([
    [16, '16 MB'],
    ['16', '16 MB'],
    [4194304, '4 MB'],
    [2048, '2 KB'],
    [0, '0 B'],
    ['lots', 'Unknown'],
    [-1, 'Unknown'],
  ])('flash size %j reads %s', (value, text) => {
    expect(flashSizeText(value)).toBe(text);
  });

  it('summarises output types and prefers the firmware spelling of inputs', () => {
    const outputs = (...types: Array<string | undefined>) => ({
      peripherals: { outputs: [...types.map((type, i) => ({ id: String(i + 1), type })), { type: 'relay' }] },
    });
    expect(outputsText(outputs('relay', 'relay', 'pwm'))).toBe('3 (mixed: relay, pwm)');
    expect(outputsText(outputs('switching', 'switching'))).toBe('2 (switching)');
    expect(outputsText(outputs(undefined))).toBe('1');
    expect(outputsText({ outputCount: 6 })).toBe('6');
    expect(inputsText({ peripherals: { intputs: [{}, {}, {}], inputs: [{}] } })).toBe('3');
    expect(inputsText({ input_count: 2 })).toBe('2');
  });

  it('writes storage cards and the network section', () => {
    expect(storageCard({ total: 2097152, used: 1782579, free: 314573, available: true })).toEqual({
      usedText: '1.7 MB',
      totalText: '2.0 MB',
      freeText: '307.2 KB',
      share: 85,
    });
    expect(storageCard({ total: 0, used: 0, free: null, available: true })?.share).toBe(0);
    expect(storageCard({ total: 100, used: null, free: null, available: true })).toBeUndefined();

    const wifi = { connected: true, mode: 'station', ssid: 'Home', ip: null, clients: null, rssi: null };
    expect(networkFacts(wifi, { net: { local_ip: '10.0.0.7', signal: '-61' } }, undefined, null)).toEqual({
      connected: true,
      statusText: 'Connected — Home',
      ip: '10.0.0.7',
      signal: '-61',
    });
    expect(networkFacts(undefined, {}, '10.0.0.5', -48)).toMatchObject({ statusText: 'Connected', ip: '10.0.0.5', signal: '-48 dBm' });
    expect(networkFacts(undefined, {}, undefined, null).statusText).toBe('Not connected');
  });
});

describe('clock', () => {
  let kit: RouteKit;
  beforeEach(() => {
    vi.useFakeTimers();
    kit = setUpRouteKit();
  });
  afterEach(() => {
    vi.useRealTimers();
    kit.uninstall();
    vi.restoreAllMocks();
  });
  const status = () => useAppStore.getState().scanMessage;

  it('sends nothing on a WiFi route', async () => {
    openOverWifi();
    await settle(handleGetTime(DEV));
    expect(status()).toBe(CLOCK_NEEDS_BLUETOOTH);
    expect(kit.bridge.callsOf('send_ble_command')).toEqual([]);
  });

  it('sets the clock to the whole second and catches up until nothing is pending', async () => {
    openOverBluetooth();
    kit.bridge.answer('send_ble_command', snapshot([readySession(PENDING('SET_TIME'))]));
    const script = scriptSessions(kit.bridge, [PENDING('SET_TIME'), reply('SET_TIME', { unix: 1, iso: 'x' })]);
    await settle(handleSetTime(DEV, 1765870000.9));
    expect(kit.bridge.callsOf('send_ble_command').map((a) => a.commandText)).toEqual(['SET_TIME:1765870000']);
    expect(script.polls()).toBe(2);
    expect(status()).toBe(`Setting clock on ${DEV}…`);
  });

  it('replaces the progress line when the read fails', async () => {
    openOverBluetooth();
    kit.bridge.on('send_ble_command', () => {
      throw 'Device is not connected.';
    });
    scriptSessions(kit.bridge, [{}]);
    await settle(handleGetTime(DEV));
    expect(status()).toBe('Reading the clock failed: Device is not connected.');
  });
});

describe('the clock section', () => {
  afterEach(cleanup);
  it.each([
    ['Europe/Amsterdam', ['Time (Europe/Amsterdam)', 'Time (UTC)']],
    ['UTC', ['Time (UTC)']],
  ])('in %s lists one row per distinct time', (zone, rows) => {
    const reading = { unix: 1_800_000_000, iso: '2027-01-15T08:00:00Z', temp_c: 21.5, running: true };
    render(<RealTimeClock reading={reading} zone={zone} onZone={vi.fn()} enabled onRead={vi.fn()} onSync={vi.fn()} />);
    expect([...document.querySelectorAll('dt')].map((dt) => dt.textContent).filter((label) => label?.startsWith('Time ('))).toEqual(rows);
  });
});

describe('the panel', () => {
  let kit: RouteKit;
  beforeEach(() => {
    kit = setUpRouteKit();
    openOverBluetooth({ name: 'Porch' });
    const data = useDeviceDataStore.getState();
    data.setSystemByDevice({ [DEV]: { model: 'brava', serial: 'ZV-1' } });
    data.setControllerPayloadByDevice({ [DEV]: { memory: { flash: '16' }, modules: { rtc: true } } });
    data.setBuildInfoByDevice({ [DEV]: { version: '2.4.1', rollback: true } });
    data.setWifiStatusByDevice({ [DEV]: { connected: true, mode: 'station', ssid: 'Home', ip: '10.0.0.9', clients: null, rssi: -55 } });
  });
  afterEach(() => {
    cleanup();
    kit.uninstall();
    vi.restoreAllMocks();
  });

  function Open() {
    const { setTimelineDeviceId } = useShowEditor();
    useEffect(() => setTimelineDeviceId(DEV), [setTimelineDeviceId]);
    return <AboutPanel />;
  }
  const renderPanel = () =>
    render(
      <ShowEditorProvider>
        <AmbientBrowserProvider>
          <Open />
        </AmbientBrowserProvider>
      </ShowEditorProvider>,
    );

  it("shows the device's information and renames it with the trimmed name", async () => {
    kit.bridge.on('send_ble_command', () => snapshot([readySession({ name: 'Attic' })]));
    renderPanel();
    expect(screen.getByText('ZV-1')).toBeTruthy();
    expect(screen.getByText('16 MB')).toBeTruthy();
    expect(screen.getByText('Connected — Home')).toBeTruthy();
    expect(screen.getByText('-55 dBm')).toBeTruthy();
    expect(screen.getByText('Available')).toBeTruthy();
    expect(screen.getByText('Clock not yet read.')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Rename' }));
    const input = screen.getByRole('textbox', { name: 'New name' }) as HTMLInputElement;
    expect(input.value).toBe('Porch');
    expect(input.maxLength).toBe(20);
    fireEvent.change(input, { target: { value: '  Attic  ' } });
    await act(async () => {
      fireEvent.keyDown(input, { key: 'Enter' });
    });
    expect(kit.bridge.callsOf('send_ble_command').map((a) => a.commandText)).toEqual(['SET_NAME:Attic']);
    expect(screen.queryByRole('textbox', { name: 'New name' })).toBeNull();
    expect(useAppStore.getState().scanMessage).toBe('Device renamed to "Attic".');
  });

  it('says "Loading storage info…" only while a storage read is under way', async () => {
    vi.useFakeTimers();
    kit.bridge.on('send_ble_command', () => snapshot([readySession(PENDING('GET_STORAGE'))]));
    kit.bridge.on('get_ble_scan_snapshot', () => snapshot([readySession()]));
    renderPanel();
    const section = () => screen.getByRole('heading', { name: 'Storage Information' }).closest('section')!;
    // Nothing has read the figures since the start: no read is awaited.
    expect(within(section()).getByText('Storage info not read yet — press Refresh Storage.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Refresh Storage' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(kit.bridge.callsOf('send_ble_command').map((a) => a.commandText)).toEqual(['GET_STORAGE']);
    expect(within(section()).getByText('Loading storage info…')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(within(section()).getByText('Loading storage info…')).toBeTruthy();
    // No figures came with the snapshots that followed: the read is over.
    await act(() => vi.advanceTimersByTimeAsync(2500));
    expect(within(section()).getByText('Storage info not read yet — press Refresh Storage.')).toBeTruthy();
    vi.useRealTimers();
  });

  it('reports a clock action beside its buttons, not at the top of the page', async () => {
    openOverWifi();
    useStatusPlace.getState().setPlace({ screen: 'about', deviceId: DEV });
    renderPanel();
    fireEvent.click(screen.getByRole('button', { name: 'Read Clock' }));
    await act(async () => undefined);
    const clock = screen.getByRole('heading', { name: 'Real-Time Clock (DS3231)' }).closest('section')!;
    expect(within(clock).getByRole('status').textContent).toBe(CLOCK_NEEDS_BLUETOOTH);
    const top = [...document.querySelectorAll('.tp-status')].filter((line) => !clock.contains(line));
    expect(top.map((line) => line.textContent)).toEqual(['']);
    // A text of the page as a whole stays at the top.
    act(() => useAppStore.getState().setScanMessage('Device renamed to "Attic".'));
    expect(top.map((line) => line.textContent)).toEqual(['Device renamed to "Attic".']);
    expect(within(clock).getByRole('status').textContent).toBe('');
  });

  it('forgets what was read on Refresh', () => {
    renderPanel();
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    expect(screen.getByText('Loading device information…')).toBeTruthy();
    const data = useDeviceDataStore.getState();
    expect([data.systemByDevice, data.controllerPayloadByDevice, data.buildInfoByDevice, data.wifiStatusByDevice]).toEqual([{}, {}, {}, {}]);
  });

  it.each([
    [{ unix: 0, iso: 'a', temp_c: 23.44, running: true }, '23.4 °C', 'Yes'],
    [{ unix: 0, iso: 'a', temp_c: 0, running: false }, '0.0 °C', 'No — battery may be dead'],
    [{ unix: 0, iso: 'a', temp_c: null, running: null }, 'Unknown', 'Unknown'],
  ])('shows the clock reading %j', (reading, temperature, running) => {
    useDeviceDataStore.getState().setRtcByDevice({ [DEV]: reading });
    renderPanel();
    const value = (label: string) => screen.getByText(label).nextElementSibling?.textContent;
    expect(value('Temperature')).toBe(temperature);
    expect(value('Clock Running')).toBe(running);
  });
});

import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SignalBars, signalLevel } from '../components/SignalBars';
import { DocumentationView } from '../features/documentation/DocumentationView';
import { initialAppFields, useAppStore } from '../stores/appStore';
import { useDeviceDataStore } from '../stores/deviceDataStore';
import { DEFAULT_CAPABILITIES, DEFAULT_PROTOCOL_INFO } from '../stores/constants';
import { initialRouteFields, useRouteStore } from '../stores/routeStore';
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import { session, snapshot } from '../testing/fixtures';
import { Root } from './Root';
import { DISCOVERING } from '../routes/probe';
import { ShowEditorProvider } from '../stores/ShowEditorProvider';
import { Sidebar } from './Sidebar';
import type { RouteStatus } from '../routes/types';

let bridge: FakeBridge;
let uninstall: () => void;

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  useAppStore.setState(initialAppFields());
  useRouteStore.setState(initialRouteFields());
  ({ bridge, uninstall } = installFakeBridge());
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('SignalBars', () => {
  it.each([
    [-55, 'ble', 4],
    [-56, 'ble', 3],
    [-67, 'ble', 3],
    [-78, 'ble', 2],
    [-79, 'ble', 1],
    [-50, 'wifi', 4],
    [-60, 'wifi', 3],
    [-70, 'wifi', 2],
    [-71, 'wifi', 1],
  ] as const)('%i dBm on %s is level %i', (rssi, kind, level) => {
    expect(signalLevel(rssi, kind)).toBe(level);
  });

  it('lights the first bars of its level and words its title', () => {
    const { container, rerender } = render(<SignalBars rssi={-55} />);
    const signal = container.querySelector('.dm-signal')!;
    expect(signal.className).toBe('dm-signal lvl-4');
    expect(signal.getAttribute('title')).toBe('Signal: Excellent (-55 dBm)');
    expect(signal.querySelectorAll('.dm-signal-bar.lit')).toHaveLength(4);
    expect(signal.textContent).toBe('-55 dBm');

    rerender(<SignalBars rssi={-60} kind="wifi" transport="WiFi" compact />);
    const wifi = container.querySelector('.dm-signal')!;
    expect(wifi.getAttribute('title')).toBe('Signal: Good (-60 dBm) via WiFi');
    expect(wifi.querySelectorAll('.dm-signal-bar.lit')).toHaveLength(3);
    expect(wifi.textContent).toBe('WiFi');

    rerender(<SignalBars rssi={-79} />);
    expect(container.querySelector('.dm-signal')!.getAttribute('title')).toBe('Signal: Weak (-79 dBm)');
    expect(container.querySelectorAll('.dm-signal-bar.lit')).toHaveLength(1);
  });
});

describe('the sidebar', () => {
  function start(native = snapshot()) {
    bridge
      .answer('get_app_capabilities', { ...DEFAULT_CAPABILITIES, appVersion: '0.1.0' })
      .answer('get_ble_protocol_info', DEFAULT_PROTOCOL_INFO)
      .on('get_ble_scan_snapshot', () => native)
      .on('initialize_ble', () => native)
      .answer('read_device_rssi', -62);
    render(<Root />);
    return act(() => vi.advanceTimersByTimeAsync(0));
  }

  it('groups rows by state, badges the demo device and shows signal bars only online', async () => {
    localStorage.setItem('zelvo_managed_devices', JSON.stringify([{ deviceId: 'A', name: 'Porch' }, { deviceId: 'B', name: 'Crypt' }]));
    useAppStore.setState(initialAppFields());
    await start(
      snapshot(
        [session('A', { name: 'Porch Prop', connectionState: 'connected' }), session('B', { name: 'Crypt', connectionState: 'disconnected' })],
        { isScanning: true },
      ),
    );

    const sidebar = screen.getByRole('complementary', { name: 'Primary navigation' });
    expect(within(sidebar).getByText('Zelvo Control Voduro')).toBeTruthy();
    expect(within(sidebar).getByText('v0.1.25')).toBeTruthy();

    const online = within(sidebar).getByRole('list', { name: 'Online devices' });
    const offline = within(sidebar).getByRole('list', { name: 'Offline devices' });
    const porch = within(online).getByRole('button', { name: /Porch Prop/ });
    expect(porch.querySelector('.sidebar-device-dot')!.className).toContain('connected');
    expect(porch.querySelector('.dm-signal')!.getAttribute('title')).toBe('Signal: Good (-62 dBm) via BLE');
    expect(within(porch).getByText('connected')).toBeTruthy();

    const offlineRows = within(offline).getAllByRole('button');
    expect(offlineRows.map((row) => row.querySelector('.sidebar-device-name')!.textContent)).toEqual(['Crypt', 'Demo Controller (Brava)']);
    // The row cuts a long name; its tooltip holds the whole of it.
    expect(offlineRows.map((row) => row.querySelector('.sidebar-device-name')!.getAttribute('title'))).toEqual(['Crypt', 'Demo Controller (Brava)']);
    expect(within(offlineRows[1]!).getByText('Demo')).toBeTruthy();
    expect(offline.querySelector('.dm-signal')).toBeNull();

    expect(within(sidebar).getByText('Scanning')).toBeTruthy();
    expect(within(sidebar).getByText('Connected').nextElementSibling!.textContent).toBe('1');
  });

  describe('a WiFi row while its route is checked again', () => {
    const READING: RouteStatus = { health: 'connected', detail: 'LAN 10.0.0.5', signal: -52 };
    const FAILED: RouteStatus = { health: 'error', detail: 'timed out', signal: null, unreachable: true };
    const CHECKING: RouteStatus = { health: 'validating', detail: 'Checking\u2026', signal: null };
    // After each status in turn: the row's dot, its state word and its reading, if any.
    it.each<[string, RouteStatus[], string, string, string | null]>([
      ['connected, checked in full (SCAN WIFI)', [READING, DISCOVERING], 'connecting', 'connecting', 'Signal: Good (-52 dBm) via WiFi'],
      ['connected, WiFi chosen again', [READING, CHECKING, DISCOVERING], 'connecting', 'connecting', 'Signal: Good (-52 dBm) via WiFi'],
      ['connected, the check fails', [READING, DISCOVERING, FAILED], 'disconnected', 'WiFi unreachable', null],
      ['failed, the periodic probe', [FAILED, DISCOVERING], 'disconnected', 'WiFi unreachable', null],
      ['failed, WiFi chosen again', [FAILED, CHECKING, DISCOVERING], 'disconnected', 'WiFi unreachable', null],
      ['failed, the check succeeds', [FAILED, DISCOVERING, READING], 'connected', 'connected', 'Signal: Good (-52 dBm) via WiFi'],
      ['first check, nothing known yet', [DISCOVERING], 'connecting', 'connecting', null],
    ])('%s', (_what, statuses, dot, word, reading) => {
      // The sidebar alone: no probe of the frame's runs beside the statuses given.
      useAppStore.getState().storeManagedDevices([{ deviceId: 'A', name: 'Porch' }]);
      useAppStore.getState().setScanSnapshot(snapshot([session('A', { name: 'Porch Prop', lastSeenRssi: -70 })]));
      useRouteStore.getState().setRoute('A', 'wifi', { pinned: true });
      render(
        <ShowEditorProvider>
          <Sidebar view="devices" onSelectView={() => undefined} />
        </ShowEditorProvider>,
      );
      for (const status of statuses) act(() => useRouteStore.getState().setStatus('A', status));
      const sidebar = screen.getByRole('complementary', { name: 'Primary navigation' });
      const row = within(within(sidebar).getByRole('list', { name: 'Online devices' })).getByRole('button', { name: /Porch Prop/ });
      expect(row.querySelector('.sidebar-device-dot')!.className).toBe(`sidebar-device-dot ${dot}`);
      expect(row.querySelector('.sidebar-device-state')!.textContent).toBe(word);
      expect(row.querySelector('.dm-signal')?.getAttribute('title') ?? null).toBe(reading);
    });
  });

  it('collapses a group, opens a device on click and marks the current view', async () => {
    localStorage.setItem('zelvo_managed_devices', JSON.stringify([{ deviceId: 'A', name: 'Porch' }]));
    useAppStore.setState(initialAppFields());
    await start();
    const sidebar = screen.getByRole('complementary', { name: 'Primary navigation' });
    const manager = within(sidebar).getByRole('button', { name: 'Device Manager' });
    expect(manager.getAttribute('aria-current')).toBe('page');
    expect(within(sidebar).getByText('No devices online.')).toBeTruthy();

    const offlineHeader = within(sidebar).getByRole('button', { name: /Offline/ });
    expect(offlineHeader.textContent).toContain('▼');
    fireEvent.click(offlineHeader);
    expect(offlineHeader.textContent).toContain('▶');
    expect(within(sidebar).queryByRole('list', { name: 'Offline devices' })).toBeNull();
    fireEvent.click(offlineHeader);

    const row = within(sidebar).getByRole('button', { name: /Porch/ });
    fireEvent.click(row);
    expect(row.getAttribute('aria-pressed')).toBe('true');
    expect(manager.getAttribute('aria-current')).toBeNull();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Porch');

    fireEvent.click(within(sidebar).getByRole('button', { name: 'Device Guides' }));
    expect(screen.getByRole('heading', { name: 'Documentation' })).toBeTruthy();
    // Changing the view keeps the open device.
    expect(within(sidebar).getByRole('button', { name: /Porch/ }).getAttribute('aria-pressed')).toBe('true');
  });
});

it('stores the device time zone when it changes, not the one it started with', async () => {
  bridge.fail('get_app_capabilities', 'not in this test');
  render(<Root />);
  await act(() => vi.advanceTimersByTimeAsync(0));
  expect(localStorage.getItem('zelvo_timezone')).toBeNull();
  act(() => useDeviceDataStore.getState().setDeviceTimezone('Europe/Oslo'));
  expect(localStorage.getItem('zelvo_timezone')).toBe('Europe/Oslo');
});

describe('the documentation view', () => {
  it('opens a model guide in the browser and names the URL when the browser cannot be opened', async () => {
    render(<DocumentationView baseUrl="https://docs.example.test" />);
    expect(screen.getByText(/docs\.example\.test/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Zelvo-Varlo/ }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(bridge.openedUrls).toEqual(['https://docs.example.test/varlo']);

    bridge.openerError = 'the opener does not allow https://docs.example.test';
    fireEvent.click(screen.getByRole('button', { name: 'Browse all documentation' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByRole('alert').textContent).toBe("Couldn't open your browser. Go to https://docs.example.test instead.");

    bridge.openerError = null;
    fireEvent.click(screen.getByRole('button', { name: /Zelvo-Lumo/ }));
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { initialAppFields, useAppStore } from '../../stores/appStore';
import { initialRouteFields, useRouteStore } from '../../stores/routeStore';
import { session, snapshot } from '../../testing/fixtures';
import type { BleDeviceSession } from '../../bridge/types';
import { NotControllable } from './WifiSettingsPanel';
import { act } from 'react';
import { DISCOVERING } from '../../routes/probe';

beforeEach(() => {
  useAppStore.setState(initialAppFields());
  useRouteStore.setState(initialRouteFields());
});
afterEach(cleanup);

describe('the WiFi tab of a device it cannot configure now', () => {
  it.each<[string, Partial<BleDeviceSession> | null, boolean]>([
    // After a wrong WiFi password: the WiFi route fails while the Bluetooth link is up.
    ['linked over Bluetooth', { connectionState: 'connected' }, true],
    ['listed but not in range', {}, false],
    ['not seen at all', null, false],
  ])('on a WiFi route that cannot reach it, %s: Bluetooth offered: %s', (_what, reach, offered) => {
    useRouteStore.getState().setRoute('dev', 'wifi', { pinned: true });
    useRouteStore.getState().setStatus('dev', { health: 'error', detail: 'timed out', signal: null, unreachable: true });
    useAppStore.getState().setScanSnapshot(snapshot(reach === null ? [] : [session('dev', { name: 'Porch', ...reach })]));
    render(<NotControllable deviceId="dev" />);
    const button = screen.queryByRole('button', { name: 'Use Bluetooth' });
    if (!offered) {
      expect(screen.getByText('Connect to a device to configure WiFi.')).toBeTruthy();
      expect(button).toBeNull();
      return;
    }
    expect(screen.getByRole('alert').textContent).toContain("Can't reach Porch over WiFi — it may have left the network. Its WiFi settings can be changed over Bluetooth.");
    fireEvent.click(button!);
    expect(useRouteStore.getState().routeByDevice.dev).toBe('ble');
  });

  it('keeps the failure\'s words and "Use Bluetooth" while the route is checked again, and drops them once Bluetooth no longer reaches it', () => {
    useRouteStore.getState().setRoute('dev', 'wifi', { pinned: true });
    useRouteStore.getState().setStatus('dev', { health: 'error', detail: 'timed out', signal: null, unreachable: true });
    useAppStore.getState().setScanSnapshot(snapshot([session('dev', { name: 'Porch', connectionState: 'connected' })]));
    render(<NotControllable deviceId="dev" />);
    const before = screen.getByRole('button', { name: 'Use Bluetooth' });
    act(() => useRouteStore.getState().setStatus('dev', DISCOVERING));
    expect(screen.getByRole('alert').textContent).toContain("Can't reach Porch over WiFi");
    expect(screen.getByRole('button', { name: 'Use Bluetooth' })).toBe(before);
    act(() => useAppStore.getState().setScanSnapshot(snapshot([session('dev', { name: 'Porch' })])));
    expect(screen.queryByRole('button', { name: 'Use Bluetooth' })).toBeNull();
    expect(screen.getByText('Connect to a device to configure WiFi.')).toBeTruthy();
  });
});

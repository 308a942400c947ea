import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { accountListBackoff, CloudDevicesProvider, CloudSessionProvider } from '../../cloud/CloudProviders';
import { initialAppFields, useAppStore } from '../../stores/appStore';
import { resetAutoConnectMarks } from '../../stores/autoConnectMarks';
import { DEMO_DEVICE_ID, DEMO_DEVICE_NAME, INITIAL_SCAN_MESSAGE } from '../../stores/constants';
import { ShowEditorProvider, useShowEditor } from '../../stores/ShowEditorProvider';
import { initialRouteFields, useRouteStore } from '../../stores/routeStore';
import { deferred, installFakeBridge, type FakeBridge } from '../../testing/fakeBridge';
import { session, snapshot } from '../../testing/fixtures';
import { deviceManagerSubtitle, factoryResetDevice, renameDevice, startTimedBleScan } from '../../app/deviceActions';
import { DevicesView } from './DevicesView';
import { sweepSummary } from './useNetworkSweep';
import type { SweepResult } from '../../routes/types';
import type { BleDeviceSession } from '../../bridge/types';
import type { RouteStatus } from '../../routes/types';
import { SHARED_KEY } from '../../routes/lanKey';
import { DISCOVERING } from '../../routes/probe';
import { useDiscardGuard } from '../../stores/discardGuard';
import { LanStatusListener } from '../../faults/LanStatusListener';
import { REPORTS_REFUSED } from '../../routes/statusRefusals';
import { useLanStore } from '../../stores/lanStore';

let bridge: FakeBridge;
let uninstall: () => void;
let opened: string[];

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  useAppStore.setState(initialAppFields());
  useRouteStore.setState(initialRouteFields());
  resetAutoConnectMarks();
  ({ bridge, uninstall } = installFakeBridge());
  opened = [];
  accountListBackoff.clearAll();
  for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function OpenDevice() {
  const { timelineDeviceId } = useShowEditor();
  return <output data-testid="open-device">{timelineDeviceId ?? ''}</output>;
}

function Harness() {
  const { setTimelineDeviceId } = useShowEditor();
  return (
    <>
      <DevicesView
        onOpenDevice={(id) => {
          setTimelineDeviceId(id);
          opened.push(id);
        }}
      />
      <OpenDevice />
    </>
  );
}

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

async function show(sessions = snapshot(), managed: Array<{ deviceId: string; name?: string }> = []) {
  useAppStore.getState().storeManagedDevices([...managed, ...useAppStore.getState().cachedManagedDevices]);
  useAppStore.getState().setScanSnapshot(sessions);
  render(
    <CloudSessionProvider>
      <CloudDevicesProvider>
        <ShowEditorProvider>
          <Harness />
        </ShowEditorProvider>
      </CloudDevicesProvider>
    </CloudSessionProvider>,
  );
  await flush();
}

const card = (deviceId: string) => document.querySelector<HTMLElement>(`[data-device-id="${deviceId}"]`)!;
const openDeviceId = () => screen.getByTestId('open-device').textContent;

describe("the account's device list", () => {
  it('is asked for again after a failure only after a pause that doubles: 5 s, 10 s, 20 s…', async () => {
    const now = Date.now();
    bridge.credentials.set('cloud-session', JSON.stringify({ accessToken: 't', refreshToken: 'r', idToken: null, expiresAt: now + 3600_000, updatedAt: now }));
    bridge.on('cloud_list_devices', () => new Promise((_resolve, reject) => setTimeout(() => reject('offline'), 20)));
    await show();
    const asked = () => bridge.callsOf('cloud_list_devices').length;
    // Rendering between steps, as the browser does.
    const run = async (ms: number) => {
      for (let t = 0; t < ms; t += 100) await act(() => vi.advanceTimersByTimeAsync(100));
    };
    await run(4000);
    expect(asked()).toBe(1);
    await run(56000);
    // At 0, 5, 15 and 35 s; the next one waits until 75 s.
    expect(asked()).toBe(4);
  });
});

describe('the SCAN WIFI line', () => {
  const managed = [{ deviceId: 'm-1', name: 'Stage left' }];
  const result = (overrides: Partial<SweepResult>): SweepResult => ({ onNetwork: 0, found: [], promoted: [], failed: [], busy: false, browseError: null, ...overrides });
  it.each<[string, Partial<SweepResult>, string]>([
    ['names who was found', { onNetwork: 1, found: ['Demo Controller (Brava)'], failed: [{ deviceId: 'm-1', detail: 'Not found on network' }] },
      'WiFi: 1 device(s) on the network · found Demo Controller (Brava) · Stage left: Not found on network'],
    ['nothing found, nothing to change', {}, 'WiFi: 0 device(s) on the network · nothing to change'],
    ['a switch', { onNetwork: 2, found: ['Stage left', 'Demo Controller (Brava)'], promoted: ['m-1'] },
      'WiFi: 2 device(s) on the network · found Stage left, Demo Controller (Brava) · 1 switched to WiFi'],
  ])('%s', (_what, overrides, line) => {
    expect(sweepSummary(result(overrides), managed)).toBe(line);
  });
});

describe('the card grid', () => {
  it('says in words when the WiFi route finds nothing answering, and offers Bluetooth, which reaches the device, in one click that opens it', async () => {
    useRouteStore.getState().setRoute('m-1', 'wifi', { pinned: true });
    const failed = { health: 'error', detail: 'TCP :5886 error: End of file (sending 111 B)', signal: null, unreachable: true } as const;
    useRouteStore.getState().setStatus('m-1', failed);
    bridge.on('connect_ble_device', () => new Promise(() => undefined));
    await show(snapshot([session('m-1', { name: 'Stage left', connectionState: 'connected' })]), [{ deviceId: 'm-1', name: 'Stage left' }]);
    const shown = within(card('m-1'));
    expect(shown.getByRole('alert').textContent).toContain("Can't reach Stage left over WiFi — it may have left the network.");
    expect(shown.getByText('Not reachable over WiFi')).toBeTruthy();
    expect(card('m-1').outerHTML).not.toContain('TCP');
    fireEvent.click(shown.getByRole('button', { name: 'Use Bluetooth' }));
    expect(useRouteStore.getState().routeByDevice['m-1']).toBe('ble');
    expect(useRouteStore.getState().pinnedByDevice['m-1']).toBeDefined();
    expect(opened).toEqual(['m-1']);
  });

  it.each<[string, RouteStatus, Partial<BleDeviceSession> | null, string, boolean]>([
    // Nothing answered, nothing announced, no address told: the sentence says so, the chip keeps the route's words.
    ['not found, linked', { health: 'error', detail: 'Not found on network', full: 'No Zelvo device answered on this network.', signal: null }, { connectionState: 'connected' }, 'No Zelvo device answered on this network.', true],
    ['a key problem, seen advertising', { health: 'error', detail: 'WiFi key shared with another device', full: SHARED_KEY, signal: null }, { lastSeenRssi: -70 }, SHARED_KEY, true],
    // Listed from an earlier scan, neither linked nor heard now: Bluetooth would not reach it.
    ['unreachable, listed but not in range', { health: 'error', detail: 'timed out', signal: null, unreachable: true }, {}, "Can't reach Stage left over WiFi", false],
    ['unreachable, no session', { health: 'error', detail: 'timed out', signal: null, unreachable: true }, null, "Can't reach Stage left over WiFi", false],
  ])('a WiFi route that cannot reach the device (%s) says why, and offers Bluetooth only when it reaches the device now', async (_what, status, reach, words, offered) => {
    useRouteStore.getState().setRoute('m-1', 'wifi', { pinned: true });
    useRouteStore.getState().setStatus('m-1', status);
    bridge.on('connect_ble_device', () => new Promise(() => undefined));
    const sessions = reach === null ? [] : [session('m-1', { name: 'Stage left', ...reach })];
    await show(snapshot(sessions), [{ deviceId: 'm-1', name: 'Stage left' }]);
    const shown = within(card('m-1'));
    expect(shown.getByRole('alert').textContent).toContain(words);
    if (!status.unreachable) {
      const chip = shown.getByText(status.detail!);
      expect(chip.getAttribute('title')).toBe(status.full);
    }
    expect(shown.queryByRole('button', { name: 'Use Bluetooth' }) !== null).toBe(offered);
  });

  describe('while a WiFi route that failed is checked again', () => {
    const UNREACHABLE: RouteStatus = { health: 'error', detail: 'timed out', signal: null, unreachable: true };
    const NOT_FOUND: RouteStatus = { health: 'error', detail: 'Not found on network', full: 'No Zelvo device answered on this network.', signal: null };
    const NO_KEY: RouteStatus = { health: 'error', detail: 'WiFi key shared with another device', full: SHARED_KEY, signal: null };
    const LINKED: Partial<BleDeviceSession> = { connectionState: 'connected' };
    const HEARD: Partial<BleDeviceSession> = { lastSeenRssi: -70 };
    const RECHECKS: ReadonlyArray<readonly [string, RouteStatus]> = [
      // The periodic probe and SCAN WIFI say "Discovering…"; choosing WiFi again says "Checking…".
      ['the periodic probe', DISCOVERING],
      ['WiFi chosen again', { health: 'validating', detail: 'Checking\u2026', signal: null }],
    ];

    async function failedThenRechecked(failure: RouteStatus, reach: Partial<BleDeviceSession>, recheck: RouteStatus) {
      useRouteStore.getState().setRoute('m-1', 'wifi', { pinned: true });
      useRouteStore.getState().setStatus('m-1', failure);
      bridge.on('connect_ble_device', () => new Promise(() => undefined));
      await show(snapshot([session('m-1', { name: 'Stage left', ...reach })]), [{ deviceId: 'm-1', name: 'Stage left' }]);
      const before = within(card('m-1')).getByRole('button', { name: 'Use Bluetooth' });
      await act(async () => useRouteStore.getState().setStatus('m-1', recheck));
      return before;
    }

    it.each<[string, RouteStatus, Partial<BleDeviceSession>, string]>([
      ['unreachable, linked', UNREACHABLE, LINKED, "Can't reach Stage left over WiFi — it may have left the network."],
      ['not found, heard advertising', NOT_FOUND, HEARD, 'No Zelvo device answered on this network.'],
      ['no key, linked', NO_KEY, LINKED, SHARED_KEY],
    ])('after a failure (%s) its words and "Use Bluetooth" stay under the pointer, the chip saying it checks again', async (_what, failure, reach, words) => {
      for (const [, recheck] of RECHECKS) {
        cleanup();
        useRouteStore.setState(initialRouteFields());
        const before = await failedThenRechecked(failure, reach, recheck);
        const shown = within(card('m-1'));
        expect(shown.getByRole('alert').textContent).toContain(words);
        // The very button, not a new one: the pointer on it stays on it.
        expect(shown.getByRole('button', { name: 'Use Bluetooth' })).toBe(before);
        expect(shown.getByText(recheck.detail!)).toBeTruthy();
        // It fails again: the same words, the same button.
        await act(async () => useRouteStore.getState().setStatus('m-1', failure));
        expect(shown.getByRole('alert').textContent).toContain(words);
        expect(shown.getByRole('button', { name: 'Use Bluetooth' })).toBe(before);
      }
    });

    it.each<[string, () => void]>([
      ['Bluetooth no longer reaches it', () => useAppStore.getState().setScanSnapshot(snapshot([session('m-1', { name: 'Stage left' })]))],
      ['Bluetooth no longer lists it', () => useAppStore.getState().setScanSnapshot(snapshot([]))],
      ['the check succeeds', () => useRouteStore.getState().setStatus('m-1', { health: 'connected', detail: 'LAN 10.0.0.5', signal: -60 })],
    ])('the words and the way back go at once when %s', async (_what, step) => {
      await failedThenRechecked(UNREACHABLE, LINKED, DISCOVERING);
      await act(async () => step());
      const shown = within(card('m-1'));
      expect(shown.queryByRole('button', { name: 'Use Bluetooth' })).toBeNull();
      expect(card('m-1').textContent).not.toContain("Can't reach Stage left over WiFi");
    });

    it('a failure from before the device was put on Bluetooth is not shown while WiFi, chosen again, is checked', async () => {
      await failedThenRechecked(UNREACHABLE, LINKED, DISCOVERING);
      await act(async () => useRouteStore.getState().setStatus('m-1', UNREACHABLE));
      fireEvent.click(within(card('m-1')).getByRole('button', { name: 'Use Bluetooth' }));
      await act(async () => {
        useRouteStore.getState().setRoute('m-1', 'wifi', { pinned: true });
        useRouteStore.getState().setStatus('m-1', { health: 'validating', detail: 'Checking\u2026', signal: null });
      });
      expect(within(card('m-1')).queryByRole('button', { name: 'Use Bluetooth' })).toBeNull();
      expect(card('m-1').textContent).not.toContain("Can't reach Stage left over WiFi");
    });
  });

  describe('while a WiFi route is checked again', () => {
    const READING: RouteStatus = { health: 'connected', detail: 'LAN 10.0.0.5', signal: -52 };
    const FAILED: RouteStatus = { health: 'error', detail: 'timed out', signal: null, unreachable: true };
    const CHECKING: RouteStatus = { health: 'validating', detail: 'Checking\u2026', signal: null };
    const AGAIN: RouteStatus = { health: 'connected', detail: 'LAN 10.0.0.5', signal: -71 };

    // What the card shows after each status in turn: its state line and the WiFi reading, if any.
    it.each<[string, RouteStatus[], string, string | null]>([
      ['connected, checked in full (SCAN WIFI)', [READING, DISCOVERING], 'Connecting...', 'Signal: Good (-52 dBm) via WiFi'],
      ['connected, WiFi chosen again', [READING, CHECKING, DISCOVERING], 'Connecting...', 'Signal: Good (-52 dBm) via WiFi'],
      ['connected, the check finds a new reading', [READING, DISCOVERING, AGAIN], 'Connected', 'Signal: Weak (-71 dBm) via WiFi'],
      ['connected, the check fails', [READING, DISCOVERING, FAILED], 'Available', null],
      ['failed, the periodic probe', [FAILED, DISCOVERING], 'Available', null],
      ['failed, WiFi chosen again', [FAILED, CHECKING, DISCOVERING], 'Available', null],
      ['failed, the check succeeds', [FAILED, DISCOVERING, READING], 'Connected', 'Signal: Good (-52 dBm) via WiFi'],
      ['first check, nothing known yet', [DISCOVERING], 'Connecting...', null],
      ['first check after WiFi was chosen', [CHECKING, DISCOVERING], 'Connecting...', null],
    ])('%s', async (_what, statuses, line, reading) => {
      useRouteStore.getState().setRoute('m-1', 'wifi', { pinned: true });
      bridge.on('connect_ble_device', () => new Promise(() => undefined));
      await show(snapshot([session('m-1', { name: 'Stage left', lastSeenRssi: -70 })]), [{ deviceId: 'm-1', name: 'Stage left' }]);
      for (const status of statuses) await act(async () => useRouteStore.getState().setStatus('m-1', status));
      expect(card('m-1').querySelector('.dm-card-state')!.textContent).toBe(line);
      expect(card('m-1').querySelector('.dm-signal')?.getAttribute('title') ?? null).toBe(reading);
    });
  });

  it('says when the status listener refuses a controller for a counter that went back, and gives it a key of its own at its next Bluetooth link', async () => {
    bridge.on('ble_provision_lan_key', (args) => String(args.keyB64));
    await show(snapshot([session('m-1', { name: 'Stage left', connectionState: 'disconnected' })]), [{ deviceId: 'm-1', name: 'Stage left' }]);
    render(<LanStatusListener />);
    await flush();
    await act(async () => bridge.emit('lan-status-refused', { deviceId: 'm-1', reason: 'replay' }));
    expect(within(card('m-1')).getByText(REPORTS_REFUSED)).toBeTruthy();
    expect(bridge.callsOf('ble_provision_lan_key')).toEqual([]);

    const linked = session('m-1', { name: 'Stage left', connectionState: 'connected', commandCharacteristicReady: true, notificationsSubscribed: true });
    bridge.answer('get_ble_scan_snapshot', snapshot([linked]));
    await act(async () => useAppStore.getState().setScanSnapshot(snapshot([linked])));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    const pushed = bridge.callsOf('ble_provision_lan_key');
    expect(pushed).toHaveLength(1);
    expect(useLanStore.getState().keyByDevice['m-1']).toBe(pushed[0]!.keyB64);
    expect(within(card('m-1')).queryByText(REPORTS_REFUSED)).toBeNull();
  });

  it('lists managed cards in list order, then nearby ones, with picture, badge and state', async () => {
    useRouteStore.getState().setStatus(DEMO_DEVICE_ID, { health: 'connected', detail: null, signal: -48 });
    bridge.on('connect_ble_device', () => new Promise(() => undefined));
    await show(
      snapshot([
        session('near-secure', { name: 'Zelvo-Varlo-7', status: 'adopt', isAdoptionProtocol: true }),
        session('m-1', { name: 'Stage left', connectionState: 'connected' }),
        session('near-legacy', { name: 'ZELVO-OLD', status: 'adopt' }),
      ]),
      [{ deviceId: 'm-1', name: 'cached' }, { deviceId: 'm-gone', name: 'Shed' }],
    );
    const ids = [...document.querySelectorAll('.dm-card')].map((el) => el.getAttribute('data-device-id'));
    expect(ids).toEqual(['m-1', 'm-gone', DEMO_DEVICE_ID, 'near-secure', 'near-legacy']);

    const paired = within(card('m-1'));
    expect(paired.getByRole('img').getAttribute('alt')).toBe('Stage left');
    expect(paired.getByText('Paired').className).toBe('dm-badge paired');
    expect(paired.getByText('Connected')).toBeTruthy();
    expect(paired.getByRole('button', { name: 'Open' })).toBeTruthy();
    expect(paired.getByRole('button', { name: 'Remove Stage left' }).getAttribute('title')).toBe('Remove device');

    // Out of range: no session, so nothing to open.
    const offline = within(card('m-gone'));
    expect(offline.getByText('Managed')).toBeTruthy();
    expect(offline.getByText('Offline')).toBeTruthy();
    expect(offline.getByText('Not visible')).toBeTruthy();
    expect(offline.queryByRole('button', { name: 'Open' })).toBeNull();

    const demo = within(card(DEMO_DEVICE_ID));
    expect(demo.getByText(DEMO_DEVICE_NAME)).toBeTruthy();
    expect(demo.getByText('Connected')).toBeTruthy();
    expect(demo.getByText('Connected via WiFi').className).toBe('conn-chip conn-chip-ok');
    expect(demo.getByRole('button', { name: 'Open' })).toBeTruthy();
    expect(demo.queryByRole('button', { name: /^Remove/ })).toBeNull();
    expect(card(DEMO_DEVICE_ID).querySelector('.dm-signal')!.getAttribute('title')).toBe('Signal: Excellent (-48 dBm) via WiFi');

    const secure = within(card('near-secure'));
    expect(secure.getByRole('img').getAttribute('src')).toBe('/zelvo-varlo.png');
    expect(secure.getByText('Adopt')).toBeTruthy();
    expect(secure.getByText('Ready to adopt')).toBeTruthy();
    expect(secure.getByRole('button', { name: 'Add device' })).toBeTruthy();
    expect(secure.queryByRole('button', { name: /Remove/ })).toBeNull();

    const legacy = within(card('near-legacy'));
    expect(legacy.getByText('Legacy device (firmware too old)')).toBeTruthy();
    expect(legacy.queryByRole('button', { name: 'Add device' })).toBeNull();
    // Nothing on the card invites an adoption its hint says cannot happen.
    expect(legacy.queryByText('Ready to adopt')).toBeNull();
    expect(legacy.getByText('Available')).toBeTruthy();
    // It says what the user can do, on the card and as its tooltip.
    expect(legacy.getByText(/^Its firmware predates secure pairing, so it can't be added here\. Update the controller to current firmware/)).toBeTruthy();
    expect(card('near-legacy').querySelector('.dm-legacy')!.getAttribute('title')).toMatch(/^Its firmware predates secure pairing/);

    fireEvent.click(demo.getByRole('button', { name: 'Open' }));
    expect(opened).toEqual([DEMO_DEVICE_ID]);
    expect(openDeviceId()).toBe(DEMO_DEVICE_ID);
  });

  it('renders device names and native errors as text, never markup', async () => {
    const name = '<img src=x onerror="alert(1)">';
    bridge.fail('probe_device_auth', '<b>refused</b>');
    await show(snapshot([session('near', { name, status: 'adopt', isAdoptionProtocol: true })]));
    expect(screen.getByText(name)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Add device' }));
    await flush();
    expect(within(card('near')).getByRole('alert').textContent).toBe('<b>refused</b>');
    expect(document.querySelector('.dm-card b')).toBeNull();
  });

  it('toggles one connection menu and pins the chosen route', async () => {
    bridge.on('connect_ble_device', () => new Promise(() => undefined));
    await show(snapshot([session('m-1', { name: 'One', connectionState: 'connected' })]), [{ deviceId: 'm-1' }]);
    const one = within(card('m-1'));
    fireEvent.click(one.getByRole('button', { name: 'Connection type: BLE ▾' }));
    expect(one.getAllByRole('menuitemradio').map((item) => item.textContent)).toEqual(['● Bluetooth', '○ WiFi']);
    fireEvent.click(within(card(DEMO_DEVICE_ID)).getByRole('button', { name: /Connection type/ }));
    expect(screen.getAllByRole('menu')).toHaveLength(1);
    fireEvent.click(within(card(DEMO_DEVICE_ID)).getByRole('button', { name: /Connection type/ }));

    fireEvent.click(one.getByRole('button', { name: /Connection type/ }));
    fireEvent.click(one.getByRole('menuitemradio', { name: '○ WiFi' }));
    expect(useRouteStore.getState().pinnedByDevice['m-1']).toBe('wifi');
    expect(one.getByText('Checking…').className).toBe('conn-chip conn-chip-info');
    expect(screen.queryByRole('menu')).toBeNull();
  });
});

describe('automatic connect', () => {
  it('connects a disconnected managed device, never the demo, a PIN-locked or the open device', async () => {
    bridge.on('connect_ble_device', () => new Promise(() => undefined));
    const sessions = (openState: 'connected' | 'disconnected') =>
      snapshot(
        [session('m-open', { connectionState: openState }), session('m-ok', { name: 'Ok' }), session('m-pin'), session('m-busy', { connectionState: 'connecting' })],
        { pinRequiredDeviceIds: ['m-pin'] },
      );
    await show(sessions('connected'), [{ deviceId: 'm-ok', name: 'Ok' }, { deviceId: 'm-pin' }, { deviceId: 'm-open' }, { deviceId: 'm-busy' }]);
    fireEvent.click(within(card('m-open')).getByRole('button', { name: 'Open' }));
    // The open device's own cycle reconnects it, not the Device Manager.
    act(() => useAppStore.getState().setScanSnapshot(sessions('disconnected')));
    await flush();
    expect(bridge.callsOf('connect_ble_device')).toEqual([{ deviceId: 'm-ok' }]);
    expect(useAppStore.getState().scanMessage).toBe('Connecting to Ok…');
  });

  it('shows a failure at once, its native text only after 10 s, and not at all when a retry succeeds first', async () => {
    let fail = true;
    bridge.on('connect_ble_device', () => (fail ? Promise.reject('GATT timeout') : snapshot([session('m-1', { connectionState: 'connected' })])));
    await show(snapshot([session('m-1'), session('m-2')]), [{ deviceId: 'm-1', name: 'One' }, { deviceId: 'm-2', name: 'Two' }]);
    expect(useAppStore.getState().scanMessage).toMatch(/^Connection to (One|Two) failed\.$/);
    expect(screen.queryByText('GATT timeout')).toBeNull();

    // A retry within the 5 s spacing is not made, whatever the snapshot does.
    act(() => useAppStore.getState().setScanSnapshot(snapshot([session('m-1'), session('m-2')])));
    await flush();
    expect(bridge.callsOf('connect_ble_device')).toHaveLength(2);

    await act(() => vi.advanceTimersByTimeAsync(5000));
    fail = false;
    act(() => useAppStore.getState().setScanSnapshot(snapshot([session('m-1')])));
    await flush();
    expect(bridge.callsOf('connect_ble_device').at(-1)).toEqual({ deviceId: 'm-1' });

    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(within(card('m-1')).queryByText('GATT timeout')).toBeNull();
    expect(within(card('m-2')).getByText('GATT timeout')).toBeTruthy();
  });
});

describe('automatic connect across visits', () => {
  it('does not start a second connect when the Device Manager is left and shown again meanwhile', async () => {
    const connect = deferred();
    bridge.on('connect_ble_device', () => connect.promise);
    await show(snapshot([session('m-1')]), [{ deviceId: 'm-1', name: 'One' }]);
    expect(bridge.callsOf('connect_ble_device')).toHaveLength(1);
    cleanup();
    await act(() => vi.advanceTimersByTimeAsync(6000));
    await show(snapshot([session('m-1')]));
    expect(bridge.callsOf('connect_ble_device')).toHaveLength(1);

    connect.reject('GATT timeout');
    await flush();
    act(() => useAppStore.getState().setScanSnapshot(snapshot([session('m-1', { name: 'One again' })])));
    await flush();
    expect(bridge.callsOf('connect_ble_device')).toHaveLength(2);
  });
});

describe('pairing', () => {
  it("an adoption that ends leaves a later adoption's mark alone", async () => {
    const first = deferred();
    const second = deferred();
    bridge.on('probe_device_auth', (args) => (args.peripheralId === 'near-a' ? first.promise : second.promise));
    await show(
      snapshot([
        session('near-a', { name: 'ZELVO-000A', status: 'adopt', isAdoptionProtocol: true }),
        session('near-b', { name: 'ZELVO-000B', status: 'adopt', isAdoptionProtocol: true }),
      ]),
    );
    fireEvent.click(within(card('near-a')).getByRole('button', { name: 'Add device' }));
    fireEvent.click(within(card('near-b')).getByRole('button', { name: 'Add device' }));
    first.reject('the device did not answer');
    await flush();
    expect(within(card('near-b')).getByRole('button', { name: 'Adopting…' }).hasAttribute('disabled')).toBe(true);
    second.reject('the device did not answer');
    await flush();
    expect(within(card('near-b')).getByRole('button', { name: 'Add device' })).toBeTruthy();
  });


  const nearby = (name = 'ZELVO-5C1D') => snapshot([session('near', { name, status: 'adopt', isAdoptionProtocol: true })]);

  it('probes, shows the instruction for the model, enrols, connects and opens the device', async () => {
    const probe = deferred();
    bridge
      .on('probe_device_auth', () => probe.promise)
      .answer('adopt_v3', { kind: 'enrolled', slot: 1, serial: 'ZV-1' })
      .on('connect_ble_device', () => snapshot([session('near', { connectionState: 'connected' })]));
    await show(nearby());
    fireEvent.click(screen.getByRole('button', { name: 'Add device' }));
    expect(screen.getByRole('button', { name: 'Adopting…' }).hasAttribute('disabled')).toBe(true);
    probe.resolve({ authModel: 'v3', serial: 'ZV-1', model: 'varlo' });
    await flush();

    const dialog = screen.getByRole('dialog', { name: 'Pair ZELVO-5C1D' });
    expect(within(dialog).getByText(/Hold the reset button for 5 seconds/)).toBeTruthy();
    expect(within(dialog).getByText(/Don't hold it for 30 seconds/)).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Pair' }));
    await flush();

    expect(bridge.callsOf('adopt_v3')).toEqual([{ peripheralId: 'near', peerLabel: 'ZELVO-5C1D' }]);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(useAppStore.getState().cachedManagedDevices.map((e) => e.deviceId)).toEqual([DEMO_DEVICE_ID, 'near']);
    expect(JSON.parse(localStorage.getItem('zelvo.managedDevices') ?? localStorage.getItem(localStorage.key(0)!)!)).toContainEqual({
      deviceId: 'near',
      name: 'ZELVO-5C1D',
    });
    expect(opened).toEqual(['near']);
  });

  it('keeps the dialog for a device not in pairing mode and for a full store, with the right texts', async () => {
    const results: unknown[] = [
      { kind: 'notPairable', serial: 'ZV-1', variant: 'zelvo-lumo-mp3' },
      { kind: 'storeFull', serial: 'ZV-1' },
    ];
    bridge.answer('probe_device_auth', { authModel: 'v3', serial: 'ZV-1', model: '' }).on('adopt_v3', () => results.shift());
    await show(nearby('ZELVO-5C1D'));
    fireEvent.click(screen.getByRole('button', { name: 'Add device' }));
    await flush();
    const dialog = screen.getByRole('dialog');
    // The name carries the product word: the flagship's keypad instruction.
    expect(within(dialog).getByText('Hold Record + Output 1 on the keypad together for 5 seconds.')).toBeTruthy();

    fireEvent.click(within(dialog).getByRole('button', { name: 'Pair' }));
    await flush();
    expect(within(screen.getByRole('dialog')).getByText(/On some Lumo controllers/)).toBeTruthy();
    // The refusal is said in the dialog, not behind it.
    expect(within(screen.getByRole('dialog')).getByRole('alert').textContent).toBe('ZELVO-5C1D is not in pairing mode \u2014 hold its pairing button and try again.');

    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Pair' }));
    await flush();
    expect(within(screen.getByRole('dialog')).getByRole('alert').textContent).toMatch(/^This device is already paired with the maximum number of computers\./);
    expect(useAppStore.getState().cachedManagedDevices).toHaveLength(1);
  });

  it.each([
    ['a probe', 'probe_device_auth'],
    ['an enrolment', 'adopt_v3'],
  ])('leads %s refused for old firmware to the SD-card dialog', async (_label, command) => {
    bridge.answer('probe_device_auth', { authModel: 'v3', serial: 'ZV-1', model: 'brava' }).fail(command, 'FIRMWARE_UPDATE_REQUIRED:  v1.2 too old ');
    await show(nearby('Zelvo-Torvi-2'));
    fireEvent.click(screen.getByRole('button', { name: 'Add device' }));
    await flush();
    if (command === 'adopt_v3') {
      fireEvent.click(screen.getByRole('button', { name: 'Pair' }));
      await flush();
    }
    const dialog = screen.getByRole('dialog', { name: 'Update firmware via SD card' });
    expect(within(dialog).getByText('v1.2 too old')).toBeTruthy();
    expect(dialog.textContent).toContain("Zelvo-Torvi-2's firmware is too old to pair over Bluetooth.");
    fireEvent.click(within(dialog).getByRole('button', { name: 'Close' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('shows an app-update refusal without its prefix, on the card and in the dialog', async () => {
    bridge.fail('probe_device_auth', 'APP_UPDATE_REQUIRED: Update this app first.');
    await show(nearby());
    fireEvent.click(screen.getByRole('button', { name: 'Add device' }));
    await flush();
    expect(within(card('near')).getByRole('alert').textContent).toBe('Update this app first.');

    bridge.answer('probe_device_auth', { authModel: 'v3', serial: 'ZV-1', model: 'brava' }).fail('adopt_v3', 'APP_UPDATE_REQUIRED: Newer app.');
    fireEvent.click(screen.getByRole('button', { name: 'Add device' }));
    await flush();
    expect(within(card('near')).queryByRole('alert')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Pair' }));
    await flush();
    expect(within(screen.getByRole('dialog')).getByRole('alert').textContent).toBe('Newer app.');
    expect(screen.getByRole('button', { name: 'Pair' }).hasAttribute('disabled')).toBe(false);
  });
});

describe('the firmware download', () => {
  async function openSdDialog(name: string) {
    bridge.fail('probe_device_auth', 'FIRMWARE_UPDATE_REQUIRED:');
    await show(snapshot([session('near', { name, status: 'adopt', isAdoptionProtocol: true })]));
    fireEvent.click(screen.getByRole('button', { name: 'Add device' }));
    await flush();
    return within(screen.getByRole('dialog'));
  }

  it('cannot start without a known model', async () => {
    const dialog = await openSdDialog('Garage box');
    expect(dialog.getByRole('button', { name: 'Download latest firmware' }).hasAttribute('disabled')).toBe(true);
    expect(dialog.getByText("Couldn't determine this device's model.")).toBeTruthy();
  });

  it('passes the catalogue checksum and size along and reports the saved path', async () => {
    bridge
      .answer('cloud_get_firmware_latest', { version: '2.4.1', url: 'https://fw.test/x', variant: 'zelvo-lumo-mp3', sha256: 'ab'.repeat(32), size: 123456 })
      .answer('cloud_download_firmware_to_disk', '/home/u/zelvo-lumo-mp3-v2.4.1.bin');
    const dialog = await openSdDialog('Lumo 3');
    fireEvent.click(dialog.getByRole('button', { name: 'Download latest firmware' }));
    await flush();
    expect(bridge.callsOf('cloud_get_firmware_latest')).toEqual([{ variant: 'zelvo-lumo-mp3' }]);
    expect(bridge.callsOf('cloud_download_firmware_to_disk')).toEqual([
      { downloadUrl: 'https://fw.test/x', defaultName: 'zelvo-lumo-mp3-v2.4.1.bin', sha256: 'ab'.repeat(32), size: 123456 },
    ]);
    expect(dialog.getByRole('status').textContent).toBe('✓ Saved to /home/u/zelvo-lumo-mp3-v2.4.1.bin — copy it to the SD card root.');
  });

  it.each([
    ['not_found', 'No firmware has been published for this model yet.'],
    ['checksum mismatch', "Couldn't download the firmware: checksum mismatch"],
  ])('words a %s failure', async (text, shown) => {
    bridge.fail('cloud_get_firmware_latest', text);
    const dialog = await openSdDialog('Zelvo-Varlo-1');
    fireEvent.click(dialog.getByRole('button', { name: 'Download latest firmware' }));
    await flush();
    expect(dialog.getByRole('alert').textContent).toBe(shown);
    expect(dialog.getByRole('button', { name: 'Download latest firmware' }).hasAttribute('disabled')).toBe(false);
  });
});

describe('removal', () => {
  it('enables "Remove Device" only once acknowledged, starts unticked on reopen, and clears the open device', async () => {
    bridge.on('connect_ble_device', () => new Promise(() => undefined)).on('unmanage_ble_device', () => snapshot());
    await show(snapshot([session('m-1', { name: 'One', connectionState: 'connected' })]), [{ deviceId: 'm-1', name: 'One' }]);
    fireEvent.click(screen.getByRole('button', { name: 'Open' }));
    expect(openDeviceId()).toBe('m-1');

    const openRemove = () => fireEvent.click(screen.getByRole('button', { name: 'Remove One' }));
    openRemove();
    let dialog = within(screen.getByRole('dialog', { name: 'Remove Device' }));
    expect(dialog.getByText(/This removes One from this application only\./)).toBeTruthy();
    expect(dialog.getByRole('button', { name: 'Remove Device' }).hasAttribute('disabled')).toBe(true);
    fireEvent.click(dialog.getByRole('checkbox'));
    expect(dialog.getByRole('button', { name: 'Remove Device' }).hasAttribute('disabled')).toBe(false);
    fireEvent.click(dialog.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('dialog')).toBeNull();

    openRemove();
    dialog = within(screen.getByRole('dialog'));
    expect((dialog.getByRole('checkbox') as HTMLInputElement).checked).toBe(false);
    fireEvent.click(dialog.getByRole('checkbox'));
    fireEvent.click(dialog.getByRole('button', { name: 'Remove Device' }));
    await flush();
    expect(openDeviceId()).toBe('');
    expect(bridge.callsOf('unmanage_ble_device')).toEqual([{ deviceId: 'm-1' }]);
    expect(useAppStore.getState().cachedManagedDevices.map((e) => e.deviceId)).toEqual([DEMO_DEVICE_ID]);
    expect(useAppStore.getState().scanMessage).toBe('Device removed from this application.');
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('asks about the open device\'s unsaved edits before it removes it', async () => {
    bridge.on('connect_ble_device', () => new Promise(() => undefined)).on('unmanage_ble_device', () => snapshot());
    await show(snapshot([session('m-1', { name: 'One', connectionState: 'connected' })]), [{ deviceId: 'm-1', name: 'One' }]);
    fireEvent.click(screen.getByRole('button', { name: 'Open' }));
    useDiscardGuard.getState().setUnsavedTrigger('Door');
    const remove = () => {
      fireEvent.click(screen.getByRole('button', { name: 'Remove One' }));
      const dialog = within(screen.getByRole('dialog', { name: 'Remove Device' }));
      fireEvent.click(dialog.getByRole('checkbox'));
      fireEvent.click(dialog.getByRole('button', { name: 'Remove Device' }));
    };
    remove();
    await flush();
    expect(useDiscardGuard.getState().pending?.trigger).toBe('Door');
    act(() => useDiscardGuard.getState().keepEditing());
    await flush();
    expect(openDeviceId()).toBe('m-1');
    expect(bridge.callsOf('unmanage_ble_device')).toEqual([]);

    remove();
    act(() => useDiscardGuard.getState().discard());
    await flush();
    expect(openDeviceId()).toBe('');
    expect(bridge.callsOf('unmanage_ble_device')).toEqual([{ deviceId: 'm-1' }]);
    useDiscardGuard.getState().forget();
  });

  it.each([
    ['pairs by a button press', true, /^To reconnect this device later, pair it again: .*No factory reset is needed\.$/, 'I understand the device must be paired again to reconnect it.'],
    ['needs its PIN', false, /^Reconnecting this device later requires its current PIN\./, 'I understand the device’s PIN is required to reconnect it later.'],
  ])('tells how a device that %s reconnects', async (_case, isAdoptionProtocol, caution, check) => {
    bridge.on('connect_ble_device', () => new Promise(() => undefined));
    await show(snapshot([session('m-1', { name: 'One', isAdoptionProtocol })]), [{ deviceId: 'm-1', name: 'One' }]);
    fireEvent.click(screen.getByRole('button', { name: 'Remove One' }));
    const dialog = screen.getByRole('dialog', { name: 'Remove Device' });
    expect(dialog.querySelector('.dm-caution')!.textContent).toMatch(caution);
    const box = within(dialog).getByRole('checkbox', { name: check });
    expect(within(dialog).getByRole('button', { name: 'Remove Device' }).hasAttribute('disabled')).toBe(true);
    fireEvent.click(box);
    expect(within(dialog).getByRole('button', { name: 'Remove Device' }).hasAttribute('disabled')).toBe(false);
    if (isAdoptionProtocol) expect(dialog.textContent).not.toContain('PIN');
  });
});

describe('the header', () => {
  it.each([
    ['the start text while a background scan runs', INITIAL_SCAN_MESSAGE, true, 'Scanning for Bluetooth devices…'],
    ['a text from another screen while a scan runs', '', true, 'Scanning for Bluetooth devices…'],
    ['the start text while idle', INITIAL_SCAN_MESSAGE, false, INITIAL_SCAN_MESSAGE],
    ['nothing of its own while idle', '', false, INITIAL_SCAN_MESSAGE],
    ['its own report, scan or not', 'Scan complete.', true, 'Scan complete.'],
  ])('the subtitle shows %s', (_case, message, scanning, text) => {
    expect(deviceManagerSubtitle(message, scanning)).toBe(text);
  });

  it('scans for ten seconds and says so', async () => {
    bridge
      .on('start_ble_scan', () => snapshot([], { isScanning: true }))
      .on('stop_ble_scan', () => snapshot([]));
    await show();
    fireEvent.click(screen.getByRole('button', { name: 'SCAN BLUETOOTH' }));
    await flush();
    expect(screen.getByRole('button', { name: 'Scanning...' }).hasAttribute('disabled')).toBe(true);
    expect(document.querySelector('.dm-subtitle')!.textContent).toBe('BLE scan started. Scanning for 10 seconds...');
    await act(() => vi.advanceTimersByTimeAsync(9999));
    expect(bridge.callsOf('stop_ble_scan')).toHaveLength(0);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(document.querySelector('.dm-subtitle')!.textContent).toBe('Scan complete.');
    expect(screen.getByRole('button', { name: 'SCAN BLUETOOTH' }).hasAttribute('disabled')).toBe(false);
  });

  it('words a failed start and a WiFi sweep', async () => {
    bridge.fail('start_ble_scan', 'No BLE adapter available').answer('get_ble_scan_snapshot', snapshot()).answer('lan_discover', []);
    await show();
    await act(() => startTimedBleScan());
    expect(useAppStore.getState().scanMessage).toBe('Start scan failed: No BLE adapter available');
    expect(useAppStore.getState().scanBusy).toBe(false);

    fireEvent.click(screen.getByRole('button', { name: 'SCAN WIFI' }));
    await flush();
    expect(screen.getByText(/^WiFi: /).textContent).toMatch(/^WiFi: \d+ device\(s\) on the network/);
  });

  it('says on screen that there is no adapter, and what still works, when the scan fails for want of one', async () => {
    bridge.fail('start_ble_scan', 'No system BLE adapter detected. Enable Bluetooth and retry the scan.').answer('get_ble_scan_snapshot', snapshot());
    await show();
    fireEvent.click(screen.getByRole('button', { name: 'SCAN BLUETOOTH' }));
    await flush();
    expect(document.querySelector('.dm-subtitle')!.textContent).toBe(
      'No system BLE adapter detected. Enable Bluetooth and retry the scan. The demo controller and controllers on WiFi still work without Bluetooth.',
    );
    await act(() => vi.advanceTimersByTimeAsync(10000));
    expect(bridge.callsOf('stop_ble_scan')).toHaveLength(0);
  });
});

describe('rename and factory reset', () => {
  it('renames through SET_NAME and clears the rename fields either way', async () => {
    useAppStore.setState({ renameModalDeviceId: 'm-1', renameModalValue: 'New' });
    bridge.on('send_ble_command', () => snapshot());
    await renameDevice('m-1', 'Porch');
    expect(bridge.callsOf('send_ble_command')).toEqual([{ deviceId: 'm-1', commandText: 'SET_NAME:Porch' }]);
    expect(useAppStore.getState().scanMessage).toBe('Device renamed to "Porch".');
    expect(useAppStore.getState()).toMatchObject({ renameModalDeviceId: null, renameModalValue: '' });

    bridge.fail('send_ble_command', 'not connected').answer('get_ble_scan_snapshot', snapshot());
    await renameDevice('m-1', 'Porch');
    expect(useAppStore.getState().scanMessage).toBe('Failed to rename device: not connected');
  });

  it('forgets a reset device here, and keeps it when the device refuses', async () => {
    useAppStore.getState().storeManagedDevices([{ deviceId: 'm-1', name: 'One' }, ...useAppStore.getState().cachedManagedDevices]);
    bridge.fail('adoption_reset_device', 'busy');
    expect(await factoryResetDevice('m-1', 'One')).toBe(false);
    expect(useAppStore.getState().scanMessage).toBe('Factory reset failed: busy');
    expect(useAppStore.getState().cachedManagedDevices).toHaveLength(2);

    bridge.answer('adoption_reset_device', null);
    expect(await factoryResetDevice('m-1', 'One')).toBe(true);
    expect(bridge.callsOf('adoption_reset_device').at(-1)).toEqual({ peripheralId: 'm-1' });
    expect(useAppStore.getState().cachedManagedDevices.map((e) => e.deviceId)).toEqual([DEMO_DEVICE_ID]);
    expect(useAppStore.getState().scanMessage).toBe('One was factory reset and removed.');
  });
});

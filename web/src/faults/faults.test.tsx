import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SidebarFaultBadge } from '../app/SidebarFaultBadge';
import { DEMO_DEVICE_ID } from '../stores/constants';
import { useLanStore } from '../stores/lanStore';
import { useRouteStore } from '../stores/routeStore';
import { deferred } from '../testing/fakeBridge';
import { session, snapshot } from '../testing/fixtures';
import { holdKey, KEY_A, setUpRouteKit, type RouteKit } from '../testing/routeKit';
import { dismissFaults, readDeviceFaults, resetFaultCounters } from './actions';
import { useFaultStore } from './faultStore';
import { LanStatusListener } from './LanStatusListener';
import { HISTORY_HINT, OutputFaultNotice } from './OutputFaultNotice';
import { readStatusReport, type OutputFault } from './report';
import {
  ageText,
  faultLine,
  faultOutputLabel,
  faultSentence,
  faultSummary,
  groupFaults,
  hasUnacknowledged,
  outputFaults,
  triggerNumber,
} from './views';

const EXAMPLE = {
  boot: 'b1',
  up: 120000,
  fault_seq: 3,
  faults: [{ id: 2, kind: 'over', measured: 4.2, threshold: 3, at: 90000, count: 2, active: true }],
};

const report = (payload: unknown) => readStatusReport(payload)!;
const fault = (overrides: Partial<OutputFault> = {}): OutputFault => ({
  outputId: 'output1',
  code: 'OUTPUT_OVERCURRENT',
  severity: 'error',
  measured: 1,
  threshold: 1,
  at: 0,
  count: 1,
  active: true,
  ...overrides,
});

let kit: RouteKit;
beforeEach(() => {
  kit = setUpRouteKit();
  useFaultStore.setState({ reportByDevice: {}, ackByDevice: {} });
});
afterEach(() => {
  cleanup();
  kit.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('reading a status report', () => {
  it('reads the example report into one active high fault with its line and sentence', () => {
    const r = report(JSON.stringify(EXAMPLE));
    expect(r).toMatchObject({ boot: 'b1', up: 120000, show: null });
    expect(r.faults).toEqual([
      { outputId: 'output2', code: 'OUTPUT_OVERCURRENT', severity: 'error', measured: 4.2, threshold: 3, at: 90000, count: 2, active: true },
    ]);
    const summary = faultSummary(r);
    expect(summary).toMatchObject({ state: 'active', tone: 'high', up: 120000 });
    expect(faultLine(r.faults[0]!, r.up)).toBe('Output 2 — 4.20 A against a 3.00 A limit · 2 trips · 30 seconds ago');
    expect(faultSentence(r.faults[0]!, r.up)).toBe(
      'Output 2 over current — 4.20 A against a 3.00 A limit, 2 trips this session, 30 seconds ago',
    );
  });

  it.each([
    ['no fault_seq', { ...EXAMPLE, fault_seq: undefined }],
    ['a text fault_seq', { ...EXAMPLE, fault_seq: '3' }],
    ['an array', [EXAMPLE]],
    ['unparsable text', '{"fault_seq":'],
    ['null', null],
  ])('is no report with %s', (_case, payload) => {
    expect(readStatusReport(payload)).toBeUndefined();
  });

  it.each<[string, Record<string, unknown>, Partial<OutputFault>]>([
    ['under with critical keeps both', { id: 'relay-a', kind: 'under', sev: 'critical' }, { outputId: 'relay-a', code: 'OUTPUT_OPEN_CIRCUIT', severity: 'critical' }],
    ['code wins over kind', { id: 1, code: 'OUTPUT_OPEN_CIRCUIT', kind: 'over' }, { code: 'OUTPUT_OPEN_CIRCUIT', severity: 'warn' }],
    ['another kind is upper-cased', { id: 1, kind: 'thermal' }, { code: 'THERMAL', severity: 'warn' }],
    ['neither gives UNKNOWN', { id: 1, code: '' }, { code: 'UNKNOWN' }],
    ['an unknown severity falls back', { id: 1, kind: 'over', sev: 'fatal' }, { severity: 'error' }],
    ['at_ms stands in for at', { id: 1, at_ms: 500 }, { at: 500 }],
    ['active only when exactly true', { id: 1, active: 'yes' }, { active: false, measured: 0, threshold: 0, count: 0 }],
  ])('fault: %s', (_case, raw, expected) => {
    expect(report({ fault_seq: 1, faults: [raw] }).faults[0]).toMatchObject(expected);
  });

  it('skips faults without an id and reads the show state', () => {
    const r = report({ fault_seq: 1, faults: [{ kind: 'over' }, { id: null }, { id: 4 }], show: { running: true, trigger: 1, ambient: true, trigger_audio: 1 } });
    expect(r.faults.map((f) => f.outputId)).toEqual(['output4']);
    expect(r.show).toEqual({ running: true, trigger: 1, ambient: true, triggerAudio: false });
    expect(triggerNumber(r.show)).toBe(2);
    expect(report({ fault_seq: 1, show: { trigger: 1 } }).show).toBeNull();
    expect(triggerNumber({ running: true, trigger: null, ambient: false, triggerAudio: false })).toBeNull();
    expect(triggerNumber({ running: true, trigger: 1.5, ambient: false, triggerAudio: false })).toBeNull();
  });
});

describe('fault views', () => {
  it('counts a cleared fault with trips as history and one without trips as nothing', () => {
    const cleared = report({ boot: 'b', up: 100000, fault_seq: 1, faults: [{ id: 3, kind: 'under', count: 1, at: 40000, measured: 0.02 }] });
    const summary = faultSummary(cleared);
    expect(summary).toMatchObject({ state: 'history', tone: 'low' });
    expect(faultLine(cleared.faults[0]!, cleared.up)).toBe('Output 3 — 0.02 A drawn · cleared · 1 minute ago');
    expect(faultSentence(cleared.faults[0]!, cleared.up)).toBe(
      'Output 3 open circuit — energised but drawing 0.02 A (cleared), 1 minute ago',
    );
    const quiet = report({ fault_seq: 1, faults: [{ id: 3, kind: 'over', count: 0 }] });
    expect(faultSummary(quiet).state).toBeNull();
    expect(hasUnacknowledged(quiet, undefined)).toBe(false);
    expect(faultSummary(undefined)).toEqual({ active: [], history: [], state: null, tone: null, up: 0 });
  });

  it('tones by the faults of the current state only', () => {
    const r = report({ fault_seq: 1, faults: [{ id: 1, kind: 'under', active: true }, { id: 2, kind: 'over', count: 3 }] });
    expect(faultSummary(r)).toMatchObject({ state: 'active', tone: 'low' });
    expect(groupFaults([fault({ code: 'X', severity: 'info' }), fault({ code: 'OUTPUT_OPEN_CIRCUIT' }), fault(), fault({ code: 'X' })]).map((g) => [g.label, g.tone, g.faults.length])).toEqual([
      ['High current', 'high', 1],
      ['X', 'low', 2],
      ['Low current', 'low', 1],
    ]);
  });

  it.each([
    [0, 1000, null],
    [120000, 0, null],
    [1000, 2000, null],
    [120000, 115000, 'just now'],
    [120000, 110500, '10 seconds ago'],
    [120000, 30000, '2 minutes ago'],
    [4000000, 100000, '1 hour ago'],
    [9000000, 100000, '2 hours ago'],
  ])('age with up %i and at %i is %s', (up, at, text) => {
    expect(ageText(fault({ at }), up)).toBe(text);
  });

  it.each([
    ['output2', 'Output 2'],
    ['OUTPUT-7', 'Output 7'],
    ['output', 'output'],
    ['output-', 'output-'],
    ['relay3', 'relay3'],
  ])('labels %s as %s', (id, label) => {
    expect(faultOutputLabel(id)).toBe(label);
  });

  it('finds an output faults by any form of its id', () => {
    const r = report({ fault_seq: 1, faults: [{ id: 'output-2' }, { id: 2 }, { id: 3 }] });
    expect(outputFaults(r, '2')).toHaveLength(2);
    expect(outputFaults(r, 'Output2')).toHaveLength(2);
    expect(outputFaults(r, 'output-')).toHaveLength(0);
  });
});

describe('the fault store', () => {
  const store = () => useFaultStore.getState();

  it('keeps acknowledgements until a new trip or a new boot', () => {
    const payload = (boot: string, count: number) => ({ boot, up: 1000, fault_seq: 1, faults: [{ id: 1, kind: 'over', count }] });
    store().acknowledge('dev');
    expect(store().ackByDevice).toEqual({});
    store().ingest('dev', payload('b1', 2));
    const unack = () => hasUnacknowledged(store().reportByDevice.dev, store().ackByDevice.dev);
    expect(unack()).toBe(true);
    store().acknowledge('dev');
    expect(store().ackByDevice.dev).toEqual({ boot: 'b1', total: 2 });
    expect(unack()).toBe(false);
    store().ingest('dev', payload('b1', 2));
    expect(unack()).toBe(false);
    store().ingest('dev', payload('b1', 3));
    expect(unack()).toBe(true);
    store().acknowledge('dev');
    store().ingest('dev', payload('b2', 1));
    expect(unack()).toBe(true);
    store().unacknowledge('dev');
    expect(store().ackByDevice.dev).toBeUndefined();
    store().clear('dev');
    expect(store().reportByDevice.dev).toBeUndefined();
  });

  it('counts an active fault as unacknowledged whatever was dismissed', () => {
    store().ingest('dev', EXAMPLE);
    store().acknowledge('dev');
    expect(hasUnacknowledged(store().reportByDevice.dev, store().ackByDevice.dev)).toBe(true);
  });

  it('keeps a newer report of the same boot over an older one, but takes any new boot', () => {
    store().ingest('dev', { boot: 'b1', up: 5000, fault_seq: 2, faults: [] });
    store().ingest('dev', { boot: 'b1', up: 4000, fault_seq: 1, faults: [{ id: 1, active: true }] });
    expect(store().reportByDevice.dev!.faults).toEqual([]);
    store().ingest('dev', { boot: 'b2', up: 100, fault_seq: 1, faults: [{ id: 1, active: true }] });
    expect(store().reportByDevice.dev).toMatchObject({ boot: 'b2', up: 100 });
    store().ingest('dev', { ...EXAMPLE, fault_seq: undefined, boot: 'b3' });
    expect(store().reportByDevice.dev!.boot).toBe('b2');
    // Without an uptime a report cannot be placed: the latest one wins.
    store().ingest('dev', { boot: 'b2', fault_seq: 3, faults: [] });
    expect(store().reportByDevice.dev!.faults).toEqual([]);
  });

  it('takes the latest report of a controller that sends no boot, even after it rebooted', () => {
    store().ingest('dev', { up: 90000, fault_seq: 4, faults: [{ id: 1, kind: 'over', active: true, count: 1 }] });
    store().ingest('dev', { up: 2000, fault_seq: 1, faults: [] });
    expect(store().reportByDevice.dev).toMatchObject({ boot: '', up: 2000, faults: [] });
  });

  // Dismissed at three trips; the controller then restarts and trips once.
  it.each([
    ['a numbered boot that changes', { boot: 1, up: 90000 }, { boot: 2, up: 4000 }, true],
    ['no boot, the uptime fell', { up: 90000 }, { up: 4000 }, true],
    ['no boot, the uptime rose (no restart)', { up: 90000 }, { up: 95000 }, false],
    ['no boot and no uptime after', { up: 90000 }, {}, false],
    ['no boot and no uptime before', {}, { up: 4000 }, false],
    ['no boot, an uptime of 0 after', { up: 90000 }, { up: 0 }, false],
  ])('a new trip after a restart is unacknowledged: %s', (_case, before, after, unacknowledged) => {
    const trips = (count: number) => [{ id: 1, kind: 'over', count }];
    store().ingest('dev', { ...before, fault_seq: 3, faults: trips(3) });
    store().acknowledge('dev');
    store().ingest('dev', { ...after, fault_seq: 1, faults: trips(1) });
    expect(hasUnacknowledged(store().reportByDevice.dev, store().ackByDevice.dev)).toBe(unacknowledged);
    // A later report of the same run keeps what the restart decided.
    store().ingest('dev', { ...after, up: 120000, fault_seq: 1, faults: trips(1) });
    expect(hasUnacknowledged(store().reportByDevice.dev, store().ackByDevice.dev)).toBe(unacknowledged);
  });

  it('reads a numbered boot as its text', () => {
    store().ingest('dev', { boot: 7, up: 10, fault_seq: 0, faults: [] });
    expect(store().reportByDevice.dev!.boot).toBe('7');
  });
});

describe('fault actions', () => {
  const reply = (data: unknown) => ({ id: 'r', status: 'ok', detail: null, data });

  function onWifi(deviceId = 'dev') {
    useRouteStore.getState().setRoute(deviceId, 'wifi');
    holdKey(deviceId, KEY_A);
    useLanStore.getState().setEndpoint(deviceId, { ip: '10.0.0.5', tcpPort: 5886, udpPort: 5885, serial: 'ZV-1', discoveredAt: 0 });
  }

  it('reads over WiFi and over Bluetooth into the store', async () => {
    onWifi();
    kit.bridge.on('lan_send_command', () => reply(EXAMPLE));
    expect(await readDeviceFaults('dev')).toBe(true);
    expect(kit.bridge.callsOf('lan_send_command')[0]).toMatchObject({ command: 'get_output_amperage', ip: '10.0.0.5' });
    expect(useFaultStore.getState().reportByDevice.dev!.boot).toBe('b1');

    kit.bridge.answer(
      'send_ble_command',
      snapshot([session('ble-dev', { lastResponseCommand: 'GET_OUTPUT_AMPERAGE', lastResponsePayload: JSON.stringify({ ...EXAMPLE, boot: 'b9' }) })]),
    );
    expect(await readDeviceFaults('ble-dev')).toBe(true);
    expect(kit.bridge.callsOf('send_ble_command')[0]!.commandText).toBe('GET_OUTPUT_AMPERAGE');
    expect(useFaultStore.getState().reportByDevice['ble-dev']!.boot).toBe('b9');
  });

  it('a confirming read over Bluetooth that brings no report of its own is not counted as done', async () => {
    vi.useFakeTimers();
    // A legacy controller: the send returns before any reply, and the only reply the session holds is another command's.
    const other = snapshot([session('legacy-dev', { lastResponseCommand: 'GET_SYSTEM', lastResponsePayload: JSON.stringify(EXAMPLE), replyCount: 4 })]);
    kit.bridge.answer('send_ble_command', other).answer('get_ble_scan_snapshot', other);
    const read = readDeviceFaults('legacy-dev');
    await vi.advanceTimersByTimeAsync(11000);
    vi.useRealTimers();
    expect(await read).toBe(false);
    expect(useFaultStore.getState().reportByDevice['legacy-dev']).toBeUndefined();
  });

  it('warns of a failing read once until the device answers again', async () => {
    kit.bridge.fail('send_ble_command', 'Device not connected');
    expect(await readDeviceFaults('dev')).toBe(false);
    expect(await readDeviceFaults('dev')).toBe(false);
    const warned = () => kit.lines().filter((l) => l.startsWith('[faults] dev read failed'));
    expect(warned()).toEqual(['[faults] dev read failed: Device not connected (silencing until it recovers)']);
    kit.bridge.answer(
      'send_ble_command',
      snapshot([session('dev', { lastResponseCommand: 'GET_OUTPUT_AMPERAGE', lastResponsePayload: JSON.stringify(EXAMPLE), replyCount: 1 })]),
    );
    expect(await readDeviceFaults('dev')).toBe(true);
    kit.bridge.fail('send_ble_command', 'gone');
    await readDeviceFaults('dev');
    expect(warned()).toHaveLength(2);
  });

  it('dismisses: acknowledges after the confirming read, and says so when that read fails', async () => {
    onWifi();
    const commands: string[] = [];
    kit.bridge.on('lan_send_command', (args) => {
      commands.push(String(args.command));
      if (args.command === 'get_output_amperage') return commands.length > 2 ? Promise.reject('lane busy') : reply({ ...EXAMPLE, faults: [{ id: 2, count: 2 }] });
      return reply(undefined);
    });
    await dismissFaults('dev');
    expect(commands).toEqual(['ack_faults', 'get_output_amperage']);
    expect(useFaultStore.getState().ackByDevice.dev).toEqual({ boot: 'b1', total: 2 });

    await dismissFaults('dev');
    expect(kit.lines()).toContain('[faults] dev dismissed, but the confirming read failed — badge may lag one heartbeat');
  });

  it('resets: forgets the dismissal, and the report when the confirming read fails', async () => {
    onWifi();
    useFaultStore.getState().ingest('dev', EXAMPLE);
    useFaultStore.getState().acknowledge('dev');
    kit.bridge.on('lan_send_command', (args) =>
      args.command === 'reset_fault_counts' ? reply(undefined) : { id: 'r', status: 'error', detail: 'busy' },
    );
    await resetFaultCounters('dev');
    expect(kit.bridge.callsOf('lan_send_command').map((a) => a.command)).toEqual(['reset_fault_counts', 'get_output_amperage']);
    expect(useFaultStore.getState()).toMatchObject({ reportByDevice: {}, ackByDevice: {} });
  });

  it('passes a refused acknowledgement on and stores nothing', async () => {
    onWifi();
    useFaultStore.getState().ingest('dev', EXAMPLE);
    kit.bridge.on('lan_send_command', () => ({ id: 'r', status: 'error', detail: 'unknown_command' }));
    await expect(dismissFaults('dev')).rejects.toThrow('ack_faults rejected: unknown_command');
    expect(useFaultStore.getState().ackByDevice).toEqual({});
  });
});

describe('LanStatusListener', () => {
  const endpoint = (ip: string) => ({ ip, tcpPort: 5886, udpPort: 5885, serial: null, discoveredAt: 0 });

  it('tells the native listener of the peers with address and key, once per change, and ingests reports', async () => {
    kit.bridge.answer('lan_status_listen', null);
    useLanStore.setState({
      endpointByDevice: { a: endpoint('10.0.0.2'), b: endpoint('10.0.0.3'), [DEMO_DEVICE_ID]: endpoint('zelvo-demo') },
      keyByDevice: { a: KEY_A, [DEMO_DEVICE_ID]: 'demo' },
    });
    render(<LanStatusListener />);
    await act(async () => undefined);
    expect(kit.bridge.callsOf('lan_status_listen')).toEqual([{ peers: [{ deviceId: 'a', ip: '10.0.0.2', keyB64: KEY_A }] }]);

    // A rediscovery that finds the same address changes nothing the listener knows.
    act(() => useLanStore.setState((s) => ({ endpointByDevice: { ...s.endpointByDevice, a: { ...endpoint('10.0.0.2'), discoveredAt: 5 } } })));
    await act(async () => undefined);
    expect(kit.bridge.callsOf('lan_status_listen')).toHaveLength(1);

    act(() => useLanStore.setState((s) => ({ keyByDevice: { ...s.keyByDevice, b: KEY_A } })));
    await act(async () => undefined);
    expect(kit.bridge.callsOf('lan_status_listen')[1]!.peers).toHaveLength(2);

    act(() => kit.bridge.emit('lan-status', { deviceId: 'a', payload: JSON.stringify(EXAMPLE) }));
    expect(useFaultStore.getState().reportByDevice.a!.boot).toBe('b1');
  });

  it('warns when the native listener fails and calls nothing for no peers', async () => {
    kit.bridge.fail('lan_status_listen', 'UDP :5888 bind failed: Address already in use');
    useLanStore.setState({ endpointByDevice: { [DEMO_DEVICE_ID]: endpoint('zelvo-demo') }, keyByDevice: { [DEMO_DEVICE_ID]: 'demo' } });
    const { unmount } = render(<LanStatusListener />);
    await act(async () => undefined);
    expect(kit.bridge.callsOf('lan_status_listen')).toEqual([{ peers: [] }]);
    expect(kit.lines()).toContain('[lan-status] listener unavailable: UDP :5888 bind failed: Address already in use');
    unmount();
    kit.bridge.emit('lan-status', { deviceId: 'a', payload: JSON.stringify(EXAMPLE) });
    expect(useFaultStore.getState().reportByDevice).toEqual({});
  });
});

describe('the fault notice and the sidebar badge', () => {
  function onWifiWith(handler: (args: Record<string, unknown>) => unknown) {
    useRouteStore.getState().setRoute('dev', 'wifi');
    holdKey('dev', KEY_A);
    useLanStore.getState().setEndpoint('dev', { ip: '10.0.0.5', tcpPort: 5886, udpPort: 5885, serial: 'ZV-1', discoveredAt: 0 });
    kit.bridge.on('lan_send_command', handler);
  }

  it('shows nothing without a fault state', () => {
    useFaultStore.getState().ingest('dev', { fault_seq: 1, faults: [{ id: 1, count: 0 }] });
    const { container } = render(
      <>
        <OutputFaultNotice deviceId="dev" />
        <SidebarFaultBadge deviceId="dev" />
      </>,
    );
    expect(container.innerHTML).toBe('');
  });

  it('holds both buttons while one runs, and shows a failure until the next press', async () => {
    const ack = deferred();
    onWifiWith((args) => (args.command === 'ack_faults' ? ack.promise : { id: 'r', status: 'error', detail: 'no_faults' }));
    useFaultStore.getState().ingest('dev', EXAMPLE);
    render(<OutputFaultNotice deviceId="dev" />);
    expect(screen.getByRole('status').className).toBe('output-fault-notice active tone-high');
    expect(screen.getByRole('heading', { name: 'Output fault' })).toBeTruthy();
    expect(screen.getByText('Output 2 — 4.20 A against a 3.00 A limit · 2 trips · 30 seconds ago')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    await act(async () => undefined);
    expect((screen.getByRole('button', { name: 'Dismissing…' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Reset counters' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => ack.resolve({ id: 'r', status: 'ok', detail: null }));
    expect((screen.getByRole('button', { name: 'Dismiss' }) as HTMLButtonElement).disabled).toBe(false);

    fireEvent.click(screen.getByRole('button', { name: 'Reset counters' }));
    await act(async () => undefined);
    expect(screen.getByText('Failed: reset_fault_counts rejected: no_faults')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Reset counters' }));
    expect(screen.queryByText(/^Failed:/)).toBeNull();
  });

  it('heads a cleared report as history with its hint', () => {
    useFaultStore.getState().ingest('dev', { boot: 'b', up: 60000, fault_seq: 1, faults: [{ id: 5, kind: 'over', count: 1, at: 50000 }] });
    render(<OutputFaultNotice deviceId="dev" />);
    expect(screen.getByRole('heading', { name: 'Output fault history' })).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'This session' })).toBeTruthy();
    expect(screen.getByText('Output 5 — 0.00 A against a 0.00 A limit · cleared · 10 seconds ago')).toBeTruthy();
    expect(screen.getByText(HISTORY_HINT)).toBeTruthy();
  });

  it('badges unacknowledged faults with their count and sentences, and hides after a dismissal', () => {
    useFaultStore.getState().ingest('dev', {
      boot: 'b',
      up: 120000,
      fault_seq: 1,
      faults: [EXAMPLE.faults[0]!, { id: 4, kind: 'under', active: true, measured: 0.01 }, { id: 6, kind: 'over', count: 1 }],
    });
    render(<SidebarFaultBadge deviceId="dev" />);
    const badge = screen.getByRole('img');
    expect(badge.className).toBe('sidebar-device-fault active tone-high');
    expect(badge.firstChild!.textContent).toBe('⚠2');
    expect(badge.getAttribute('aria-label')).toBe(
      '2 output faults. Output 2 over current — 4.20 A against a 3.00 A limit, 2 trips this session, 30 seconds ago\n' +
        'Output 4 open circuit — energised but drawing 0.01 A\n' +
        'Output 6 over current — 0.00 A against a 0.00 A limit (cleared)',
    );
    expect([...badge.querySelectorAll('.sidebar-fault-group-label')].map((e) => e.textContent)).toEqual(['High current', 'Low current']);

    act(() => {
      useFaultStore.getState().ingest('dev', { boot: 'b', up: 130000, fault_seq: 2, faults: [{ id: 6, kind: 'over', count: 1 }] });
      useFaultStore.getState().acknowledge('dev');
    });
    expect(screen.queryByRole('img')).toBeNull();
  });
});

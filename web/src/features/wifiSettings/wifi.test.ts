import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import { useWifiSettingsState } from './useWifiSettingsState';
import { parseNetworkList, signalBarCount, signalWord, stationConfig } from '../../model/wifi';
import { useAppStore } from '../../stores/appStore';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { useRouteStore } from '../../stores/routeStore';
import { endWifiMark, initialWifiMarks, setWifiMark, useWifiMarks } from '../../stores/wifiMarks';
import { ALL_WIFI_REPLIES, ingestWifiReplies } from '../../stores/wifiReplies';
import { DEV, openOverBluetooth, PENDING, readySession, reply, scriptSessions, settle } from '../../testing/deviceKit';
import { snapshot } from '../../testing/fixtures';
import type { BleDeviceSession } from '../../bridge/types';
import { setUpRouteKit, type RouteKit } from '../../testing/routeKit';
import {
  AP_NOT_CONFIRMED,
  handleSaveApWifi,
  handleGetWifiStatus,
  handleSaveStationWifi,
  handleScanWifi,
  handleToggleWifiEnabled,
  joinedNetwork,
  joinFailedText,
  SCAN_TIMED_OUT,
  type WifiActionContext,
} from './wifiActions';
import { INITIAL_WIFI_FORM, seedFromInfo, wifiFormReducer, type WifiFormAction } from './wifiForm';

let kit: RouteKit;
let marks: Array<[string, string | null]>;
let ctx: WifiActionContext;

beforeEach(() => {
  vi.useFakeTimers();
  kit = setUpRouteKit();
  openOverBluetooth();
  marks = [];
  useWifiMarks.setState(initialWifiMarks());
  ctx = {
    mark: (kind, deviceId) => marks.push([kind, deviceId]),
    unmark: (kind, deviceId) => marks.push([kind, `end ${deviceId}`]),
  };
});
afterEach(() => {
  vi.useRealTimers();
  kit.uninstall();
  vi.restoreAllMocks();
});

const status = () => useAppStore.getState().scanMessage;
const sent = () => kit.bridge.callsOf('send_ble_command').map((a) => String(a.commandText));
const wifi = () => useDeviceDataStore.getState();
/** `send_ble_command` answers the device's session built from `pick(text)`. */
const answerSends = (pick: (text: string, n: number) => Parameters<typeof readySession>[0]) => {
  let n = 0;
  kit.bridge.on('send_ble_command', (args) => snapshot([readySession(pick(String(args.commandText), n++))]));
};

describe('network list of a SCAN_WIFI reply', () => {
  it.each([
    ['an array, dropping entries without a name', '[{"ssid":"Home","rssi":-58,"secure":true},{"ssid":""},{"rssi":-70}]', [{ ssid: 'Home', rssi: -58, secure: true }]],
    ['an object with networks', '{"networks":[{"ssid":"Cafe","secure":false}]}', [{ ssid: 'Cafe', rssi: null, secure: false }]],
    ['an object of entries', '{"a":{"ssid":"X"},"count":1}', [{ ssid: 'X', rssi: null, secure: null }]],
    ['another JSON value', '42', []],
    ['a text that is not JSON', 'scanning', undefined],
  ])('reads %s', (_, payload, list) => {
    expect(parseNetworkList(payload)).toEqual(list);
  });

  it('grades signals at -60, -70 and -80 dBm', () => {
    expect([-60, -61, -70, -71, -80, -81, null].map((r) => signalBarCount(r))).toEqual([4, 3, 3, 2, 2, 1, 0]);
    expect([-60, -70, -80, -81].map(signalWord)).toEqual(['Excellent', 'Good', 'Fair', 'Weak']);
  });
});

describe('config building', () => {
  it('trims the SSID, keeps the password as typed and the stored members in their place', () => {
    const built = stationConfig({ password: 'old', country: 'DE', type: 'ap' }, '  Home Net  ', ' pa ss ');
    expect(JSON.stringify(built)).toBe('{"password":" pa ss ","country":"DE","type":"station","ssid":"Home Net","enabled":true}');
  });

  it('seeds the form from an access-point config', () => {
    const form = seedFromInfo({ ...INITIAL_WIFI_FORM, apPassword: 'typed' }, { type: 'ap', ssid: 'Zelvo-1', password: 'pw' });
    expect(form).toMatchObject({ mode: 'ap', ssid: 'Zelvo-1', password: 'pw', apSsid: 'Zelvo-1', apPassword: '' });
    expect(seedFromInfo({ ...INITIAL_WIFI_FORM, mode: 'ap' }, { type: 'mesh', ssid: 'M' })).toMatchObject({ mode: 'ap', ssid: 'M', password: '' });
  });
});

describe('a config arriving while the user types', () => {
  const seeded = (typed: WifiFormAction[], config: Record<string, unknown>) => {
    const start = seedFromInfo(INITIAL_WIFI_FORM, { type: 'station', ssid: 'Old Net', password: 'old-pw', enabled: true });
    const form = typed.reduce(wifiFormReducer, start);
    return wifiFormReducer(form, { type: 'seedFromInfo', config });
  };
  it.each<[string, WifiFormAction[], Record<string, unknown>, Record<string, unknown>]>([
    // The WiFi switch stores the old config with enabled flipped: what was typed stays.
    ['a toggle', [{ type: 'setSsid', value: 'Garage' }, { type: 'setPassword', value: 'workbench' }],
      { type: 'station', ssid: 'Old Net', password: 'old-pw', enabled: false }, { ssid: 'Garage', password: 'workbench' }],
    ['a new config, only the name typed', [{ type: 'setSsid', value: 'Garage' }],
      { type: 'station', ssid: 'Other', password: 'other-pw' }, { ssid: 'Garage', password: 'other-pw' }],
    ['an access point while typing its password', [{ type: 'setMode', mode: 'ap' }, { type: 'setApPassword', value: 'ap-secret' }],
      { type: 'ap', ssid: 'Zelvo-1', password: 'ap-secret' }, { mode: 'ap', apSsid: 'Zelvo-1', apPassword: 'ap-secret' }],
    // Once the device holds what was typed, later configs seed the field again.
    ['the typed value, then another', [{ type: 'setSsid', value: 'Garage' }, { type: 'seedFromInfo', config: { type: 'station', ssid: 'Garage' } }],
      { type: 'station', ssid: 'Haunted-House' }, { ssid: 'Haunted-House' }],
  ])('after %s keeps the typed fields and seeds the rest', (_what, typed, config, expected) => {
    expect(seeded(typed, config)).toMatchObject(expected);
  });
});

describe('joining a network', () => {
  it('counts down, polls the status and reports the address once connected', async () => {
    answerSends((text, n) =>
      text === 'GET_WIFI_STATUS' ? reply('GET_WIFI_STATUS', { connected: n >= 3, mode: 'station', ssid: 'Home', ip: '192.168.1.40' }) : {},
    );
    const seen: string[] = [];
    useAppStore.subscribe((s, old) => s.scanMessage !== old.scanMessage && seen.push(s.scanMessage));
    await settle(handleSaveStationWifi(ctx, DEV, { ssid: '  Home ', password: 'secret one' }));

    expect(sent()[0]).toBe('SET_WIFI:{"type":"station","ssid":"Home","password":"secret one","enabled":true}');
    expect(sent().slice(1)).toEqual(['GET_WIFI_STATUS', 'GET_WIFI_STATUS', 'GET_WIFI_STATUS']);
    expect(seen.slice(0, 3)).toEqual(['Connecting to "Home"…', 'Connecting to "Home"… (25s)', 'Connecting to "Home"… (24s)']);
    expect(status()).toBe('Connected to "Home" — IP: 192.168.1.40.');
    expect(wifi().wifiConnectResultByDevice[DEV]).toEqual({ status: 'connected', ip: '192.168.1.40' });
    expect(wifi().wifiByDevice[DEV]).toMatchObject({ ssid: 'Home', password: 'secret one' });
    expect(marks).toEqual([['saving', DEV], ['saving', `end ${DEV}`]]);
  });

  it('does not take a controller still on its old network for joined', async () => {
    answerSends((text) =>
      text === 'GET_WIFI_STATUS' ? reply('GET_WIFI_STATUS', { connected: true, mode: 'station', ssid: 'OldNet', ip: '10.0.0.4' }) : {},
    );
    await settle(handleSaveStationWifi(ctx, DEV, { ssid: 'NewNet', password: 'x' }));
    expect(sent().filter((t) => t === 'GET_WIFI_STATUS')).toHaveLength(17);
    expect(status()).toBe(joinFailedText('NewNet'));
    expect(wifi().wifiConnectResultByDevice[DEV]).toEqual({ status: 'failed' });
    expect([
      joinedNetwork({ connected: true, mode: 'station', ssid: 'NewNet', ip: null, clients: null, rssi: null }, 'NewNet'),
      joinedNetwork({ connected: true, mode: 'station', ssid: null, ip: null, clients: null, rssi: null }, 'NewNet'),
      joinedNetwork({ connected: false, mode: 'station', ssid: 'NewNet', ip: null, clients: null, rssi: null }, 'NewNet'),
      joinedNetwork(undefined, 'NewNet'),
    ]).toEqual([true, true, false, false]);
  });

  it('reads each status from its own reply, never the older one the session still holds', async () => {
    // The send's snapshot still holds a status from before the join (connected, no name) while the new read is pending.
    const stale = { ...reply('GET_WIFI_STATUS', { connected: true }), pendingCommand: 'GET_WIFI_STATUS', replyCount: 5 };
    answerSends((text) => (text === 'GET_WIFI_STATUS' ? stale : {}));
    kit.bridge.answer('get_ble_scan_snapshot', snapshot([readySession({ ...reply('GET_WIFI_STATUS', { connected: false }), replyCount: 6 })]));
    await settle(handleSaveStationWifi(ctx, DEV, { ssid: 'NewNet', password: 'x' }));
    expect(status()).toBe(joinFailedText('NewNet'));
    expect(wifi().wifiConnectResultByDevice[DEV]).toEqual({ status: 'failed' });
  });

  it('gives up after 25 s without a connected status and keeps the config it sent', async () => {
    answerSends((text) => (text === 'GET_WIFI_STATUS' ? reply('GET_WIFI_STATUS', { connected: 'yes' }) : {}));
    const started = Date.now();
    await settle(handleSaveStationWifi(ctx, DEV, { ssid: 'Home', password: 'x' }));
    expect(Date.now() - started).toBeGreaterThanOrEqual(25000);
    expect(sent().filter((t) => t === 'GET_WIFI_STATUS')).toHaveLength(17);
    expect(status()).toBe(joinFailedText('Home'));
    expect(wifi().wifiConnectResultByDevice[DEV]).toEqual({ status: 'failed' });
    expect(wifi().wifiByDevice[DEV]).toMatchObject({ ssid: 'Home' });
  });

  it('goes on through a Connection Type switch mid-join: the switch ends that status read, not the join', async () => {
    // The SET_WIFI went; the user switches the route while the join checks the status.
    answerSends((text, n) => {
      if (n === 1) useRouteStore.getState().setRoute(DEV, 'wifi', { pinned: true });
      return text === 'GET_WIFI_STATUS' ? reply('GET_WIFI_STATUS', { connected: n >= 2, mode: 'station', ssid: 'Home', ip: '192.168.1.40' }) : {};
    });
    await settle(handleSaveStationWifi(ctx, DEV, { ssid: 'Home', password: 'x' }));
    expect(status()).toBe('Connected to "Home" — IP: 192.168.1.40.');
    expect(wifi().wifiConnectResultByDevice[DEV]).toEqual({ status: 'connected', ip: '192.168.1.40' });
  });

  it('asks for an SSID before sending anything, and reports a failed send with the name', async () => {
    await settle(handleSaveStationWifi(ctx, DEV, { ssid: '   ', password: 'x' }));
    expect(status()).toBe('Please enter an SSID.');
    expect(sent()).toEqual([]);

    kit.bridge.on('send_ble_command', () => {
      throw 'Device is not connected.';
    });
    scriptSessions(kit.bridge, [{}]);
    await settle(handleSaveStationWifi(ctx, DEV, { ssid: ' Home ', password: 'x' }));
    expect(status()).toBe('Couldn\'t connect to "Home": Device is not connected.');
    expect(kit.bridge.callsOf('get_ble_scan_snapshot')).toHaveLength(1);
  });
});

describe('the panel\'s status read', () => {
  it('stays marked until its own read ends, whatever status reply the session still holds', async () => {
    // An earlier read's reply is still the session's last while this one waits its turn.
    openOverBluetooth(reply('GET_WIFI_STATUS', { connected: false, mode: 'station' }));
    answerSends(() => PENDING('GET_WIFI_STATUS'));
    const { result, unmount } = renderHook(() => useWifiSettingsState());
    let reading!: Promise<void>;
    act(() => {
      reading = result.current.handleGetWifiStatus(DEV);
    });
    // The poll shows the read pending beside the old reply.
    act(() => useAppStore.getState().setScanSnapshot(snapshot([readySession({ ...reply('GET_WIFI_STATUS', { connected: false, mode: 'station' }), ...PENDING('GET_WIFI_STATUS') })])));
    expect(result.current.marked('gettingStatus', DEV)).toBe(true);
    await act(() => settle(reading));
    expect(result.current.marked('gettingStatus', DEV)).toBe(false);
    unmount();
  });
});

describe('scanning', () => {
  it('takes the list from a later snapshot and counts in the singular for one', async () => {
    answerSends(() => PENDING('SCAN_WIFI'));
    scriptSessions(kit.bridge, [PENDING('SCAN_WIFI'), { ...reply('SCAN_WIFI', [{ ssid: 'Home', rssi: -58 }]), replyCount: 1 }]);
    await settle(handleScanWifi(ctx, DEV));
    expect(status()).toBe('WiFi scan complete — 1 network found.');
    expect(wifi().wifiScanResultsByDevice[DEV]).toEqual([{ ssid: 'Home', rssi: -58, secure: null }]);
  });

  it.each([
    ['scan', () => handleScanWifi(ctx, DEV), 'SCAN_WIFI', 'SCAN_WIFI failed: not done: the connection changed'],
    ['status read', () => handleGetWifiStatus(ctx, DEV), 'GET_WIFI_STATUS', 'GET_WIFI_STATUS failed: not done: the connection changed'],
  ])('says a %s ended by a Connection Type switch was not done, not that it timed out', async (_, start, command, said) => {
    answerSends(() => PENDING(command));
    let polls = 0;
    kit.bridge.on('get_ble_scan_snapshot', () => {
      if (++polls === 2) useRouteStore.getState().setRoute(DEV, 'wifi', { pinned: true });
      return snapshot([readySession(PENDING(command))]);
    });
    await settle(start());
    expect(status()).toBe(said);
  });

  it.each([
    ['no reply within ten polls', [PENDING('SCAN_WIFI')], 10, false],
    ['the device leaving', [PENDING('SCAN_WIFI'), null], 2, false],
    ['a reply that is not JSON', [PENDING('SCAN_WIFI'), { ...reply('SCAN_WIFI', 'not json'), replyCount: 1 }], 2, true],
  ])('times out after %s and keeps the earlier results', async (_, sessions, polls, warned) => {
    wifi().setWifiScanResultsByDevice({ [DEV]: [{ ssid: 'Old', rssi: null, secure: null }] });
    answerSends(() => PENDING('SCAN_WIFI'));
    const script = scriptSessions(kit.bridge, sessions);
    await settle(handleScanWifi(ctx, DEV));
    expect(script.polls()).toBe(polls);
    expect(status()).toBe(SCAN_TIMED_OUT);
    expect(wifi().wifiScanResultsByDevice[DEV]).toEqual([{ ssid: 'Old', rssi: null, secure: null }]);
    expect(kit.lines().includes('SCAN_WIFI payload was not valid JSON')).toBe(warned);
  });
});

describe('access point and the WiFi switch', () => {
  const SEQ = 8;
  const end = (seq: number, ok = true, detail = ok ? 'OK' : 'ERROR') => ({ seq, command: 'SET_WIFI', ok, cause: 'device' as const, detail });
  const pendingOwn = { pendingCommand: 'SET_WIFI', pending: { seq: SEQ, command: 'SET_WIFI' } };
  /** An earlier SET_WIFI (given up, number 5) answered meanwhile: its end, its reply, the counts risen. */
  const earlierAnswered = { ...pendingOwn, recentEnds: [end(5)], lastResponseCommand: 'SET_WIFI', lastResponseSeq: 5, replyCount: 4, endCount: 4 };
  /** The SET_WIFI send answers `own` as its session, numbered SEQ unless `numbered` is false. */
  const answerSetWifi = (own: Partial<BleDeviceSession>, numbered = true) =>
    kit.bridge.on('send_ble_command', (args) => {
      const text = String(args.commandText);
      const answer = snapshot([readySession(text.startsWith('SET_WIFI') ? own : PENDING(text))]);
      return text.startsWith('SET_WIFI') && numbered ? { ...answer, sent: { seq: SEQ, command: 'SET_WIFI' } } : answer;
    });

  it.each([
    ['its own OK in the send’s answer', { recentEnds: [end(SEQ)], endCount: 1 }, [{}], true, 'started'],
    ['its own OK in a later snapshot', pendingOwn, [pendingOwn, { recentEnds: [end(SEQ)], endCount: 1 }], true, 'started'],
    ['its own ERROR', pendingOwn, [pendingOwn, { recentEnds: [end(SEQ, false, 'ap busy')], endCount: 1 }], true, 'The controller refused the access point "Zelvo-AP": ap busy'],
    ['another SET_WIFI’s end, its reply and counts risen, its own end never', pendingOwn, [pendingOwn, earlierAnswered], true, AP_NOT_CONFIRMED],
    ['no end of its own at all', pendingOwn, [pendingOwn], true, AP_NOT_CONFIRMED],
    // A native side that numbers nothing: the reply after it may be an earlier SET_WIFI's.
    ['an unnumbered send, a SET_WIFI reply and a risen count after it', { pendingCommand: 'SET_WIFI', replyCount: 1 }, [{ lastResponseCommand: 'SET_WIFI', replyCount: 2 }], false, AP_NOT_CONFIRMED],
  ])('the access point is confirmed only by its own end: %s', async (_, own, sessions, numbered, outcome) => {
    answerSetWifi(own, numbered);
    scriptSessions(kit.bridge, sessions);
    const said: string[] = [];
    const stop = useAppStore.subscribe((state, old) => state.scanMessage !== old.scanMessage && said.push(state.scanMessage));
    await settle(handleSaveApWifi(ctx, DEV, { ssid: ' Zelvo-AP ', password: '' }));
    stop();
    expect(sent()[0]).toBe('SET_WIFI:{"type":"ap","ssid":"Zelvo-AP","password":"","enabled":true}');
    if (outcome === 'started') {
      expect(said).toContain('Access point "Zelvo-AP" started.');
      expect(said).not.toContain(AP_NOT_CONFIRMED);
      expect(sent()).toContain('GET_WIFI_STATUS');
      expect(wifi().wifiByDevice[DEV]).toMatchObject({ type: 'ap', ssid: 'Zelvo-AP' });
    } else {
      // A refusal says so; anything else is the controller's silence about this command.
      expect(status()).toBe(outcome);
      expect(said).not.toContain('Access point "Zelvo-AP" started.');
      expect(sent()).not.toContain('GET_WIFI_STATUS');
      expect(wifi().wifiByDevice[DEV]).toBeUndefined();
    }
  });

  it('switches off with no stored config, then on again', async () => {
    answerSends(() => ({}));
    const seen: string[] = [];
    useAppStore.subscribe((s, old) => s.scanMessage !== old.scanMessage && seen.push(s.scanMessage));
    await settle(handleToggleWifiEnabled(ctx, DEV));
    await settle(handleToggleWifiEnabled(ctx, DEV));
    expect(sent()).toEqual(['SET_WIFI:{"enabled":false}', 'SET_WIFI:{"enabled":true}']);
    expect(seen).toEqual([`Disabling WiFi on ${DEV}…`, `WiFi disabled on ${DEV}.`, `Enabling WiFi on ${DEV}…`, `WiFi enabled on ${DEV}.`]);
  });
});

describe('marks and failed polls', () => {
  it("an action that ends clears its mark only while it still names its device", async () => {
    const real: WifiActionContext = { mark: setWifiMark, unmark: endWifiMark };
    answerSends(() => PENDING('SCAN_WIFI'));
    scriptSessions(kit.bridge, [PENDING('SCAN_WIFI'), { ...reply('SCAN_WIFI', []), replyCount: 1 }]);
    const scan = handleScanWifi(real, DEV);
    expect(useWifiMarks.getState().scanning).toBe(DEV);
    // A scan started meanwhile on another device takes the mark.
    setWifiMark('scanning', 'other');
    await settle(scan);
    expect(useWifiMarks.getState().scanning).toBe('other');
    endWifiMark('scanning', 'other');
    expect(useWifiMarks.getState().scanning).toBeNull();
  });

  it.each([
    ['the status read', (c: WifiActionContext) => handleGetWifiStatus(c, DEV), 'GET_WIFI_STATUS', 'GET_WIFI_STATUS failed: bridge gone'],
    ['the scan', (c: WifiActionContext) => handleScanWifi(c, DEV), 'SCAN_WIFI', 'SCAN_WIFI failed: bridge gone'],
  ])('a snapshot that cannot be read while %s waits reports the failure', async (_, run, command, text) => {
    answerSends(() => PENDING(command));
    let polls = 0;
    // The first poll fails; the failure handler's own refresh is answered.
    kit.bridge.on('get_ble_scan_snapshot', () => (polls++ === 0 ? Promise.reject('bridge gone') : snapshot([readySession()])));
    await settle(run(ctx));
    expect(status()).toBe(text);
    expect(polls).toBe(2);
  });
});

describe('reply watchers and secrets', () => {
  it('files config, scan and status replies, replacing only what changed', () => {
    const other = readySession(reply('GET_WIFI_STATUS', { connected: true, mode: 'ap', clients: 2, rssi: '-50' }), 'other');
    const statusSeen = ingestWifiReplies(snapshot([readySession(reply('GET_WIFI', { type: 'station', ssid: 'Home' })), other]), ALL_WIFI_REPLIES);
    expect(statusSeen).toEqual(['other']);
    expect(wifi().wifiStatusByDevice.other).toEqual({ connected: true, mode: 'ap', ssid: null, ip: null, clients: 2, rssi: null });
    const before = wifi().wifiByDevice;
    ingestWifiReplies(snapshot([readySession(reply('GET_WIFI', { type: 'station', ssid: 'Home' }))]), ALL_WIFI_REPLIES);
    expect(wifi().wifiByDevice).toBe(before);
  });

  it('leaves no trace of the password in any log line, from the reply to the join', async () => {
    const password = 'hunter2-Secret';
    ingestWifiReplies(snapshot([readySession(reply('GET_WIFI', { type: 'station', ssid: 'Home', password }))]), ALL_WIFI_REPLIES);
    answerSends((text) => (text === 'GET_WIFI_STATUS' ? reply('GET_WIFI_STATUS', { connected: true, ip: '10.0.0.9' }) : {}));
    await settle(handleSaveStationWifi(ctx, DEV, { ssid: 'Home', password }));
    await settle(handleToggleWifiEnabled(ctx, DEV));
    expect(sent()[0]).toContain(password);
    expect(kit.lines().some((line) => line.includes('SET_WIFI') && line.includes('<redacted>'))).toBe(true);
    expect(kit.lines().filter((line) => line.includes(password))).toEqual([]);
  });
});

import { cleanup, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { initialAppFields, useAppStore } from '../stores/appStore';
import { useLanStore } from '../stores/lanStore';
import { useRouteStore } from '../stores/routeStore';
import { ShowEditorProvider, useShowEditor } from '../stores/ShowEditorProvider';
import { session, snapshot } from '../testing/fixtures';
import { deferred } from '../testing/fakeBridge';
import { holdKey, KEY_A, lanDevice, setUpRouteKit, type RouteKit } from '../testing/routeKit';
import * as client from './deviceClient';
import { RouteUnsupportedError, type RouteContext } from './deviceClient';
import { sendBleCommand } from '../bridge/ble';
import { useOpenDeviceControl } from './routeHooks';
import { orderedLiveOutput, useDeviceClient } from './useDeviceClient';
import { entryOf } from './offLedger';

/** A context that sends straight to the bridge, with no channel in between. */
const bleRouteContext = (deviceId: string): RouteContext => ({ route: 'ble', bleDeviceId: deviceId, bleSend: (text) => sendBleCommand(deviceId, text) });

let kit: RouteKit;
beforeEach(() => {
  kit = setUpRouteKit();
  // A controller proven at an address answers its system.json with the serial its key was vouched for.
  kit.bridge.on('lan_send_command', (args) =>
    args.command === 'read_file' && (args.args as { file?: unknown }).file === 'system.json'
      ? { id: 'r', status: 'ok', detail: null, data: '{"serial":"ZV-1"}' }
      : { id: 'r', status: 'ok', detail: null, data: { md5: 'abc' } },
  );
  kit.bridge.answer('send_ble_command', snapshot([session('dev')]));
  kit.bridge.answer('send_ble_command_quick', null).answer('lan_live_output', null);
  kit.bridge.answer('lan_write_file_staged', { md5: 'staged-md5' });
});
afterEach(() => {
  cleanup();
  kit.uninstall();
  vi.restoreAllMocks();
});

const LAN = { ip: '10.0.0.5', keyB64: KEY_A, tcpPort: 5886 };
const wifi = (): RouteContext => ({ ...bleRouteContext('dev'), route: 'wifi', lan: LAN });
const ble = () => bleRouteContext('dev');
const lanCalls = () => kit.bridge.callsOf('lan_send_command').map((a) => [a.command, a.args]);
const bleTexts = () => kit.bridge.callsOf('send_ble_command').map((a) => a.commandText);

type Call = (ctx: RouteContext) => Promise<unknown>;
// [operation, call, LAN command and arguments, Bluetooth texts or the refusal]
const TABLE: Array<[string, Call, [string, Record<string, unknown>], string[] | string]> = [
  ['setOutput on', (c) => client.setOutput(c, { output: 'output-3', on: true }), ['set_output', { output: 'output-3', state: 'on' }], ['OUTPUT_ON:3']],
  ['setOutput off, seconds 0', (c) => client.setOutput(c, { output: 'output-3', on: false, seconds: 0 }), ['set_output', { output: 'output-3', state: 'off' }], ['OUTPUT_OFF:3']],
  ['setLed', (c) => client.setLed(c, { r: 1, g: 2 }), ['set_led', { r: 1, g: 2 }], ['LED_ON:{"r":1,"g":2}']],
  ['audioControl stop', (c) => client.audioControl(c, 'stop'), ['audio_control', { action: 'stop' }], ['STOP_AUDIO']],
  ['audioControl volume', (c) => client.audioControl(c, 'volume', 40), ['audio_control', { action: 'volume', value: 40 }], ['SET_VOLUME:40']],
  ['audioControl bass', (c) => client.audioControl(c, 'bass', -2), ['audio_control', { action: 'bass', value: -2 }], ['SET_BASS:-2']],
  ['audioControl treble without value', (c) => client.audioControl(c, 'treble'), ['audio_control', { action: 'treble' }], ['SET_TREBLE:0']],
  ['runShow', (c) => client.runShow(c), ['run_show', {}], ['RUN_TRIGGER']],
  ['stopShow', (c) => client.stopShow(c), ['stop_show', {}], ['STOP_ALL']],
  ['runTrigger', (c) => client.runTrigger(c, 2), ['run_trigger', { trigger: 2 }], ['RUN_TRIGGER:2']],
  ['requestTelemetry', (c) => client.requestTelemetry(c), ['request_telemetry', {}], ['GET_SYSTEM']],
  ['getBuildInfo', (c) => client.getBuildInfo(c), ['get_build_info', {}], ['GET_BUILD_INFO']],
  ['getOutputAmperage', (c) => client.getOutputAmperage(c), ['get_output_amperage', {}], ['GET_OUTPUT_AMPERAGE']],
  ['reboot', (c) => client.reboot(c), ['reboot', {}], ['REBOOT']],
  ['deleteMedia', (c) => client.deleteMedia(c, '/media/a.mp3'), ['delete_media', { file: '/media/a.mp3' }], ['DELETE_MEDIA:{"path":"/media/a.mp3"}']],
  ['stopAll', (c) => client.stopAll(c), ['stop_all', {}], ['STOP_ALL']],
  ['playAudio', (c) => client.playAudio(c, { path: '/a.mp3', storage: 'SD', volume: 30 }), ['play_audio', { file: '/a.mp3', storage: 'SD', volume: 30 }], ['PLAY_AUDIO:{"path":"/a.mp3","storage":"SD"}']],
  ['playAudio, empty storage', (c) => client.playAudio(c, { path: '/a.mp3', storage: '' }), ['play_audio', { file: '/a.mp3' }], ['PLAY_AUDIO:{"path":"/a.mp3"}']],
  ['motorControl run', (c) => client.motorControl(c, { action: 'run', speed: 140.6, direction: 'reverse' }), ['motor_control', { action: 'run', speed: 100, direction: 'reverse' }], ['MOTOR_SET_DIRECTION:{"direction":"reverse"}', 'MOTOR_SET_SPEED:{"speed":100}', 'MOTOR_SET_ENABLE:{"enable":true}']],
  ['motorControl run slower than still', (c) => client.motorControl(c, { action: 'run', speed: -3 }), ['motor_control', { action: 'run', speed: 0 }], ['MOTOR_SET_SPEED:{"speed":0}', 'MOTOR_SET_ENABLE:{"enable":true}']],
  ['motorControl stop', (c) => client.motorControl(c, { action: 'stop', speed: 50, maxRunMs: 100 }), ['motor_control', { action: 'stop' }], ['MOTOR_SET_ENABLE:{"enable":false}']],
  ['motorAmpLimit', (c) => client.motorAmpLimit(c, { amps: 2.5 }), ['motor_amp', { amps: 2.5 }], ['MOTOR_SET_AMP_LIMIT:{"amps":2.5}']],
  ['motorPotMode', (c) => client.motorPotMode(c, true), ['motor_pot_mode', { enable: true }], ['MOTOR_SET_POT_MODE:{"enable":true}']],
  ['ackFaults', (c) => client.ackFaults(c), ['ack_faults', {}], ['ACK_FAULTS']],
  ['resetFaultCounts', (c) => client.resetFaultCounts(c), ['reset_fault_counts', {}], ['RESET_FAULT_COUNTS']],
  ['readFile', (c) => client.readFile(c, 'show.json'), ['read_file', { file: 'show.json' }], "read_file is not supported over Bluetooth — use the device's native read command."],
  ['listFiles', (c) => client.listFiles(c, 'SD', '/media'), ['list_files', { storage: 'SD', path: '/media' }], "list_files is not supported over Bluetooth — use the device's native LIST_FILES command."],
  ['getStorage', (c) => client.getStorage(c), ['get_storage', {}], "get_storage is not supported over Bluetooth — use the device's native GET_STORAGE command."],
  ['downloadFile', (c) => client.downloadFile(c, { url: 'http://x/a.mp3', path: '/media/a.mp3' }), ['download_file', { url: 'http://x/a.mp3', path: '/media/a.mp3' }], 'download_file is not supported over Bluetooth — media upload needs a WiFi connection to the device.'],
  ['downloadStatus', (c) => client.downloadStatus(c), ['download_status', {}], 'download_status is not supported over Bluetooth — media upload is WiFi-only.'],
  ['writeFile', (c) => client.writeFile(c, 'x.json', '{}'), ['write_file', { file: 'x.json', content: '{}', encoding: 'utf8' }], 'write_file is not supported over Bluetooth — config write is only available over WiFi.'],
  ['deleteFile', (c) => client.deleteFile(c, 'x.json'), ['delete_file', { file: 'x.json' }], "delete_file is not supported over Bluetooth — use the device's native DELETE_FILE command."],
  ['otaBeginUrl', (c) => client.otaBeginUrl(c, { url: 'https://fw/x.bin', variant: '', sha256: 'ff' }), ['ota_begin_url', { url: 'https://fw/x.bin', sha256: 'ff' }], "ota_begin_url is not supported over Bluetooth — use the device's native OTA command."],
  ['otaStatus', (c) => client.otaStatus(c), ['ota_status', {}], 'ota_status is not supported over Bluetooth — BLE pushes progress frames instead.'],
  ['identify', (c) => client.identify(c), ['identify', {}], 'identify is not supported over Bluetooth — no BLE IDENTIFY command.'],
  ['clearFault', (c) => client.clearFault(c), ['clear_fault', {}], 'clear_fault is not supported over Bluetooth — no BLE CLEAR_FAULT command.'],
  // A limit Bluetooth cannot carry is refused rather than dropped.
  ['setOutput for 5 s', (c) => client.setOutput(c, { output: 'output-2', on: true, seconds: 5 }), ['set_output', { output: 'output-2', state: 'on', seconds: 5 }], 'Timed output control is not supported over Bluetooth — the run limit cannot be sent over Bluetooth; use WiFi or switch it without a limit.'],
  ['motorControl run limited', (c) => client.motorControl(c, { action: 'run', speed: 40, maxRunMs: 1500.4 }), ['motor_control', { action: 'run', speed: 40, max_run_ms: 1500 }], 'Motor run limit is not supported over Bluetooth — the run limit cannot be sent over Bluetooth; use WiFi or switch it without a limit.'],
];

describe('every operation on both routes', () => {
  it.each(TABLE)('%s over WiFi', async (_name, call, [command, args]) => {
    await call(wifi());
    expect(lanCalls()).toEqual([[command, args]]);
    expect(kit.bridge.callsOf('lan_send_command')[0]).toMatchObject({ ip: '10.0.0.5', tcpPort: 5886, keyB64: KEY_A, id: null });
    expect(bleTexts()).toEqual([]);
  });

  it.each(TABLE)('%s over Bluetooth', async (_name, call, _lan, bleSide) => {
    if (typeof bleSide === 'string') {
      const error = await call(ble()).catch((e: unknown) => e);
      expect(error).toBeInstanceOf(RouteUnsupportedError);
      expect(error).toMatchObject({ name: 'RouteUnsupportedError', route: 'ble', message: bleSide });
      expect(kit.bridge.calls).toEqual([]);
    } else {
      await call(ble());
      expect(bleTexts()).toEqual(bleSide);
      expect(kit.bridge.callsOf('send_ble_command')[0]).toMatchObject({ deviceId: 'dev' });
    }
  });

  it('shapes its results by route', async () => {
    const snap = snapshot([session('dev')]);
    kit.bridge.on('lan_send_command', () => ({ id: 'r', status: 'ok', detail: null, data: { files: [] } }));
    await expect(client.stopAll(wifi())).resolves.toEqual({ route: 'wifi' });
    await expect(client.stopAll(ble())).resolves.toEqual({ route: 'ble', snapshot: snap });
    await expect(client.getBuildInfo(wifi())).resolves.toEqual({ route: 'wifi', data: { files: [] } });
    await expect(client.getBuildInfo(ble())).resolves.toEqual({ route: 'ble', snapshot: snap });
    await expect(client.listFiles(wifi(), 'SD', '/')).resolves.toBe('{"files":[]}');
    await expect(client.downloadStatus(wifi())).resolves.toEqual({ files: [] });
    await expect(client.lanIp(wifi())).resolves.toBe('10.0.0.5');
    await expect(client.lanIp(ble())).rejects.toThrow('The ble route has no LAN address — media upload needs WiFi.');
  });

  it.each([
    ['a text', 'hello', 'hello'],
    ['nothing', undefined, ''],
    ['null', null, ''],
    ['an object', { a: [1, 2] }, '{"a":[1,2]}'],
  ])('a read reply of %s is the text %j', async (_what, data, text) => {
    kit.bridge.on('lan_send_command', () => ({ id: 'r', status: 'ok', data }));
    await expect(client.readFile(wifi(), 'x')).resolves.toBe(text);
  });

  it('PWM has no WiFi form; over Bluetooth it is its own text', async () => {
    await expect(client.setOutput(wifi(), { output: 'output-3', on: true, pwmFreq: 1000 })).rejects.toThrow(
      'PWM output control is not supported over WiFi.',
    );
    await client.setOutput(ble(), { output: 'output-3', on: true, pwmFreq: 1000 });
    expect(bleTexts()).toEqual(['OUTPUT_PWM:3:1000']);
  });
});

describe('LAN replies', () => {
  it.each([
    [{ status: 'error' }, 'set_output rejected: error'],
    [{ status: 'error', detail: 'output busy' }, 'set_output rejected: output busy'],
    [{}, 'set_output rejected: unknown error'],
  ])('%j fails with "%s"', async (reply, text) => {
    kit.bridge.on('lan_send_command', () => ({ id: 'r', ...reply }));
    await expect(client.setOutput(wifi(), { output: 'output-1', on: true })).rejects.toThrow(text);
  });

  it('pass native failures unchanged and need an endpoint', async () => {
    kit.bridge.fail('lan_send_command', 'TCP :5886 timed out after 10000 ms');
    await expect(client.reboot(wifi())).rejects.toBe('TCP :5886 timed out after 10000 ms');
    const bare: RouteContext = { ...ble(), route: 'wifi' };
    await expect(client.reboot(bare)).rejects.toThrow(
      'No LAN endpoint resolved — set a WiFi key and make sure the device is discoverable.',
    );
    await expect(client.liveOutput(bare, 'output-1', true)).rejects.toThrow('No LAN endpoint for live output.');
  });

  it.each([
    [{ status: 'error', detail: 'no_motor' }, undefined],
    [{ status: 'error', detail: 'unknown_command' }, undefined],
    [{ status: 'ok', data: { nothing: true } }, undefined],
    [{ status: 'ok', data: { enabled: true, speed: 40, direction: 'reverse' } }, expect.objectContaining({ enabled: true, speed: 40, direction: 'reverse' })],
  ])('motor status reply %j gives %j', async (reply, status) => {
    kit.bridge.on('lan_send_command', () => ({ id: 'r', ...reply }));
    await expect(client.motorGetStatus(wifi())).resolves.toEqual(status);
  });

  it('a refused motor status fails by its detail', async () => {
    kit.bridge.on('lan_send_command', () => ({ id: 'r', status: 'error', detail: 'driver fault' }));
    await expect(client.motorGetStatus(wifi())).rejects.toThrow('get_motor_status rejected: driver fault');
  });
});

describe('writing a file', () => {
  it.each([
    ['900 ASCII bytes', 'a'.repeat(900), 'write_file'],
    ['901 ASCII bytes', 'a'.repeat(901), 'staged'],
    ['300 three-byte characters', '€'.repeat(300), 'write_file'],
    ['301 three-byte characters', '€'.repeat(301), 'staged'],
  ])('%s goes by %s', async (_what, content, way) => {
    const md5 = await client.writeFile(wifi(), 'show.json', content);
    if (way === 'staged') {
      expect(md5).toBe('staged-md5');
      expect(kit.bridge.callsOf('lan_write_file_staged')).toEqual([{ ip: '10.0.0.5', tcpPort: 5886, keyB64: KEY_A, file: 'show.json', content }]);
      expect(lanCalls()).toEqual([]);
    } else {
      expect(md5).toBe('abc');
      expect(kit.bridge.callsOf('lan_write_file_staged')).toEqual([]);
    }
  });

  it('sends other encodings whole, and answers an empty MD5 when the device gives none', async () => {
    kit.bridge.on('lan_send_command', () => ({ id: 'r', status: 'ok', data: { size: 3 } }));
    await expect(client.writeFile(wifi(), 'a.bin', 'x'.repeat(2000), 'base64')).resolves.toBe('');
    expect(lanCalls()).toEqual([['write_file', { file: 'a.bin', content: 'x'.repeat(2000), encoding: 'base64' }]]);
    kit.bridge.answer('lan_write_file_staged', { size: 2000 });
    await expect(client.writeFile(wifi(), 'a.json', 'x'.repeat(2000))).resolves.toBe('');
  });
});

describe('momentary outputs', () => {
  it('go as a live-output datagram over WiFi and a quick write over Bluetooth', async () => {
    await client.liveOutput(wifi(), 'output-4', true);
    await client.liveOutput(ble(), 'output-4', false);
    expect(kit.bridge.callsOf('lan_live_output')).toEqual([{ ip: '10.0.0.5', udpPort: null, keyB64: KEY_A, output: 'output4', state: true }]);
    expect(kit.bridge.callsOf('send_ble_command_quick')).toEqual([{ deviceId: 'dev', commandText: 'OUTPUT_OFF:4' }]);
  });

  it('a Bluetooth motor start stops at the first failing text', async () => {
    kit.bridge.on('send_ble_command', (args) =>
      String(args.commandText).startsWith('MOTOR_SET_SPEED') ? Promise.reject('write timed out') : snapshot([]),
    );
    await expect(client.motorControl(ble(), { action: 'run', speed: 10, direction: 'forward' })).rejects.toBe('write timed out');
    expect(bleTexts()).toEqual(['MOTOR_SET_DIRECTION:{"direction":"forward"}', 'MOTOR_SET_SPEED:{"speed":10}']);
  });
});

describe('the open device’s client', () => {
  const wrapper = ({ children }: { children: ReactNode }) => <ShowEditorProvider>{children}</ShowEditorProvider>;

  function openClient(deviceId: string | null) {
    const { result } = renderHook(
      () => {
        const editor = useShowEditor();
        return { editor, client: useDeviceClient() };
      },
      { wrapper },
    );
    if (deviceId) result.current.editor.setTimelineDeviceId(deviceId);
    return result;
  }

  it('fails with "No device is open." without a device', async () => {
    const result = openClient(null);
    await expect(result.current.client.reboot()).rejects.toThrow('No device is open.');
  });

  it('reads the route at each call and resolves the endpoint on WiFi', async () => {
    const result = openClient('dev');
    await vi.waitFor(() => expect(result.current.client.deviceId).toBe('dev'));
    expect(result.current.client).toMatchObject({ route: 'ble', isLan: false });
    await result.current.client.reboot();
    expect(bleTexts()).toEqual(['REBOOT']);

    useRouteStore.getState().setRoute('dev', 'wifi', { pinned: true });
    useLanStore.getState().setEndpoint('dev', { ip: '10.0.0.9', tcpPort: 5999, udpPort: 5885, serial: 'ZV-1', discoveredAt: 0 });
    holdKey('dev', KEY_A);
    await vi.waitFor(() => expect(result.current.client.isLan).toBe(true));
    await result.current.client.reboot();
    expect(kit.bridge.callsOf('lan_send_command')).toEqual([{ ip: '10.0.0.9', tcpPort: 5999, keyB64: KEY_A, id: null, command: 'reboot', args: {} }]);
  });

  // Play over WiFi starts the whole show or the open trigger: either stands in the ledger until the controller has its stop.
  it.each([
    ['runShow', (c: ReturnType<typeof useDeviceClient>) => c.runShow(), 'run_show'],
    ['runTrigger', (c: ReturnType<typeof useDeviceClient>) => c.runTrigger(0), 'run_trigger'],
  ] as const)('%s over WiFi reads the show ON until its stop went, and a refused one leaves nothing on', async (_name, play, command) => {
    const result = openClient('dev');
    useRouteStore.getState().setRoute('dev', 'wifi', { pinned: true });
    useLanStore.getState().setEndpoint('dev', { ip: '10.0.0.9', tcpPort: 5886, udpPort: 5885, serial: 'ZV-1', discoveredAt: 0 });
    holdKey('dev', KEY_A);
    await vi.waitFor(() => expect(result.current.client.isLan).toBe(true));
    await play(result.current.client);
    expect(lanCalls().map(([name]) => name)).toEqual([command]);
    expect(entryOf('dev', 'show')).toMatchObject({ state: 'on', onRoute: 'wifi' });
    await result.current.client.stopShow();
    expect(lanCalls().map(([name]) => name)).toEqual([command, 'stop_show']);
    expect(entryOf('dev', 'show')).toBeUndefined();
    kit.bridge.on('lan_send_command', () => ({ id: 'r', status: 'error', detail: 'failed to load config /trigger1.json' }));
    await expect(play(result.current.client)).rejects.toThrow('rejected');
    expect(entryOf('dev', 'show')).toBeUndefined();
  });

  it('fails an operation with the resolution’s failure', async () => {
    useRouteStore.getState().setRoute('dev', 'wifi', { pinned: true });
    kit.bridge.answer('lan_discover', []);
    const result = openClient('dev');
    await vi.waitFor(() => expect(result.current.client.deviceId).toBe('dev'));
    await expect(result.current.client.reboot()).rejects.toMatchObject({ name: 'LanEndpointError', kind: 'not-found' });
  });
});

describe('live output of one output', () => {
  it('goes out in the order of the calls while the endpoint is still being found', async () => {
    useRouteStore.getState().setRoute('dev', 'wifi', { pinned: true });
    holdKey('dev', KEY_A);
    const answers = [deferred<unknown>(), deferred<unknown>()];
    let discoveries = 0;
    kit.bridge.on('lan_discover', () => answers[discoveries++]!.promise);
    const live = orderedLiveOutput('dev');
    const on = live('output1', true);
    const off = live('output1', false);
    answers[1]?.resolve([lanDevice(null, '10.0.0.8')]);
    answers[0]!.resolve([lanDevice(null, '10.0.0.8')]);
    await Promise.all([on, off]);
    expect(kit.bridge.callsOf('lan_live_output').map((a) => a.state)).toEqual([true, false]);
  });

  it('sends an off over the route its on used, and the next on over the route of its own time', async () => {
    const live = orderedLiveOutput('dev');
    await live('output2', true);
    useRouteStore.getState().setRoute('dev', 'wifi', { pinned: true });
    useLanStore.getState().setEndpoint('dev', { ip: '10.0.0.9', tcpPort: 5886, udpPort: 5885, serial: null, discoveredAt: 0 });
    holdKey('dev', KEY_A);
    await live('output2', false);
    expect(kit.bridge.callsOf('send_ble_command_quick').map((a) => a.commandText)).toEqual(['OUTPUT_ON:2', 'OUTPUT_OFF:2']);
    await live('output2', true);
    expect(kit.bridge.callsOf('lan_live_output').map((a) => [a.output, a.state])).toEqual([['output2', true]]);
  });
});

describe('the open device’s control', () => {
  const wrapper = ({ children }: { children: ReactNode }) => <ShowEditorProvider>{children}</ShowEditorProvider>;
  const ready = { connectionState: 'connected', v1CommandCharacteristicReady: true, notificationsSubscribed: true } as const;

  it.each([
    ['a ready Bluetooth device', 'ble', { ...ready, pendingCommand: 'GET_SHOW' }, undefined, { bleReady: true, canControlTimelineDevice: true, timelineDeviceActiveCommand: 'GET_SHOW' }],
    ['a connected device without notifications', 'ble', { ...ready, notificationsSubscribed: false }, undefined, { bleReady: false, canControlTimelineDevice: false }],
    ['a WiFi device that answers', 'wifi', { bufferedResponseKind: 'LIST_FILES' }, 'connected', { isBleRoute: false, canControlTimelineDevice: true, timelineDeviceActiveCommand: 'LIST_FILES' }],
    ['a WiFi device still validating', 'wifi', ready, 'validating', { bleReady: true, canControlTimelineDevice: false }],
  ] as const)('%s', async (_what, route, sessionFields, health, expected) => {
    useAppStore.setState(initialAppFields());
    useAppStore.getState().setScanSnapshot(snapshot([session('dev', sessionFields)]));
    useRouteStore.getState().setRoute('dev', route);
    if (health) useRouteStore.getState().setStatus('dev', { health, detail: null, signal: null });
    const { result } = renderHook(() => ({ editor: useShowEditor(), control: useOpenDeviceControl() }), { wrapper });
    expect(result.current.control).toMatchObject({ timelineDeviceId: null, canControlTimelineDevice: false });
    result.current.editor.setTimelineDeviceId('dev');
    await vi.waitFor(() => expect(result.current.control.timelineDeviceId).toBe('dev'));
    expect(result.current.control).toMatchObject({ route, isBleRoute: route === 'ble', ...expected });
    expect(result.current.control.timelineTargetDevice?.deviceId).toBe('dev');
  });
});

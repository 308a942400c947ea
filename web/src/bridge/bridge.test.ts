import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import { session, snapshot } from '../testing/fixtures';
import {
  BleTimeoutError,
  appUpdateReason,
  errorText,
  firmwareUpdateReason,
  isAppUpdateRequired,
  isFirmwareUpdateRequired,
  withBleTimeout,
} from './errors';
import { buildCommandText } from './commandText';
import { PLAIN_BROWSER_ERROR, callCommand, openInBrowser } from './native';
import { getOutputSettings, motorGetStatus, motorSetSpeed, setOutputSettings } from '../routes/bleCommands';
import {
  parseAmpThresholds,
  parseMotorStatus,
  replyFromSnapshot,
  sendBleCommand,
  withAmpThreshold,
} from './ble';
import { deviceCardImage, firmwareFileName, firmwareVariantForModel, outputNumber } from './models';
import { connectBleDevice } from './commands';

describe('outside the application window', () => {
  it('fails every call before anything is sent, with the plain-browser text', async () => {
    await expect(callCommand('get_ble_scan_snapshot')).rejects.toBe(PLAIN_BROWSER_ERROR);
    await expect(connectBleDevice('dev-1')).rejects.toBe(PLAIN_BROWSER_ERROR);
    await expect(openInBrowser('https://example.com')).rejects.toBe(PLAIN_BROWSER_ERROR);
    expect(errorText(PLAIN_BROWSER_ERROR)).toMatch(/plain browser/);
  });
});

describe('errorText', () => {
  it.each([
    ['a string', 'Device dev-1 is not connected.', 'Device dev-1 is not connected.'],
    ['an Error', new Error('boom'), 'boom'],
    ['an object with a message', { message: 'from object' }, 'from object'],
    ['an object with its own text form', { toString: () => 'custom text' }, 'custom text'],
    ['a plain object', { code: 7 }, 'Unknown BLE backend error.'],
    ['an object whose message is no text', { message: 42 }, 'Unknown BLE backend error.'],
    ['null', null, 'Unknown BLE backend error.'],
    ['a number', 404, 'Unknown BLE backend error.'],
  ])('%s', (_what, failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});

describe('withBleTimeout', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    [12000, ' timed out after 12s'],
    [2500, ' timed out after 2.5s'],
    [undefined, ' timed out after 15s'],
  ])('fails with a BleTimeoutError naming the label and the limit %s', async (limit, ending) => {
    const outcome = withBleTimeout(new Promise(() => undefined), 'GET_MD5S', limit).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(limit ?? 15000);
    const error = (await outcome) as BleTimeoutError;
    expect(error).toBeInstanceOf(BleTimeoutError);
    expect(error.name).toBe('BleTimeoutError');
    expect(error.message).toBe(`BLE command "GET_MD5S"${ending}`);
  });

  it('passes the answer and the failure of a call that settles in time, and drops a late one', async () => {
    await expect(withBleTimeout(Promise.resolve(7), 'x', 100)).resolves.toBe(7);
    await expect(withBleTimeout(Promise.reject('native says no'), 'x', 100)).rejects.toBe('native says no');

    let settle!: (v: string) => void;
    const late = withBleTimeout(new Promise<string>((r) => (settle = r)), 'slow', 100);
    const seen = late.then(
      (v) => `value ${v}`,
      (e: unknown) => (e instanceof BleTimeoutError ? 'timeout' : 'other'),
    );
    await vi.advanceTimersByTimeAsync(100);
    settle('too late');
    expect(await seen).toBe('timeout');
  });
});

describe('buildCommandText', () => {
  const entry = (payloadShape: string) => ({ name: 'CMD', category: 'c', payloadShape, chunkedResponse: false });
  it.each([
    ['COMMAND or COMMAND:FILENAME', ' /trigger1.json ', 'CMD:/trigger1.json'],
    ['COMMAND or COMMAND:FILENAME', '   ', 'CMD'],
    ['COMMAND', 'ignored', 'CMD'],
    ['[ver=0x01][op]', '{"a":1}', 'CMD'],
    ['[ver=0x01][op][TLV 0x80 json_payload]', ' {"a":1} ', 'CMD:{"a":1}'],
    ['[ver=0x01][op][TLV 0x80 json_payload]', '', 'CMD:'],
    ['COMMAND:JSON', '   ', 'CMD:'],
    ['COMMAND:VALUE', '42', 'CMD:42'],
    ['COMMAND:<filename>:<json>', 'show.json:{}', 'CMD:show.json:{}'],
  ])('%s with %j gives %s', (shape, argument, text) => {
    expect(buildCommandText(entry(shape), argument)).toBe(text);
  });
});

describe('sending over Bluetooth', () => {
  let bridge: FakeBridge;
  let uninstall: () => void;
  beforeEach(() => {
    ({ bridge, uninstall } = installFakeBridge());
  });
  afterEach(() => {
    uninstall();
    vi.restoreAllMocks();
  });

  it.each([
    ['GET_SYSTEM', '(none)'],
    ['SET_NAME:', ''],
    ['SET_NAME:Porch', 'Porch'],
    [`WRITE_FILE:${'x'.repeat(121)}`, `${'x'.repeat(120)}…`],
    [`WRITE_FILE:${'y'.repeat(120)}`, 'y'.repeat(120)],
    ['SET_WIFI:{"ssid":"home","password":"hunter2"}', '<redacted>'],
    ['SET_WIFI:', '<redacted>'],
  ])('logs %s with the payload preview %j and sends the text unchanged', async (text, preview) => {
    const log = vi.spyOn(console, 'info').mockImplementation(() => undefined);
    bridge.answer('send_ble_command', snapshot());
    await sendBleCommand('dev-1', text);
    const name = text.split(':')[0];
    expect(log).toHaveBeenCalledWith(`[ble-send] → ${name} to dev-1 | payload: ${preview}`);
    expect(bridge.callsOf('send_ble_command')).toEqual([{ deviceId: 'dev-1', commandText: text }]);
    expect(Object.keys(bridge.callsOf('send_ble_command')[0]!)).toEqual(['deviceId', 'commandText']);
  });

  it('reads a reply only from the target session when it answers that command', () => {
    const snap = snapshot([
      session('other', { lastResponseCommand: 'GET_TRIGGER', lastResponsePayload: '{"from":"other"}' }),
      session('dev-1', { lastResponseCommand: 'GET_TRIGGER', lastResponsePayload: '{"ok":1}' }),
    ]);
    expect(replyFromSnapshot(snap, 'dev-1', 'GET_TRIGGER:msgpack:/trigger1.json')).toBe('{"ok":1}');
    expect(replyFromSnapshot(snap, 'dev-1', 'GET_SHOW')).toBeUndefined();
    expect(replyFromSnapshot(snap, 'absent', 'GET_TRIGGER')).toBeUndefined();
  });

  it('helpers parse their own reply and give nothing when it is no reading', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    bridge.on('send_ble_command', ({ commandText }) =>
      snapshot([
        session('dev-1', {
          lastResponseCommand: String(commandText),
          lastResponsePayload: commandText === 'MOTOR_GET_STATUS' ? '{"enabled":true,"speed":40,"direction":"reverse"}' : '{"nope":1}',
          replyCount: 1,
        }),
      ]),
    );
    expect(await motorGetStatus('dev-1')).toMatchObject({ enabled: true, speed: 40, direction: 'reverse' });
    expect(await getOutputSettings('dev-1')).toBeUndefined();
  });

  it('a reply to another command is never taken for the motor status: the read waits for its own and fails without it', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    const other = snapshot([session('dev-1', { lastResponseCommand: 'GET_SYSTEM', lastResponsePayload: '{"enabled":true,"speed":40}', replyCount: 3 })]);
    bridge.answer('send_ble_command', other);
    bridge.answer('get_ble_scan_snapshot', other);
    const read = motorGetStatus('dev-1', 1000).catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(2000);
    vi.useRealTimers();
    expect(String(await read)).toMatch(/MOTOR_GET_STATUS" timed out/);
  });

  it('composes compact JSON command texts', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    bridge.answer('send_ble_command', snapshot());
    await motorSetSpeed('dev-1', 140.2);
    await motorSetSpeed('dev-1', 33.5);
    await motorSetSpeed('dev-1', -3);
    await setOutputSettings('dev-1', [2, 1.4, 0.75]);
    expect(bridge.callsOf('send_ble_command').map((a) => a.commandText)).toEqual([
      'MOTOR_SET_SPEED:{"speed":100}',
      'MOTOR_SET_SPEED:{"speed":34}',
      'MOTOR_SET_SPEED:{"speed":0}',
      'SET_OUTPUT_SETTINGS:{"outputs":[{"id":"1","amp_threshold":2},{"id":"2","amp_threshold":1.4},{"id":"3","amp_threshold":0.75}]}',
    ]);
  });
});

describe('reply readers', () => {
  it('fills the motor status defaults and refuses replies without enabled and speed', () => {
    expect(parseMotorStatus('{"enabled":true,"speed":40}')).toEqual({
      enabled: true,
      speed: 40,
      direction: 'forward',
      fault: false,
      potMode: false,
      potMv: 0,
      amps: 0,
      ampLimit: 0,
      faultLatched: false,
      debounceMs: 200,
      maxTrips: 6,
      tripMode: 'window',
      windowMs: 10000,
    });
    expect(
      parseMotorStatus({
        enabled: false,
        speed: 0,
        fault: 'yes',
        pot_mode: true,
        pot_mv: 1200,
        amps: 0.8,
        amp_limit: 2,
        fault_latched: true,
        debounce_ms: 50,
        max_trips: 3,
        trip_mode: 'count',
        window_ms: 4000,
      }),
    ).toMatchObject({ fault: false, potMode: true, potMv: 1200, ampLimit: 2, faultLatched: true, debounceMs: 50, maxTrips: 3, tripMode: 'count', windowMs: 4000 });
  });

  it.each([['{"enabled":true}'], ['{"speed":4}'], ['[1,2]'], ['null'], ['  '], ['{not json'], [7]])(
    'gives no motor status for %j',
    (reply) => {
      expect(parseMotorStatus(reply)).toBeUndefined();
    },
  );

  it('reads amp thresholds with the default for unusable elements, and pads when setting one', () => {
    expect(parseAmpThresholds('{"outputs":[{"amp_threshold":2},7]}')).toEqual([2, 1.4]);
    expect(parseAmpThresholds('{"outputs":[{"amp_threshold":"3"},null]}')).toEqual([1.4, 1.4]);
    expect(parseAmpThresholds('{"thresholds":[]}')).toBeUndefined();
    const original = [2];
    expect(withAmpThreshold(original, 3, 0.5)).toEqual([2, 1.4, 1.4, 0.5]);
    expect(original).toEqual([2]);
  });
});

describe('model words', () => {
  it.each([
    ['Zelvo-Varlo-01', 'zelvo-v2-esp32s3-varlo'],
    ['ZVV-22', 'zelvo-v2-esp32s3-varlo'],
    ['zelvo-torvi', 'zelvo-torvi-esp32s3'],
    ['Lumo', 'zelvo-lumo-mp3'],
    ['zvl kitchen', 'zelvo-lumo-mp3'],
    ['Zelvo-1234', 'zelvo-v2-esp32s3-secure'],
    ['brava-sense', 'zelvo-v2-esp32s3-secure'],
    ['Porch light', undefined],
    ['', undefined],
    [undefined, undefined],
  ])('firmware variant of %j is %j', (text, variant) => {
    expect(firmwareVariantForModel(text)).toBe(variant);
  });

  it.each([
    ['zelvo-lumo-mp3', '1.2.0', 'zelvo-lumo-mp3-v1.2.0.bin'],
    ['torvi-esp32s3', '2.0.1', 'zelvo-torvi-esp32s3-v2.0.1.bin'],
  ])('firmware file of %s at %s is %s', (variant, version, name) => {
    expect(firmwareFileName(variant, version)).toBe(name);
  });

  it.each([
    ['Zelvo-Varlo', '/zelvo-varlo.png'],
    ['ZVV-9', '/zelvo-hubra.png'],
    ['Lumo porch', '/lumo.png'],
    ['ZVL-3', '/lumo.png'],
    ['Zelvo-Brava', '/zelvo-hubra.png'],
    [null, '/zelvo-hubra.png'],
  ])('card picture of %j is %s', (name, picture) => {
    expect(deviceCardImage(name)).toBe(picture);
  });

  it.each([
    ['output-3', '3'],
    ['Output3', '3'],
    ['OUTPUT-12', '12'],
    ['output', 'output'],
    ['output-', 'output-'],
    ['relay', 'relay'],
  ])('output number of %s is %s', (id, number) => {
    expect(outputNumber(id)).toBe(number);
  });

  it('tells the pairing-generation failures apart and gives their reasons', () => {
    const tooOld = 'FIRMWARE_UPDATE_REQUIRED: This device is running older firmware.';
    const tooNew = 'APP_UPDATE_REQUIRED:  Update the app, then try again. ';
    expect([isFirmwareUpdateRequired(tooOld), isAppUpdateRequired(tooOld)]).toEqual([true, false]);
    expect([isFirmwareUpdateRequired(tooNew), isAppUpdateRequired(tooNew)]).toEqual([false, true]);
    expect(firmwareUpdateReason(tooOld)).toBe('This device is running older firmware.');
    expect(appUpdateReason(tooNew)).toBe('Update the app, then try again.');
  });
});

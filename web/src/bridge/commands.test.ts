import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import {
  bleOtaBeginUrl,
  cloudGetDeviceLanKey,
  debugLog,
  lanDiscover,
  lanLiveOutput,
  lanSendCommand,
  lanStatusListen,
  lanWriteFileStaged,
  saveBleCacheEntry,
} from './commands';
import { DEMO_LAN_DEVICE, DEMO_UNAVAILABLE_ERROR, registerDemoSimulator, type DemoLanSimulator } from './demoHook';

let bridge: FakeBridge;
let uninstall: () => void;
beforeEach(() => {
  ({ bridge, uninstall } = installFakeBridge());
});
afterEach(() => {
  uninstall();
  registerDemoSimulator(null);
  vi.restoreAllMocks();
});

const keysOf = (name: string) => bridge.callsOf(name).map((args) => Object.keys(args));

describe('argument objects', () => {
  it('carry the keys in the native side’s order', async () => {
    bridge.answer('save_ble_cache_entry', null).answer('ble_ota_begin_url', null).answer('lan_send_command', {});
    bridge.answer('lan_live_output', null).answer('lan_write_file_staged', null);
    await saveBleCacheEntry('d', 'show.json', 'abc', '{}');
    await bleOtaBeginUrl('d', { size: 10, sha256: 'ff', variant: 'zelvo-lumo-mp3', url: 'https://x/fw.bin' });
    await lanSendCommand('10.0.0.5', null, 'KEY', 'request_telemetry');
    await lanLiveOutput('10.0.0.5', 'KEY', 'output3', true);
    await lanWriteFileStaged('10.0.0.5', 5886, 'KEY', 'show.json', '{}');

    expect(keysOf('save_ble_cache_entry')).toEqual([['deviceId', 'key', 'md5', 'content']]);
    expect(keysOf('ble_ota_begin_url')).toEqual([['deviceId', 'url', 'variant', 'sha256', 'size']]);
    expect(bridge.callsOf('lan_send_command')).toEqual([
      { ip: '10.0.0.5', tcpPort: null, keyB64: 'KEY', id: null, command: 'request_telemetry', args: {} },
    ]);
    expect(keysOf('lan_send_command')).toEqual([['ip', 'tcpPort', 'keyB64', 'id', 'command', 'args']]);
    expect(bridge.callsOf('lan_live_output')).toEqual([
      { ip: '10.0.0.5', udpPort: null, keyB64: 'KEY', output: 'output3', state: true },
    ]);
    expect(keysOf('lan_write_file_staged')).toEqual([['ip', 'tcpPort', 'keyB64', 'file', 'content']]);
  });

  it('passes native failures through unchanged', async () => {
    bridge.fail('cloud_get_device_lan_key', 'HTTP 404 Not Found');
    await expect(cloudGetDeviceLanKey('dev', 'tok')).rejects.toBe('HTTP 404 Not Found');
    bridge.answer('cloud_get_device_lan_key', { lan_key: 'A'.repeat(43) + '=' });
    await expect(cloudGetDeviceLanKey('dev', 'tok')).resolves.toBe('A'.repeat(43) + '=');
  });
});

describe('the demo controller', () => {
  const fakeSimulator = (): DemoLanSimulator & { seen: unknown[] } => {
    const seen: unknown[] = [];
    return {
      seen,
      sendCommand: async (command, args) => {
        seen.push(['send', command, args]);
        return { id: 'demo-1', status: 'ok', detail: null };
      },
      liveOutput: (output, state) => void seen.push(['live', output, state]),
      writeFileStaged: async (file, content) => {
        seen.push(['write', file, content]);
        return { size: content.length };
      },
    };
  };

  it('answers LAN calls to its pseudo-address in the page, never on the native side', async () => {
    const sim = fakeSimulator();
    registerDemoSimulator(sim);
    await expect(lanSendCommand('zelvo-demo', 5886, 'placeholder', 'get_storage')).resolves.toMatchObject({ status: 'ok' });
    await lanLiveOutput('zelvo-demo', 'placeholder', 'output2', true);
    await expect(lanWriteFileStaged('zelvo-demo', null, 'placeholder', '/x.json', 'abc')).resolves.toEqual({ size: 3 });
    expect(sim.seen).toEqual([
      ['send', 'get_storage', {}],
      ['live', 'output2', true],
      ['write', '/x.json', 'abc'],
    ]);
    expect(bridge.calls).toEqual([]);
  });

  it('fails honestly while no simulator is installed', async () => {
    await expect(lanSendCommand('zelvo-demo', null, 'k', 'get_storage')).rejects.toBe(DEMO_UNAVAILABLE_ERROR);
    await expect(lanLiveOutput('zelvo-demo', 'k', 'output1', true)).rejects.toBe(DEMO_UNAVAILABLE_ERROR);
    expect(bridge.calls).toEqual([]);
  });

  it('ends every discovery and is the only entry when the browse fails; it is never a status peer', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const real = { name: 'zelvo-A1', serial: 'A1', ip: '10.0.0.7', addresses: ['10.0.0.7'], tcpPort: 5886, udpPort: 5885, hostname: 'a1' };
    bridge.answer('lan_discover', [real]);
    expect(await lanDiscover(null, 'a1')).toEqual([real, DEMO_LAN_DEVICE]);
    expect(bridge.callsOf('lan_discover')).toEqual([{ timeoutMs: null, expectSerial: 'a1' }]);

    bridge.fail('lan_discover', 'discovery task panicked: boom');
    expect(await lanDiscover(3000, null)).toEqual([DEMO_LAN_DEVICE]);

    bridge.answer('lan_status_listen', null);
    await lanStatusListen([
      { deviceId: 'demo-zelvo-brava', ip: 'zelvo-demo', keyB64: 'x' },
      { deviceId: 'A1', ip: '10.0.0.7', keyB64: 'k' },
    ]);
    expect(bridge.callsOf('lan_status_listen')).toEqual([{ peers: [{ deviceId: 'A1', ip: '10.0.0.7', keyB64: 'k' }] }]);
  });
});

it('debug_log never fails, also without the command', async () => {
  await expect(debugLog('[cache] hit show.json')).resolves.toBeUndefined();
  expect(bridge.callsOf('debug_log')).toEqual([{ message: '[cache] hit show.json' }]);
  uninstall();
  await expect(debugLog('outside the window')).resolves.toBeUndefined();
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { parseStorageInfo } from '../audio/parsers';
import { lanSendCommand } from '../bridge/commands';
import { registerDemoSimulator } from '../bridge/demoHook';
import { writeFile, type RouteContext } from '../routes/deviceClient';
import { sendBleCommand } from '../bridge/ble';
import { probeLanRoute } from '../routes/probe';
import { useLiveOutputStore, type LiveOutputState } from '../stores/liveOutputStore';
import { setUpRouteKit, type RouteKit } from '../testing/routeKit';
import { DemoDeviceSimulator, installDemoController, registerDemoSound, type DemoSound } from '.';

/** A context that sends straight to the bridge, with no channel in between. */
const bleRouteContext = (deviceId: string): RouteContext => ({ route: 'ble', bleDeviceId: deviceId, bleSend: (text) => sendBleCommand(deviceId, text) });

let kit: RouteKit;
let demo: DemoDeviceSimulator;
let sound: { [K in keyof DemoSound]: ReturnType<typeof vi.fn> };

beforeEach(() => {
  vi.useFakeTimers();
  kit = setUpRouteKit();
  useLiveOutputStore.setState({ byDevice: {} });
  sound = {
    startAmbient: vi.fn(),
    stopAmbient: vi.fn(),
    scheduleTrigger: vi.fn(),
    stopTrigger: vi.fn(),
    preview: vi.fn((file: string) => file === '/fx/scream.mp3'),
    setVolume: vi.fn(),
    stopAll: vi.fn(),
  };
  registerDemoSound(sound);
  demo = installDemoController();
});

afterEach(() => {
  demo.sendCommand('stop_all', {}).catch(() => undefined);
  registerDemoSimulator(null);
  registerDemoSound(null);
  kit.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** Sends a command and lets its 45 ms pass. */
async function send(command: string, args: Record<string, unknown> = {}) {
  const pending = demo.sendCommand(command, args);
  await vi.advanceTimersByTimeAsync(45);
  return pending;
}

const picture = (): LiveOutputState | undefined => useLiveOutputStore.getState().byDevice['demo-zelvo-brava'];
const outputs = (n: number) => Array.from({ length: n }, (_, i) => `output-${i + 1}`);

describe('answers', () => {
  it('come after 45 ms with counted ids, data only when there is any', async () => {
    const pending = demo.sendCommand('request_telemetry', {});
    let settled = false;
    void pending.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(44);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await pending).toEqual({ id: 'demo-1', status: 'ok', detail: null });
    expect(await send('get_diagnostics')).toEqual({
      id: 'demo-2',
      status: 'ok',
      detail: null,
      data: { wifi_rssi: -52, uptime_s: 4812, heap_free: 214400, psram_free: 7954432, temperature_c: 38.5 },
    });
    expect(await send('get_motor_status')).toEqual({ id: 'demo-3', status: 'ok', detail: null, data: null });
  });

  it.each([
    ['motor_control', { action: 'run', speed: 10 }, 'this controller has no motor driver'],
    ['motor_amp', {}, 'this controller has no motor driver'],
    ['motor_pot_mode', { enable: true }, 'this controller has no motor driver'],
    ['download_file', { url: 'http://x' }, 'not available on the demo device'],
    ['ota_status', {}, 'not available on the demo device'],
    ['write_file', { file: '/', content: 'x' }, 'no file specified'],
    ['run_trigger', { trigger: 5 }, 'failed to load config /trigger6.json'],
    ['run_trigger', { trigger: -1 }, 'bad trigger input: -1'],
    ['run_trigger', { trigger: 'two' }, 'bad trigger input: two'],
    ['run_trigger', { trigger: 1.5 }, 'bad trigger input: 1.5'],
  ])('%s %j is refused with "%s"', async (command, args, detail) => {
    expect(await send(command, args)).toMatchObject({ status: 'error', detail });
  });

  // A preview that plays nothing is no success: the screens would report it as playing.
  it.each([
    [{ file: '/fx/scream.mp3', storage: 'local', volume: 30 }, { status: 'ok' }, ['/fx/scream.mp3', 30]],
    [{ file: '/triggers/thunder.mp3', storage: 'external' }, { status: 'error', detail: '/triggers/thunder.mp3 is not in the music folder chosen on this computer' }, ['/triggers/thunder.mp3', undefined]],
    [{ storage: 'local' }, { status: 'error', detail: 'no file specified' }, null],
  ])('play_audio %j plays the file on this computer, or says it cannot', async (args, answer, previewed) => {
    expect(await send('play_audio', args)).toMatchObject(answer);
    if (previewed) expect(sound.preview).toHaveBeenCalledWith(...previewed);
    else expect(sound.preview).not.toHaveBeenCalled();
  });

  it('stops every sound it plays on audio_control stop, and passes a volume on', async () => {
    await send('play_audio', { file: '/fx/scream.mp3' });
    await send('audio_control', { action: 'volume', value: 20 });
    expect(sound.setVolume).toHaveBeenCalledWith(20);
    // The next preview plays at the volume last set, not the player's default.
    await send('play_audio', { file: '/fx/scream.mp3' });
    expect(sound.preview).toHaveBeenLastCalledWith('/fx/scream.mp3', 20);
    await send('play_audio', { file: '/fx/scream.mp3', volume: 70 });
    expect(sound.preview).toHaveBeenLastCalledWith('/fx/scream.mp3', 70);
    await send('audio_control', { action: 'stop' });
    expect(sound.stopAll).toHaveBeenCalled();
  });

  it.each(['identify', 'set_led', 'clear_fault', 'ack_faults', 'reset_fault_counts', 'something_new'])(
    '%s is simply acknowledged',
    async (command) => {
      expect(await send(command, { anything: 1 })).toEqual({ id: 'demo-1', status: 'ok', detail: null });
    },
  );

  it('hold fixed readings that a caller cannot change', async () => {
    const first = await send('get_storage');
    (first.data as { spiffs: { free_kb: number } }).spiffs.free_kb = 0;
    // The storage reader of the Storage and About tabs reads it in full.
    expect(parseStorageInfo(JSON.stringify((await send('get_storage')).data))?.spiffs).toEqual({ total: 1048576, used: 96256, free: 952320, available: true });
    expect((await send('get_output_amperage')).data).toEqual({ amperage: [0, 0, 0, 0, 0, 0, 0, 0], faults: [], fault_seq: 0, boot: 1 });
    expect((await send('get_build_info')).data).toMatchObject({ version: '2.4.1', build: 'demo', hw_variant: 'zelvo-brava' });
  });
});

describe('files', () => {
  it('starts with five files and lists later ones after them', async () => {
    const names = async () => ((await send('list_files', { storage: 'SD', path: '/media' })).data as { files: Array<{ name: string }> }).files.map((f) => f.name);
    expect(await names()).toEqual(['system.json', 'controller.json', 'show.json', 'trigger1.json', 'trigger2.json']);
    expect(await send('write_file', { file: '/x.json', content: '{"a":1}' })).toMatchObject({ status: 'ok', data: { size: 7 } });
    expect((await send('read_file', { file: 'x.json' })).data).toBe('{"a":1}');
    expect(await names()).toEqual(['system.json', 'controller.json', 'show.json', 'trigger1.json', 'trigger2.json', 'x.json']);
    await send('delete_file', { file: '/x.json' });
    expect((await send('read_file', { file: 'x.json' })).data).toBe('');
    const listing = (await send('list_files')).data as { storage: string; path: string; files: Array<{ name: string; size: number; type: string }> };
    expect(listing).toMatchObject({ storage: 'SPIFFS', path: '/' });
    const system = (await send('read_file', { file: '/system.json' })).data as string;
    expect(listing.files[0]).toEqual({ name: 'system.json', size: system.length, type: 'file' });
  });

  it('hold what a controller of this kind holds', async () => {
    const read = async (file: string) => JSON.parse((await send('read_file', { file })).data as string) as Record<string, unknown>;
    expect(await read('system.json')).toMatchObject({ model: 'zelvo-brava-sense', serial: 'DEMO-BRAVA-0001', serial_number: 'DEMO-BRAVA-0001', firmware: '2.4.1', timezone: 'UTC' });
    const controller = await read('controller.json');
    expect(controller).toMatchObject({ id: 'controller-zelvo-brava-sense', name: 'Demo Controller (Brava)', memory: { flash: '16', psram: '8', extflash: '32' } });
    expect((controller.peripherals as { outputs: unknown[]; intputs: unknown[] }).outputs).toHaveLength(8);
    const ids = async (file: string) =>
      ((await read(file)).triggers as Array<{ outputs: Array<{ activationSequences: Array<{ id: string }> }> }>)[0]!.outputs.flatMap((o) => o.activationSequences.map((s) => s.id));
    const first = await ids('trigger1.json');
    expect(first).toHaveLength(24);
    expect(first.slice(0, 2)).toEqual(['demo-seq-1', 'demo-seq-2']);
    expect((await ids('trigger2.json'))[0]).toBe('demo-seq-25');
  });

  it('takes a staged write without reporting an MD5', async () => {
    const ctx = { ...bleRouteContext('demo-zelvo-brava'), route: 'wifi' as const, lan: { ip: 'zelvo-demo', keyB64: 'demo', tcpPort: 5886 } };
    const pending = writeFile(ctx, '/big.json', 'x'.repeat(1000));
    await vi.advanceTimersByTimeAsync(45);
    await expect(pending).resolves.toBe('');
    expect((await send('read_file', { file: 'big.json' })).data).toBe('x'.repeat(1000));
  });
});

describe('outputs', () => {
  it.each([
    [{ output: '3', state: 'on' }, ['output-3']],
    [{ output: 'Output5', state: true }, ['output-5']],
    [{ output: 'output-2', on: true }, ['output-2']],
    [{ output: 'relay', state: 'on' }, undefined],
  ])('set_output %j holds %j', async (args, active) => {
    expect(await send('set_output', args)).toMatchObject({ status: 'ok' });
    expect(picture()?.active).toEqual(active);
  });

  it('publish the held outputs in the order they were switched on, live outputs at once', async () => {
    demo.liveOutput('output4', true);
    expect(picture()).toEqual({ active: ['output-4'], position: null, duration: null, program: null, ambient: false, source: 'simulated' });
    await send('set_output', { output: 'output-1', state: 'on' });
    demo.liveOutput('output4', false);
    demo.liveOutput('output4', true);
    expect(picture()?.active).toEqual(['output-1', 'output-4']);
  });
});

describe('playback', () => {
  it('plays trigger1.json for 16 s, publishing every 50 ms, then rests', async () => {
    await send('set_output', { output: '7', state: 'on' });
    expect(await send('run_trigger', { trigger: 0 })).toMatchObject({ status: 'ok' });
    expect(picture()).toEqual({ active: [], position: 0, duration: 16, program: 'trigger1.json', ambient: false, source: 'simulated' });
    await vi.advanceTimersByTimeAsync(600);
    expect(picture()).toMatchObject({ active: ['output-1'], position: 0.6 });
    await vi.advanceTimersByTimeAsync(12900);
    expect(picture()).toMatchObject({ active: outputs(8), position: 13.5 });
    await vi.advanceTimersByTimeAsync(2450);
    expect(picture()).toMatchObject({ position: 15.95, program: 'trigger1.json' });
    await vi.advanceTimersByTimeAsync(50);
    expect(picture()).toEqual({ active: [], position: null, duration: null, program: null, ambient: false, source: 'simulated' });
    expect(sound.stopTrigger).toHaveBeenCalledTimes(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('reads the trigger by its input, and a new one replaces the running one', async () => {
    await send('run_trigger', { trigger: 0 });
    await vi.advanceTimersByTimeAsync(1000);
    await send('run_trigger', { input: 1 });
    expect(picture()).toMatchObject({ program: 'trigger2.json', duration: 6, position: 0, active: ['output-1'] });
    await vi.advanceTimersByTimeAsync(6000);
    expect(picture()?.program).toBeNull();
  });

  it('hands the trigger sound to the player', async () => {
    const file = JSON.parse((await send('read_file', { file: 'trigger2.json' })).data as string);
    file.triggers[0].sounds.trigger = { enabled: true, file: 'scream.mp3', volume: 80, sequences: [{ id: 's', start: 1, duration: 2 }, { id: 'bad', start: 'x', duration: 1 }] };
    await send('write_file', { file: 'trigger2.json', content: JSON.stringify(file) });
    await send('run_trigger', { trigger: 1 });
    expect(sound.scheduleTrigger).toHaveBeenCalledWith('scream.mp3', [expect.objectContaining({ start: 1, duration: 2 })], 80);
  });

  it('fails for a trigger file that is not a show', async () => {
    await send('write_file', { file: 'trigger3.json', content: 'not json' });
    expect(await send('run_trigger', { n: 2 })).toMatchObject({ status: 'error', detail: 'failed to load config /trigger3.json' });
  });

  it('reboot during a playback stops it and clears held outputs and the ambient program', async () => {
    await send('run_show');
    await send('set_output', { output: '2', state: 'on' });
    await send('run_trigger', { trigger: 0 });
    await vi.advanceTimersByTimeAsync(2000);
    expect(picture()).toMatchObject({ ambient: true, program: 'trigger1.json' });
    await send('reboot');
    expect(picture()).toEqual({ active: [], position: null, duration: null, program: null, ambient: false, source: 'simulated' });
    expect(sound.stopAll).toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('the ambient program', () => {
  it('plays show.json’s ambient sound until stopped', async () => {
    expect(await send('run_show')).toMatchObject({ status: 'ok' });
    expect(sound.startAmbient).toHaveBeenCalledWith(null, 45);
    expect(picture()).toMatchObject({ ambient: true, active: [] });
    await send('audio_control', { action: 'volume', value: 3 });
    expect(picture()?.ambient).toBe(true);
    await send('audio_control', { action: 'stop' });
    expect(sound.stopAmbient).toHaveBeenCalled();
    expect(picture()?.ambient).toBe(false);
  });

  it('is refused once show.json is gone', async () => {
    await send('delete_media', { file: '/show.json' });
    expect(await send('run_show')).toMatchObject({ status: 'error', detail: 'show.json declares no ambient program' });
  });
});

describe('behind its pseudo-address', () => {
  it('answers the bridge and the route probe without the native side', async () => {
    const pending = lanSendCommand('zelvo-demo', null, 'anything', 'get_build_info');
    await vi.advanceTimersByTimeAsync(45);
    await expect(pending).resolves.toMatchObject({ status: 'ok' });
    const probe = probeLanRoute('demo-zelvo-brava', undefined, 'wifi');
    await vi.advanceTimersByTimeAsync(90);
    await expect(probe).resolves.toEqual({ health: 'connected', detail: 'LAN zelvo-demo', signal: -52 });
    expect(kit.bridge.calls).toEqual([]);
  });
});

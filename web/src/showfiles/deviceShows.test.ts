import { md5 } from 'js-md5';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { documentText, hasUnsavedChanges, type ShowResponse } from '../model';
import { useAppStore } from '../stores/appStore';
import { useStatusPlace } from '../stores/statusPlace';
import { FALLBACK_COMMANDS, DEFAULT_PROTOCOL_INFO } from '../stores/constants';
import { useDeviceDataStore } from '../stores/deviceDataStore';
import { useRouteStore } from '../stores/routeStore';
import { useManualOutputStore } from '../stores/manualOutputStore';
import { validateRoute } from '../routes/probe';
import { DEV, openOverBluetooth, openOverWifi, PENDING, scriptSessions, settle } from '../testing/deviceKit';
import { editorKit, type EditorKit } from '../testing/editorKit';
import { deferred } from '../testing/fakeBridge';
import { session, snapshot } from '../testing/fixtures';
import { setUpRouteKit, type RouteKit } from '../testing/routeKit';
import { fixture, output, seq, show } from '../testing/showFixtures';
import { entryOf } from '../routes/offLedger';
import { channelOf } from '../routes/channel';
import {
  handleDevicePickerLoadShow,
  executeSaveTriggerToDevice,
  handleInitTriggerFromController,
  handleReboot,
  handleSendCommand,
  handleToggleShowEnabled,
  handleTriggerOptionChange,
} from './deviceShows';

let kit: RouteKit;
let editor: EditorKit;
/** The trigger tab the editor shows; tests switch it. */
let tabs: { activeTab: string | null };

beforeEach(() => {
  vi.useFakeTimers();
  kit = setUpRouteKit();
  kit.bridge.answer('save_ble_cache_entry', null);
  kit.bridge.answer('send_ble_command', snapshot([session(DEV, { name: 'Porch', connectionState: 'connected' })]));
  tabs = { activeTab: 'trigger2.json' };
  editor = editorKit({ timelineDeviceId: DEV, selectedShowFilename: 'trigger2.json' }, tabs);
});
afterEach(() => {
  vi.useRealTimers();
  kit.uninstall();
  vi.restoreAllMocks();
});

const status = () => useAppStore.getState().scanMessage;
const sent = () => kit.bridge.callsOf('send_ble_command').map((a) => String(a.commandText));
const data = () => useDeviceDataStore.getState();

/** A trigger show whose DMX fixture has no white channel but white events. */
function documentWithWhite(): ShowResponse {
  return {
    shows: [show({ outputs: [output(1, [seq('o1', 0.5, 1)])], dmx: [fixture(1, { whiteSequences: [seq('w', 2, 1)] })] })],
  };
}

describe('saving the editor document as a trigger file over Bluetooth', () => {
  beforeEach(() => {
    openOverBluetooth();
    editor.fields.timelineEditorResponse = documentWithWhite();
    editor.fields.timelineEditorBaseline = JSON.stringify(editor.fields.timelineEditorResponse);
    useDeviceDataStore.getState().setDeviceMd5sByDevice({ [DEV]: { trigger2: 'old-md5-of-the-old-file' } });
  });

  it('sends one SAVE_FILE with the trigger file, commits the merged document and caches it under its own MD5', async () => {
    await settle(executeSaveTriggerToDevice(editor.ctx, 'trigger2.json'));
    expect(sent()).toHaveLength(1);
    const [text] = sent();
    expect(text!.startsWith('SAVE_FILE:/trigger2.json:')).toBe(true);
    const content = text!.slice('SAVE_FILE:/trigger2.json:'.length);
    const file = JSON.parse(content);
    expect(file).toMatchObject({ enabled: true, retrigger_mode: 'none', cooldown_ms: 0, triggers: [{ id: 1, name: 'Trigger1' }] });

    const saved = editor.fields.timelineEditorResponse!;
    expect(hasUnsavedChanges(saved, editor.fields.timelineEditorBaseline)).toBe(false);
    const [lamp] = saved.shows[0]!.dmx!;
    expect(lamp!.whiteSequences).toEqual([]);
    for (const lane of ['redSequences', 'greenSequences', 'blueSequences'] as const) {
      expect(lamp![lane]).toMatchObject([{ start: 2, duration: 1 }]);
    }
    // The file on the controller holds the events the editor now shows.
    expect(file.triggers[0].dmx[0].redSequences).toEqual(lamp!.redSequences);
    expect(data().deviceShowCache[DEV]?.['trigger2.json']).toEqual(saved);

    expect(kit.bridge.callsOf('save_ble_cache_entry')).toEqual([{ deviceId: DEV, key: 'trigger2.json', md5: md5(content), content }]);
    expect(status()).toBe('SAVE_FILE (trigger2.json) completed on Porch.');
    expect(useAppStore.getState().bleExclusiveDeviceId).toBeNull();
    expect(editor.fields.savingShowDeviceId).toBeNull();
  });

  it.each([
    ['acknowledged', 'Porch acknowledged SAVE_FILE.', null],
    ['refused by status', 'Porch reported an error while handling SAVE_FILE.', 'SAVE_FILE failed: the controller refused the file'],
  ])('a short legacy save waits for the controller: %s', async (_what, lastEvent, failure) => {
    kit.bridge.answer('send_ble_command', snapshot([session(DEV, { name: 'Porch', pendingCommand: 'SAVE_FILE' })]));
    let answered = false;
    kit.bridge.on('get_ble_scan_snapshot', () => {
      const polls = kit.bridge.callsOf('get_ble_scan_snapshot').length;
      if (polls < 3) return snapshot([session(DEV, { name: 'Porch', pendingCommand: 'SAVE_FILE' })]);
      answered = true;
      return snapshot([session(DEV, { name: 'Porch' })], { lastEvent });
    });
    const saving = executeSaveTriggerToDevice(editor.ctx, 'trigger2.json');
    await vi.advanceTimersByTimeAsync(500);
    expect(answered).toBe(false);
    expect(status()).toBe('Uploading SAVE_FILE (trigger2.json) to Porch...');
    expect(editor.fields.savingShowDeviceId).toBe(DEV);
    await settle(saving);
    if (failure === null) {
      expect(status()).toBe('SAVE_FILE (trigger2.json) completed on Porch.');
      expect(hasUnsavedChanges(editor.fields.timelineEditorResponse, editor.fields.timelineEditorBaseline)).toBe(false);
    } else {
      expect(status()).toBe(failure);
      expect(editor.fields.timelineEditorResponse!.shows[0]!.dmx![0]!.whiteSequences).toHaveLength(1);
      expect(kit.bridge.callsOf('save_ble_cache_entry')).toEqual([]);
      expect(data().deviceShowCache[DEV]).toBeUndefined();
    }
  });

  it("a save's result is filed under the place it was asked from, not the controller open when it ends", async () => {
    useStatusPlace.getState().setPlace({ screen: 'show-editor', deviceId: DEV });
    kit.bridge.answer('send_ble_command', snapshot([session(DEV, { name: 'Porch', pendingCommand: 'SAVE_FILE' })]));
    scriptSessions(kit.bridge, [PENDING('SAVE_FILE'), PENDING('SAVE_FILE'), {}]);
    const saving = executeSaveTriggerToDevice(editor.ctx, 'trigger2.json');
    await vi.advanceTimersByTimeAsync(100);
    useStatusPlace.getState().setPlace({ screen: 'show-editor', deviceId: 'dev-b' });
    await settle(saving);
    expect(status()).toBe('SAVE_FILE (trigger2.json) completed on Porch.');
    expect(useAppStore.getState().scanMessageOrigin).toEqual({ screen: 'show-editor', deviceId: DEV });
  });

  it('a controller that never answers the save fails it after 15 s, and a device refusing in its reply too', async () => {
    kit.bridge.answer('send_ble_command', snapshot([session(DEV, { pendingCommand: 'SAVE_FILE' })]));
    const script = scriptSessions(kit.bridge, [PENDING('SAVE_FILE')]);
    await settle(executeSaveTriggerToDevice(editor.ctx, 'trigger2.json'));
    expect(status()).toBe('SAVE_FILE failed: the controller did not confirm the file within 15 s');
    // 60 polls of 250 ms, then the failure's refresh.
    expect(script.polls()).toBe(61);
    expect(editor.fields.timelineEditorResponse!.shows[0]!.dmx![0]!.whiteSequences).toHaveLength(1);

    kit.bridge.answer('send_ble_command', snapshot([session(DEV, { lastResponseCommand: 'SAVE_FILE', lastResponsePayload: '{"error":"disk full"}' })]));
    await settle(executeSaveTriggerToDevice(editor.ctx, 'trigger2.json'));
    expect(status()).toBe('SAVE_FILE failed: the controller refused the file: disk full');
  });

  it('a failed send says so and keeps the editor as it was', async () => {
    kit.bridge.fail('send_ble_command', 'BLE write timed out');
    kit.bridge.answer('get_ble_scan_snapshot', snapshot([]));
    await settle(executeSaveTriggerToDevice(editor.ctx, 'trigger2.json'));
    expect(status()).toBe('SAVE_FILE failed: BLE write timed out');
    expect(kit.bridge.callsOf('get_ble_scan_snapshot')).toHaveLength(1);
    expect(editor.fields.timelineEditorResponse).toEqual(documentWithWhite());
  });
});

describe('saving over WiFi', () => {
  beforeEach(() => {
    openOverWifi();
    editor.fields.timelineEditorResponse = { shows: [show()] };
  });

  const written = () => kit.bridge.callsOf('lan_send_command').filter((a) => a.command === 'write_file');

  it.each([
    ['reports the MD5 of what was sent', (content: string) => md5(content), 'Saved trigger2.json over WiFi.'],
    ['reports none', () => undefined, 'Saved trigger2.json over WiFi.'],
    ['reports another MD5', () => '0123456789abcdef0123456789abcdef', 'WiFi save failed: the controller reports MD5 0123456789abcdef0123456789abcdef for trigger2.json, not'],
  ])('the controller %s', async (_what, reported, text) => {
    kit.bridge.on('lan_send_command', (args) => {
      const content = String((args.args as { content?: string }).content ?? '');
      return { id: '1', status: 'ok', data: { md5: reported(content) } };
    });
    await settle(executeSaveTriggerToDevice(editor.ctx, 'trigger2.json'));
    expect(written()[0]).toMatchObject({ args: { file: 'trigger2.json', encoding: 'utf8' } });
    expect(status().startsWith(text)).toBe(true);
    expect(data().deviceShowCache[DEV]?.['trigger2.json'] !== undefined).toBe(!text.startsWith('WiFi save failed'));
  });
});

describe('a save commits to the file it wrote', () => {
  const sentDoc = (): ShowResponse => ({ shows: [show({ name: 'Window', outputs: [output(1, [seq('o1', 0.5, 1)])] })] });
  const otherDoc = (): ShowResponse => ({ shows: [show({ name: 'Door' })] });
  const editedDoc = (): ShowResponse => ({ shows: [show({ name: 'Window', outputs: [output(1, [seq('o1', 0.5, 1), seq('o2', 3, 1)])] })] });

  type During = 'nothing' | 'switch to trigger1' | 'edit';
  const cases: Array<[string, During]> = (['ble', 'wifi'] as const).flatMap((route) =>
    (['nothing', 'switch to trigger1', 'edit'] as const).map((during): [string, During] => [route, during]),
  );

  it.each(cases)('over %s, with %s during the upload', async (route, during) => {
    const upload = deferred();
    if (route === 'ble') {
      openOverBluetooth();
      kit.bridge.on('send_ble_command', () => upload.promise.then(() => snapshot([session(DEV, { name: 'Porch', connectionState: 'connected' })])));
    } else {
      openOverWifi();
      kit.bridge.on('lan_send_command', () => upload.promise.then(() => ({ id: '1', status: 'ok', data: {} })));
    }
    editor.fields.timelineEditorResponse = sentDoc();
    editor.fields.timelineEditorBaseline = 'the file as it was read';
    const saving = executeSaveTriggerToDevice(editor.ctx, 'trigger2.json');
    await vi.advanceTimersByTimeAsync(10);
    if (during === 'switch to trigger1') {
      tabs.activeTab = 'trigger1.json';
      editor.fields.timelineEditorResponse = otherDoc();
      editor.fields.timelineEditorBaseline = documentText(otherDoc());
    } else if (during === 'edit') {
      editor.fields.timelineEditorResponse = editedDoc();
    }
    upload.resolve(undefined);
    await settle(saving);

    const cached = data().deviceShowCache[DEV]!['trigger2.json']!;
    expect(cached.shows[0]!.name).toBe('Window');
    expect(cached.shows[0]!.outputs![0]!.activationSequences).toHaveLength(1);
    const fields = editor.fields;
    if (during === 'switch to trigger1') {
      expect(fields.timelineEditorResponse).toEqual(otherDoc());
      expect(fields.timelineEditorBaseline).toBe(documentText(otherDoc()));
      expect(data().deviceShowCache[DEV]!['trigger1.json']).toBeUndefined();
    } else if (during === 'edit') {
      expect(fields.timelineEditorResponse).toEqual(editedDoc());
      expect(fields.timelineEditorBaseline).toBe(documentText(cached));
      expect(hasUnsavedChanges(fields.timelineEditorResponse, fields.timelineEditorBaseline)).toBe(true);
    } else {
      expect(fields.timelineEditorResponse).toEqual(cached);
      expect(hasUnsavedChanges(fields.timelineEditorResponse, fields.timelineEditorBaseline)).toBe(false);
    }
  });
});

describe('switching the show on or off', () => {
  it('writes every show of show.json with the new state and without outputs or fixtures', async () => {
    openOverBluetooth();
    const current: ShowResponse = {
      shows: [show({ id: 0, dmx: [fixture(1)] }), show({ id: 1, name: 'Second', isEnabled: false })],
    };
    data().setShowResponsesByDevice({ [DEV]: current });
    await settle(handleToggleShowEnabled(editor.ctx));
    const [text] = sent();
    expect(text!.startsWith('SAVE_FILE:/show.json:')).toBe(true);
    const written = JSON.parse(text!.slice('SAVE_FILE:/show.json:'.length));
    expect(written.shows.map((s: Record<string, unknown>) => [s.isEnabled, 'outputs' in s, 'dmx' in s])).toEqual([
      [false, false, false],
      [false, false, false],
    ]);
    expect(data().deviceShowCache[DEV]?.['show.json']).toEqual(written);
    expect(data().showResponsesByDevice[DEV]).toEqual(written);
    expect(status()).toBe('Show disabled on Porch.');
  });

  it('needs show.json first', async () => {
    await handleToggleShowEnabled(editor.ctx);
    expect(status()).toBe('Cannot toggle show: show.json not loaded from device.');
    expect(kit.bridge.calls).toEqual([]);
  });
});

describe('starting a trigger file from the controller', () => {
  it('writes one disabled output per controller output and makes the workspace read the file again', async () => {
    openOverBluetooth();
    editor.fields.triggerInitDialog = { deviceId: DEV, filename: 'trigger1.json', reason: 'missing_outputs' };
    const outputs = Array.from({ length: 8 }, (_, i) => ({ id: String(i + 1), type: 'switching' }));
    data().setControllerByDevice({ [DEV]: { peripherals: { outputs } } });
    data().setDeviceShowCache({ [DEV]: { 'trigger1.json': { shows: [] }, 'show.json': { shows: [] } } });
    editor.ctx.marks.triggerFileLoadSentRef.current[DEV] = { 'trigger1.json': true };
    editor.ctx.marks.triggerProcessedPayloadRef.current[`${DEV}:trigger1.json`] = '{}';

    await settle(handleInitTriggerFromController(editor.ctx, DEV, 'trigger1.json'));
    const file = JSON.parse(sent()[0]!.slice('SAVE_FILE:/trigger1.json:'.length));
    expect(file.triggers[0].outputs.map((o: { outputId: string; enabled: boolean }) => [o.outputId, o.enabled])).toEqual(
      outputs.map((o) => [o.id, false]),
    );
    expect(Object.keys(data().deviceShowCache[DEV]!)).toEqual(['show.json']);
    expect(editor.ctx.marks.triggerFileLoadSentRef.current[DEV]).toEqual({});
    expect(editor.ctx.marks.triggerProcessedPayloadRef.current).toEqual({});
    expect(editor.fields.triggerInitDialog).toBeNull();
    expect(status()).toBe('trigger1.json initialized successfully.');
  });

  it('needs the controller description', async () => {
    await handleInitTriggerFromController(editor.ctx, DEV, 'trigger1.json');
    expect(status()).toBe('Cannot initialize: controller config not loaded.');
  });
});

describe('reading show files', () => {
  it('over Bluetooth sends GET_SHOW and leaves the reply to the workspace, remembering the file', async () => {
    openOverBluetooth();
    await handleDevicePickerLoadShow(editor.ctx, DEV);
    expect(sent()).toEqual(['GET_SHOW:msgpack']);
    expect(editor.ctx.marks.showLoadingFilenameRef.current).toEqual({ [DEV]: 'show.json' });
    expect(editor.fields.selectedShowFilename).toBe('show.json');
    expect(status()).toBe('GET_SHOW sent to Porch. Waiting for chunked show data.');

    kit.bridge.fail('send_ble_command', 'not connected');
    kit.bridge.answer('get_ble_scan_snapshot', snapshot([]));
    await handleDevicePickerLoadShow(editor.ctx, DEV);
    expect(editor.ctx.marks.showLoadingFilenameRef.current).toEqual({});
    expect(status()).toBe('GET_SHOW failed: not connected');
    expect(useAppStore.getState().readingShowDeviceId).toBeNull();
  });

  it.each([
    ['{"shows":[{"id":3,"name":"Ambient"}]}', 'Loaded show.json from dev.'],
    ['{"triggers":[]}', 'Could not parse show.json from dev.'],
  ])('over WiFi reads the file itself: %s', async (text, message) => {
    openOverWifi();
    kit.bridge.on('lan_send_command', () => ({ id: '1', status: 'ok', data: text }));
    await settle(handleDevicePickerLoadShow(editor.ctx, DEV));
    expect(kit.bridge.callsOf('lan_send_command')[0]).toMatchObject({ command: 'read_file', args: { file: '/show.json' } });
    expect(status()).toBe(message);
    expect(data().deviceShowCache[DEV]?.['show.json'] !== undefined).toBe(message.startsWith('Loaded'));
  });
});

describe('raw commands and reboot', () => {
  it.each([
    ['LIST_FILES', '{"storage":"SD","path":"/"}', 'LIST_FILES:{"storage":"SD","path":"/"}', 'LIST_FILES sent to Porch. Waiting for chunked data.'],
    ['SAVE_FILE', '/x.json:{}', 'SAVE_FILE:/x.json:{}', 'SAVE_FILE completed on Porch.'],
    ['RUN_TRIGGER', '2', 'RUN_TRIGGER:2', 'Started show playback on Porch.'],
    ['STOP_ALL', '', 'STOP_ALL', 'Stopped playback and outputs on Porch.'],
    ['SET_VOLUME', ' 30 ', 'SET_VOLUME:30', 'SET_VOLUME sent to Porch. Waiting for device response.'],
  ])('%s', async (name, payload, text, message) => {
    openOverBluetooth();
    kit.bridge.answer('get_ble_scan_snapshot', snapshot([session(DEV)]));
    const command = DEFAULT_PROTOCOL_INFO.commands.find((c) => c.name === name) ?? FALLBACK_COMMANDS[name]!;
    await handleSendCommand(editor.ctx, DEV, command, payload);
    expect(sent()).toEqual([text]);
    expect(status()).toBe(message);
    await vi.advanceTimersByTimeAsync(1800);
    expect(kit.bridge.callsOf('get_ble_scan_snapshot')).toHaveLength(3);
    expect(useAppStore.getState().sendingCommandDeviceId).toBeNull();
  });

  it("a command's end is said on its own device's Show Editor once another device is open", async () => {
    openOverBluetooth();
    kit.bridge.answer('get_ble_scan_snapshot', snapshot([session(DEV)]));
    useStatusPlace.getState().setPlace({ screen: 'show-editor', deviceId: 'dev-b' });
    const stopAll = DEFAULT_PROTOCOL_INFO.commands.find((c) => c.name === 'STOP_ALL') ?? FALLBACK_COMMANDS.STOP_ALL!;
    await handleSendCommand(editor.ctx, DEV, stopAll, '');
    expect(status()).toBe('Stopped playback and outputs on Porch.');
    expect(useAppStore.getState().scanMessageOrigin).toEqual({ screen: 'show-editor', deviceId: DEV });
    useStatusPlace.getState().setPlace({ screen: null, deviceId: null });
  });

  it('a raw SAVE_FILE is completed only when the controller has the file', async () => {
    openOverBluetooth();
    kit.bridge.answer('send_ble_command', snapshot([session(DEV, { name: 'Porch', pendingCommand: 'SAVE_FILE' })]));
    kit.bridge.on('get_ble_scan_snapshot', () =>
      kit.bridge.callsOf('get_ble_scan_snapshot').length < 2
        ? snapshot([session(DEV, { name: 'Porch', pendingCommand: 'SAVE_FILE' })])
        : snapshot([session(DEV, { name: 'Porch' })], { lastEvent: 'Porch reported an error while handling SAVE_FILE.' }),
    );
    const saveFile = DEFAULT_PROTOCOL_INFO.commands.find((c) => c.name === 'SAVE_FILE')!;
    await settle(handleSendCommand(editor.ctx, DEV, saveFile, '/x.json:{}'));
    expect(status()).toBe('SAVE_FILE failed: the controller refused the file');
  });

  it('a reboot that loses the link on the way still waits for the device', async () => {
    openOverBluetooth();
    kit.bridge.fail('send_ble_command', 'v1 REBOOT timed out waiting for device response');
    kit.bridge.answer('get_ble_scan_snapshot', snapshot([session(DEV, { name: 'Porch' })]));
    await handleReboot(editor.ctx);
    expect(sent()).toEqual(['REBOOT']);
    expect(status()).toBe('Waiting for Porch to reboot — reconnecting automatically…');
    // The text outlives the drop and goes once the controller is back.
    openOverBluetooth({ connectionState: 'disconnected' });
    expect(status()).toBe('Waiting for Porch to reboot — reconnecting automatically…');
    openOverBluetooth();
    expect(status()).toBe('');
  });

  it('what the page switched on stands after an accepted Reboot until the controller reports its new boot', async () => {
    openOverBluetooth();
    kit.bridge.answer('send_ble_command', useAppStore.getState().scanSnapshot);
    useManualOutputStore.getState().noteBoot(DEV, 'b1', 600_000);
    channelOf(DEV).markOn('output:1', 'ble');
    await handleReboot(editor.ctx);
    expect(entryOf(DEV, 'output:1')?.state).toBe('on');
    useManualOutputStore.getState().noteBoot(DEV, 'b2', 900);
    expect(entryOf(DEV, 'output:1')).toBeUndefined();
  });

  // The wait tells a restart as the ledger does: a boot id not seen before, or, from a controller that names none,
  // an uptime that fell between two reports taken in order.
  it.each([
    ['a new boot', 'b1', { boot: 'b2', up: 900_000, inOrder: true }, true],
    ['an uptime that fell, naming no boot', '', { boot: '', up: 3_000, inOrder: true }, true],
    ['an uptime that fell within its boot', 'b1', { boot: 'b1', up: 3_000, inOrder: true }, false],
    ['a lower uptime in a reply older than the report held', '', { boot: '', up: 3_000, inOrder: false }, false],
    ['no uptime, naming no boot', '', { boot: '', up: 0, inOrder: true }, false],
  ])('the reboot wait, its link never seen down, when the controller reports %s', async (_, boot, report, ends) => {
    openOverBluetooth();
    // The controller answers and its link stays up.
    kit.bridge.answer('send_ble_command', useAppStore.getState().scanSnapshot);
    useManualOutputStore.getState().noteBoot(DEV, boot, 600_000);
    await handleReboot(editor.ctx);
    const waiting = 'Waiting for Porch to reboot — reconnecting automatically…';
    expect(status()).toBe(waiting);
    // The same boot, later on: still the old run.
    useManualOutputStore.getState().noteBoot(DEV, boot, 605_000);
    expect(status()).toBe(waiting);
    useManualOutputStore.getState().noteBoot(DEV, report.boot, report.up, report.inOrder);
    expect(status()).toBe(ends ? '' : waiting);
  });

  it('a second Reboot waits for its own restart, not for the boot the first one reports late', async () => {
    openOverBluetooth();
    kit.bridge.answer('send_ble_command', useAppStore.getState().scanSnapshot);
    useManualOutputStore.getState().noteBoot(DEV, 'b1', 600_000);
    const waiting = 'Waiting for Porch to reboot — reconnecting automatically…';
    await handleReboot(editor.ctx);
    // The first restart is seen as its link drop, and the wait ends once the controller is back.
    openOverBluetooth({ connectionState: 'disconnected' });
    openOverBluetooth();
    expect(status()).toBe('');
    await handleReboot(editor.ctx);
    expect(status()).toBe(waiting);
    // The first restart's new boot, reported only now, is not the second one.
    useManualOutputStore.getState().noteBoot(DEV, 'b2', 9_000);
    expect(status()).toBe(waiting);
    useManualOutputStore.getState().noteBoot(DEV, 'b3', 900);
    expect(status()).toBe('');
  });

  it.each([
    ['no link', () => openOverBluetooth({ connectionState: 'disconnected' }), null, [], 'Reboot failed: Device dev is not connected.'],
    [
      'a send the connected controller refused',
      () => openOverBluetooth(),
      'Device dev is not ready for REBOOT',
      ['REBOOT'],
      'Reboot failed: Device dev is not ready for REBOOT',
    ],
  ])('a Bluetooth reboot refused before it reached the controller says so: %s', async (_, open, failure, texts, message) => {
    open();
    if (failure) kit.bridge.fail('send_ble_command', failure);
    kit.bridge.on('get_ble_scan_snapshot', () => useAppStore.getState().scanSnapshot);
    await handleReboot(editor.ctx);
    expect(sent()).toEqual(texts);
    expect(status()).toBe(message);
  });

  it.each([
    ['answered rejected:', { id: 'x', status: 'error', detail: 'busy' }, 'Reboot failed: reboot rejected: busy'],
    ['dropped by the rebooting controller', 'TCP :5886 error: early eof (sending 80 B)', 'Waiting for Porch to reboot — reconnecting automatically…'],
  ])('a WiFi reboot %s', async (_, answer, message) => {
    openOverWifi();
    useAppStore.getState().storeManagedDevices([{ deviceId: DEV, name: 'Porch' }]);
    if (typeof answer === 'string') kit.bridge.fail('lan_send_command', answer);
    else kit.bridge.answer('lan_send_command', answer);
    kit.bridge.answer('get_ble_scan_snapshot', snapshot([]));
    await handleReboot(editor.ctx);
    expect(kit.bridge.callsOf('lan_send_command').map((a) => a.command)).toEqual(['reboot']);
    expect(status()).toBe(message);
  });

  it('a WiFi reboot waits until a check of the route made after it reaches the controller, though the route never showed the drop', async () => {
    openOverWifi();
    useAppStore.getState().storeManagedDevices([{ deviceId: DEV, name: 'Porch' }]);
    kit.bridge.answer('lan_send_command', { id: 'x', status: 'ok', detail: null });
    kit.bridge.answer('get_ble_scan_snapshot', snapshot([]));
    await handleReboot(editor.ctx);
    const waiting = 'Waiting for Porch to reboot — reconnecting automatically…';
    expect(status()).toBe(waiting);
    // Other changes of the stores say nothing of the controller.
    useRouteStore.getState().setRoute('other', 'wifi');
    useAppStore.getState().setScanSnapshot(snapshot([]));
    expect(status()).toBe(waiting);
    // A check that finds the route as it was stores nothing new, and still ends the wait.
    const held = useRouteStore.getState().statusByDevice;
    kit.bridge.on('lan_send_command', (args) =>
      args.command === 'get_diagnostics' ? { id: 'x', status: 'ok', detail: null, data: { wifi_rssi: -50 } } : { id: 'x', status: 'ok', detail: null },
    );
    await validateRoute(DEV, { quickFail: true });
    expect(useRouteStore.getState().statusByDevice).toBe(held);
    expect(status()).toBe('');
  });

  it('trigger options merge into the document with their defaults, only with a trigger tab open', () => {
    tabs.activeTab = null;
    editor.fields.timelineEditorResponse = { shows: [show()] };
    handleTriggerOptionChange(editor.ctx, { cooldown_ms: 500 });
    expect(editor.fields.timelineEditorResponse.policy).toBeUndefined();
    const withTab = editorKit({ timelineDeviceId: DEV, timelineEditorResponse: { shows: [show()] } }, { activeTab: 'trigger1.json' });
    handleTriggerOptionChange(withTab.ctx, { cooldown_ms: 500 });
    expect(withTab.fields.timelineEditorResponse!.policy).toEqual({ enabled: true, retrigger_mode: 'none', cooldown_ms: 500 });
  });
});

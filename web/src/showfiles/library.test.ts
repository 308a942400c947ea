import { md5 } from 'js-md5';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { documentText, hasUnsavedChanges } from '../model';
import { resetReplyWaits } from '../routes/replyWait';
import { useAppStore } from '../stores/appStore';
import { useDiscardGuard } from '../stores/discardGuard';
import { DEV, openOverBluetooth, openOverWifi, PENDING, reply, scriptSessions, settle } from '../testing/deviceKit';
import { editorKit, type EditorKit } from '../testing/editorKit';
import type { BleDeviceSession } from '../bridge/types';
import { session, snapshot } from '../testing/fixtures';
import { setUpRouteKit, type RouteKit } from '../testing/routeKit';
import { fixture, show } from '../testing/showFixtures';
import {
  deleteLibraryFile,
  downloadLibraryFile,
  executeSaveTriggerToLibrary,
  NAME_HAS_BAD_CHARACTERS,
  openLibraryFile,
  refreshLibrary,
  uploadToLibrary,
} from './library';
import { handleClearTriggers, handleOpenLocalFile, handleSaveToLocalFile, INVALID_SHOW_FILE } from './localFiles';

let kit: RouteKit;
let editor: EditorKit;

beforeEach(() => {
  vi.useFakeTimers();
  kit = setUpRouteKit();
  resetReplyWaits();
  kit.bridge.answer('send_ble_command', snapshot([session(DEV, { name: 'Porch', connectionState: 'connected' })]));
  editor = editorKit({ timelineDeviceId: DEV, selectedShowFilename: 'trigger1.json', timelineEditorResponse: { shows: [show()] } });
});
afterEach(() => {
  vi.useRealTimers();
  kit.uninstall();
  vi.restoreAllMocks();
});

const status = () => useAppStore.getState().scanMessage;
const sent = () => kit.bridge.callsOf('send_ble_command').map((a) => String(a.commandText));

const LISTING = {
  files: [
    { name: '/trigger/Zombie.json', size: 10, type: 'file' },
    { name: 'attic.JSON', size: 10, type: 'file' },
    { name: 'old', type: 'directory' },
    { name: 'notes.txt', size: 1, type: 'file' },
  ],
};

describe('library names', () => {
  beforeEach(() => openOverBluetooth());

  it.each([
    ['Spooky.json', '/trigger/Spooky.json'],
    ['  /Spooky  ', '/trigger/Spooky.json'],
    ['a'.repeat(17), `/trigger/${'a'.repeat(17)}.json`],
  ])('%j is saved as %s', async (name, path) => {
    await settle(executeSaveTriggerToLibrary(editor.ctx, name));
    expect(sent()[0]!.startsWith(`SAVE_FILE:${path}:`)).toBe(true);
    expect(status()).toBe(`Saved ${path}. Library files are stored, not run.`);
  });

  it.each([
    ['  .json ', 'Enter a name for the library file.'],
    ['a/b', "Library names cannot contain '/' — the folder is one level deep."],
    ['a'.repeat(18), `"${'a'.repeat(18)}.json" is 23 characters; the device allows 22. Use a shorter name.`],
    ['Ghost:1', NAME_HAS_BAD_CHARACTERS],
    ['Ghost\u0007', NAME_HAS_BAD_CHARACTERS],
    ['Tab\there', NAME_HAS_BAD_CHARACTERS],
  ])('%j is refused', async (name, refusal) => {
    await executeSaveTriggerToLibrary(editor.ctx, name);
    expect(status()).toBe(refusal);
    expect(kit.bridge.calls).toEqual([]);
  });

  it('saves the whole document, white merged, and leaves the editor and its baseline alone', async () => {
    const document = { shows: [show({ dmx: [fixture(1, { whiteSequences: [{ id: 'w', start: 1, duration: 1 }] })] })], policy: { cooldown_ms: 900 } };
    editor.fields.timelineEditorResponse = document;
    editor.fields.timelineEditorBaseline = documentText(document);
    await settle(executeSaveTriggerToLibrary(editor.ctx, 'Lamp'));
    const written = JSON.parse(sent()[0]!.slice('SAVE_FILE:/trigger/Lamp.json:'.length));
    expect(written.policy).toEqual({ cooldown_ms: 900 });
    expect(written.shows[0].dmx[0]).toMatchObject({ whiteSequences: [], redSequences: [{ start: 1, duration: 1 }] });
    expect(editor.fields.timelineEditorResponse).toBe(document);
    expect(hasUnsavedChanges(document, editor.fields.timelineEditorBaseline)).toBe(false);
  });

  it('over WiFi names the MD5 the controller reports', async () => {
    openOverWifi();
    kit.bridge.on('lan_send_command', (args) => ({
      id: '1',
      status: 'ok',
      data: { md5: md5(String((args.args as { content: string }).content)) },
    }));
    await settle(executeSaveTriggerToLibrary(editor.ctx, 'Lamp'));
    expect(status()).toMatch(/^Saved \/trigger\/Lamp\.json \(md5 [0-9a-f]{8}\)\. Library files are stored, not run\.$/);
  });
});

/** A session state with its reply count: every reply the device records raises it. */
const at = (replyCount: number, fields: Partial<BleDeviceSession> = {}): Partial<BleDeviceSession> => ({ ...fields, replyCount });

describe('listing the library', () => {
  it('over Bluetooth takes only its own LIST_FILES reply: the .json files by name, sorted', async () => {
    openOverBluetooth();
    const old = reply('GET_SYSTEM', { files: 1 });
    scriptSessions(kit.bridge, [at(1, old), at(1, PENDING('LIST_FILES')), at(1, old), at(2, reply('LIST_FILES', LISTING))]);
    await settle(refreshLibrary(editor.ctx));
    expect(sent()).toEqual(['LIST_FILES:{"storage":"SPIFFS","path":"/trigger"}']);
    expect(editor.library).toMatchObject({ libraryFiles: ['attic.JSON', 'Zombie.json'], libraryLoading: false, libraryError: null });
  });

  it.each([
    ['with the send', (n: number) => ({ send: at(n, reply('LIST_FILES', LISTING)), poll: at(n, reply('LIST_FILES', LISTING)) })],
    ['in a later poll', (n: number) => ({ send: at(n - 1, { ...reply('LIST_FILES', LISTING), pendingCommand: 'LIST_FILES' }), poll: at(n, reply('LIST_FILES', LISTING)) })],
  ])('an unchanged library listed twice is full both times (reply %s)', async (_when, state) => {
    openOverBluetooth();
    for (const n of [2, 3]) {
      const { send, poll } = state(n);
      kit.bridge.answer('send_ble_command', snapshot([session(DEV, { name: 'Porch', connectionState: 'connected', ...send })]));
      scriptSessions(kit.bridge, [poll]);
      editor.library.libraryFiles = undefined;
      await settle(refreshLibrary(editor.ctx));
      expect(editor.library.libraryFiles).toEqual(['attic.JSON', 'Zombie.json']);
    }
  });

  it('a device whose reply never comes ends after the wait with an empty list', async () => {
    openOverBluetooth();
    const script = scriptSessions(kit.bridge, [at(0, reply('LIST_FILES', LISTING))]);
    await settle(refreshLibrary(editor.ctx));
    expect(script.polls()).toBe(20);
    expect(editor.library.libraryFiles).toEqual([]);
  });

  it('over WiFi an unreadable listing is an error', async () => {
    openOverWifi();
    kit.bridge.on('lan_send_command', () => ({ id: '1', status: 'ok', data: 'not json' }));
    await settle(refreshLibrary(editor.ctx));
    expect(editor.library).toMatchObject({ libraryError: 'Could not read the library listing.', libraryLoading: false });
    kit.bridge.on('lan_send_command', () => ({ id: '1', status: 'ok', data: LISTING }));
    await settle(refreshLibrary(editor.ctx));
    expect(editor.library).toMatchObject({ libraryFiles: ['attic.JSON', 'Zombie.json'], libraryError: null });
  });
});

describe('library files', () => {
  const trigger = JSON.stringify({ shows: [{ id: 7, name: 'Zombie' }] });

  it('open reads /trigger/<name> over Bluetooth, skipping the reply held before, into the editor', async () => {
    openOverBluetooth(reply('READ_FILE', { content: '{"shows":[]}' }));
    scriptSessions(kit.bridge, [at(0, reply('READ_FILE', { content: '{"shows":[]}' })), at(0, PENDING('READ_FILE')), at(1, reply('READ_FILE', { content: trigger }))]);
    await settle(openLibraryFile(editor.ctx, 'old/Zombie.json'));
    expect(sent()).toEqual(['READ_FILE:{"path":"/trigger/Zombie.json"}']);
    expect(editor.fields.timelineEditorResponse!.shows[0]).toMatchObject({ id: 7, name: 'Zombie' });
    expect(editor.fields.selectedShowId).toBe(7);
    expect(editor.fields.selectedShowFilename).toBe('trigger1.json');
    expect(status()).toBe('Opened Zombie from the device library — a copy, not the running trigger.');
  });

  it.each([
    ['another controller', { timelineDeviceId: 'dev-b' }],
    ['another file', { selectedShowFilename: 'trigger2.json' }],
    ['another trigger tab', { activeInputTab: 3 }],
  ] as const)('an open whose read ends after the editor moved to %s lands nowhere', async (_name, moved) => {
    openOverBluetooth();
    scriptSessions(kit.bridge, [at(0, PENDING('READ_FILE')), at(1, reply('READ_FILE', { content: trigger }))]);
    const before = editor.fields.timelineEditorResponse;
    const baseline = editor.fields.timelineEditorBaseline;
    const opened = openLibraryFile(editor.ctx, 'Zombie.json');
    Object.assign(editor.fields, moved);
    await settle(opened);
    expect(editor.fields.timelineEditorResponse).toBe(before);
    expect(editor.fields.timelineEditorBaseline).toBe(baseline);
    expect(status()).toBe('Zombie was read, but the editor now shows another file or controller — it was not opened there.');
  });

  it.each([
    ['from the library', async () => {
      openOverBluetooth();
      scriptSessions(kit.bridge, [at(1, reply('READ_FILE', { content: trigger }))]);
      await settle(openLibraryFile(editor.ctx, 'Zombie.json'));
    }],
    ['from this computer', async () => {
      kit.bridge.answer('open_show_file_from_disk', { name: 'z.zvs', json: trigger });
      await handleOpenLocalFile(editor.ctx);
    }],
  ] as const)('a copy opened %s reads unsaved until it is sent: the device does not have it', async (_from, open) => {
    const deviceCopy = editor.fields.timelineEditorResponse!;
    editor.fields.timelineEditorBaseline = documentText(deviceCopy);
    await open();
    expect(editor.fields.timelineEditorResponse!.shows[0]).toMatchObject({ id: 7, name: 'Zombie' });
    expect(editor.fields.timelineEditorBaseline).toBe(documentText(deviceCopy));
    expect(hasUnsavedChanges(editor.fields.timelineEditorResponse, editor.fields.timelineEditorBaseline)).toBe(true);
  });

  describe('edits made while the library file is read', () => {
    beforeEach(() => {
      editor.fields.timelineEditorBaseline = documentText(editor.fields.timelineEditorResponse!);
      useDiscardGuard.setState({ unsavedTrigger: null, pending: null });
    });
    afterEach(() => useDiscardGuard.setState({ unsavedTrigger: null, pending: null }));

    async function openWhileEditing() {
      openOverBluetooth();
      scriptSessions(kit.bridge, [at(0, PENDING('READ_FILE')), at(1, reply('READ_FILE', { content: trigger }))]);
      const opened = openLibraryFile(editor.ctx, 'Zombie.json');
      // The user edits during the read: the editor publishes its unsaved trigger.
      const edited = { shows: [show({ name: 'Edited meanwhile' })] };
      editor.fields.timelineEditorResponse = edited;
      useDiscardGuard.getState().setUnsavedTrigger('Trigger 1');
      await settle(opened);
      return edited;
    }

    it('are asked about again when the file lands; Discard opens it', async () => {
      await openWhileEditing();
      expect(useDiscardGuard.getState().pending?.trigger).toBe('Trigger 1');
      expect(editor.fields.timelineEditorResponse!.shows[0]!.name).toBe('Edited meanwhile');
      useDiscardGuard.getState().discard();
      expect(editor.fields.timelineEditorResponse!.shows[0]).toMatchObject({ id: 7, name: 'Zombie' });
      expect(status()).toBe('Opened Zombie from the device library — a copy, not the running trigger.');
    });

    it('stay with Keep editing, and the status says so', async () => {
      const edited = await openWhileEditing();
      useDiscardGuard.getState().keepEditing();
      expect(editor.fields.timelineEditorResponse).toBe(edited);
      expect(status()).toBe('Zombie was not opened — your edits were kept.');
    });
  });

  it('the same file opened twice is read both times', async () => {
    openOverBluetooth();
    for (const n of [1, 2]) {
      scriptSessions(kit.bridge, [at(n, reply('READ_FILE', { content: trigger }))]);
      editor.fields.timelineEditorResponse = { shows: [] };
      await settle(openLibraryFile(editor.ctx, 'Zombie.json'));
      expect(editor.fields.timelineEditorResponse.shows[0]).toMatchObject({ id: 7, name: 'Zombie' });
    }
  });

  it.each([
    [[at(1, reply('READ_FILE', { size: 3 }))], 'Could not open Zombie: The device returned no file content.'],
    [[at(0, PENDING('READ_FILE'))], 'Could not open Zombie: The device did not return the file in time.'],
    [[at(1, reply('READ_FILE', { content: '{"triggers":[]}' }))], 'Zombie could not be read as a trigger file.'],
  ])('open fails plainly: %#', async (sessions, message) => {
    openOverBluetooth();
    scriptSessions(kit.bridge, sessions);
    const before = editor.fields.timelineEditorResponse;
    await settle(openLibraryFile(editor.ctx, 'Zombie.json'));
    expect(status()).toBe(message);
    expect(editor.fields.timelineEditorResponse).toBe(before);
  });

  it('download hands the text unchanged to the show file dialog', async () => {
    openOverWifi();
    kit.bridge.on('lan_send_command', () => ({ id: '1', status: 'ok', data: trigger }));
    kit.bridge.answer('save_show_container_to_disk', '/home/me/Zombie.zvs');
    await settle(downloadLibraryFile(editor.ctx, 'Zombie.json'));
    expect(kit.bridge.callsOf('save_show_container_to_disk')).toEqual([{ defaultName: 'Zombie.zvs', contents: trigger }]);
    expect(editor.library.libraryStatus).toBe('Saved Zombie to: /home/me/Zombie.zvs');
    kit.bridge.answer('save_show_container_to_disk', null);
    await settle(downloadLibraryFile(editor.ctx, 'Zombie.json'));
    expect(status()).toBe('Download cancelled.');
  });

  it('upload stores the picked text unchanged under the picked name, then lists again', async () => {
    openOverBluetooth();
    scriptSessions(kit.bridge, [at(1, reply('LIST_FILES', LISTING))]);
    kit.bridge.answer('open_show_file_from_disk', { name: 'Ghost Walk.zelvoshow', json: trigger });
    await settle(uploadToLibrary(editor.ctx));
    expect(sent()).toEqual([`SAVE_FILE:/trigger/Ghost Walk.json:${trigger}`, 'LIST_FILES:{"storage":"SPIFFS","path":"/trigger"}']);
    expect(editor.library.libraryStatus).toBe('Ghost Walk is now in the device library.');
    expect(useAppStore.getState().bleExclusiveDeviceId).toBeNull();
  });

  it.each([
    ['C:\\shows\\a:b.zvs', trigger, NAME_HAS_BAD_CHARACTERS],
    ['/home/me/An Overly Long Name.json', trigger, '"An Overly Long Name" is too long for the device library (max 22 characters including ".json"). Rename the file and try again.'],
    ['notes.json', '{"triggers":[]}', 'notes.json is not a trigger file.'],
  ])('upload of %s is refused', async (name, json, message) => {
    openOverBluetooth();
    kit.bridge.answer('open_show_file_from_disk', { name, json });
    await settle(uploadToLibrary(editor.ctx));
    expect(status()).toBe(message);
    expect(sent()).toEqual([]);
  });

  it('delete over Bluetooth sends DELETE_FILE and lists again', async () => {
    openOverBluetooth();
    scriptSessions(kit.bridge, [at(1, reply('LIST_FILES', LISTING))]);
    await settle(deleteLibraryFile(editor.ctx, 'Zombie.json'));
    expect(sent()[0]).toBe('DELETE_FILE:{"path":"/trigger/Zombie.json"}');
    expect(editor.library.libraryStatus).toBe('Deleted Zombie from the device library.');
  });
});

describe('show files on this computer', () => {
  it.each([
    [{ name: 'empty.zvs', json: '{"shows":[]}' }, INVALID_SHOW_FILE],
    [{ name: 'bad.zvs', json: 'nope' }, 'Failed to parse bad.zvs as a show file.'],
  ])('an unusable file keeps the document: %#', async (file, message) => {
    kit.bridge.answer('open_show_file_from_disk', file);
    const before = editor.fields.timelineEditorResponse;
    await handleOpenLocalFile(editor.ctx);
    expect(status()).toBe(message);
    expect(editor.fields.timelineEditorResponse).toBe(before);
  });

  it('opens a show as it stands and saves the normalised document under the selected name', async () => {
    const json = JSON.stringify({ shows: [{ id: 'x', name: 'Opened', sounds: { ambient: { source: 'intflash' } } }] });
    kit.bridge.answer('open_show_file_from_disk', { name: 'a.zvs', json });
    await handleOpenLocalFile(editor.ctx);
    expect(editor.fields.timelineEditorResponse).toEqual(JSON.parse(json));
    expect(editor.fields.selectedShowId).toBe('x');
    expect(status()).toBe('Loaded show from local file: a.zvs');

    kit.bridge.answer('save_show_container_to_disk', '/tmp/trigger1.zvs');
    await handleSaveToLocalFile(editor.ctx);
    const { defaultName, contents } = kit.bridge.callsOf('save_show_container_to_disk')[0] as { defaultName: string; contents: string };
    expect(defaultName).toBe('trigger1.zvs');
    expect(JSON.parse(contents).shows[0].sounds.ambient).toEqual({ source: 'external', gain: 1 });
    expect(status()).toBe('Saved show to: /tmp/trigger1.zvs');

    kit.bridge.fail('open_show_file_from_disk', 'Failed to read file: denied');
    await handleOpenLocalFile(editor.ctx);
    expect(status()).toBe('Failed to open show file: Failed to read file: denied');
  });

  it('clearing the events empties outputs and sounds, keeps DMX and motor, and shows unsaved changes', () => {
    const document = {
      shows: [
        show({
          outputs: [{ ...show().outputs![0]!, activationSequences: [{ id: 'o', start: 0, duration: 1 }] }],
          sounds: {
            ambient: { sequences: [{ id: 'a', start: 0, duration: 2 }] },
            trigger: { sequences: [{ id: 't', start: 1, duration: 1 }], activationSequences: [{ id: 't', start: 1, duration: 1 }] },
          },
          dmx: [fixture(1, { redSequences: [{ id: 'r', start: 0, duration: 1 }] })],
          motor: [{ start: 0, interval_ms: 100, speeds: [10, 20] }],
        }),
      ],
    };
    editor.fields.timelineEditorResponse = document;
    editor.fields.timelineEditorBaseline = documentText(document);
    editor.fields.selectedTimelineClipId = 'o';
    handleClearTriggers(editor.ctx);
    const [cleared] = editor.fields.timelineEditorResponse.shows;
    expect(cleared!.outputs![0]!.activationSequences).toEqual([]);
    expect(cleared!.sounds).toMatchObject({ ambient: { sequences: [] }, trigger: { sequences: [], activationSequences: [] } });
    expect(cleared!.dmx![0]!.redSequences).toHaveLength(1);
    expect(cleared!.motor).toEqual(document.shows[0]!.motor);
    expect(hasUnsavedChanges(editor.fields.timelineEditorResponse, editor.fields.timelineEditorBaseline)).toBe(true);
    expect(editor.fields.selectedTimelineClipId).toBeNull();
    expect(status()).toBe('Cleared all trigger sequences.');
  });
});

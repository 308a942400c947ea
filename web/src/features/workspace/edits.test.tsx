import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { documentText, type ShowResponse } from '../../model';
import { useAppStore } from '../../stores/appStore';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { useDiscardGuard } from '../../stores/discardGuard';
import { useFrozenFiles } from '../../stores/frozenFiles';
import { requestLanReload } from '../../stores/lanReload';
import { useKeptDeviceVersion } from '../../stores/workingCopy';
import { DEV, openOverWifi } from '../../testing/deviceKit';
import { controllerJson, triggerJson } from '../../testing/fakeController';
import type { RouteKit } from '../../testing/routeKit';
import {
  connectController,
  lanController,
  mountWorkspace,
  runFor,
  setUpWorkspaceTest,
  tearDownWorkspaceTest,
  TWO_TRIGGER_FILES,
  type MountedWorkspace,
} from '../../testing/workspaceKit';
import { RELOAD_FAILED } from '../showEditor/ReloadBar';
import { EDITS_KEPT } from './loading/useDeviceLoading';

const FILES = TWO_TRIGGER_FILES;

let kit: RouteKit;
let ws: MountedWorkspace;

beforeEach(() => {
  vi.useFakeTimers();
  kit = setUpWorkspaceTest();
});
afterEach(() => tearDownWorkspaceTest(kit));

const notice = () => screen.queryByText(/The device filed a new version of this trigger/);
const tab = (name: string) => screen.getByRole('tab', { name });
const triggerTab = (index: number) => within(screen.getByRole('tablist', { name: 'Triggers' })).getAllByRole('tab')[index]!;

/** The user's edit of the open trigger: its show renamed. */
function edit(name = 'Edited by the user') {
  act(() =>
    ws.editor().setTimelineEditorResponse((document: ShowResponse | null) =>
      document ? { ...document, shows: document.shows.map((show, i) => (i === 0 ? { ...show, name } : show)) } : document,
    ),
  );
}

/** Opens Trigger 2 ("Window") and edits it. */
async function editTrigger2() {
  fireEvent.click(tab('Window'));
  await runFor(300);
  expect(ws.editor().selectedShowFilename).toBe('trigger2.json');
  edit();
  expect(useDiscardGuard.getState().unsavedTrigger).toBe('Window');
}

const reloadBar = () => document.querySelector<HTMLElement>('.se-reload');
const statusText = () => document.querySelector('.se-status')?.textContent ?? '';

/** Trigger 2 shown with its edit, the tabs and timeline greyed and out of reach, the reload's line above them. */
function expectFrozenEditorWithEdit() {
  expect(screen.queryByText(/Loading device files/)).toBeNull();
  expect(reloadBar()).not.toBeNull();
  const tabs = screen.getByRole('tablist', { name: 'Triggers' });
  expect(within(tabs).getAllByRole('tab').map((t) => t.textContent)).toEqual(['Door', 'Window', 'Ambient Audio']);
  expect(tabs.closest('[inert]')).not.toBeNull();
  expect(triggerTab(1).getAttribute('aria-selected')).toBe('true');
  const timeline = screen.getByLabelText('Outputs timeline');
  expect(timeline.closest('[inert]')?.classList.contains('se-frozen')).toBe(true);
  expect(screen.getByRole('button', { name: 'Send to Device' }).closest('[inert]')).not.toBeNull();
  expect(ws.editor().timelineEditorResponse!.shows[0]!.name).toBe('Edited by the user');
}

/** A reload that cannot go on: Trigger 2 with its edit, the editor in reach again, the failure above it. */
function expectEditorGivenBackWithEdit() {
  expect(screen.queryByText(/Loading device files/)).toBeNull();
  expect(reloadBar()!.textContent).toContain(RELOAD_FAILED);
  expect(document.querySelector('.show-editor [inert]')).toBeNull();
  expect(triggerTab(1).getAttribute('aria-selected')).toBe('true');
  expect(ws.editor().timelineEditorResponse!.shows[0]!.name).toBe('Edited by the user');
}

/** The controller's files loaded, Trigger 2 open and edited. */
async function editedOnTrigger2() {
  const controller = connectController(kit.bridge, DEV, { files: FILES });
  ws = mountWorkspace(DEV);
  await runFor(20000);
  await editTrigger2();
  return controller;
}

/** The reload runs to its end: the fresh files in, the edit kept, and the word that it was. */
async function expectReloadEndedWithEditKept() {
  await runFor(20000);
  expectEditKeptOnTrigger2();
  expectLiveEditor();
  expect(statusText()).toBe(EDITS_KEPT);
}

function expectLiveEditor() {
  expect(reloadBar()).toBeNull();
  expect(document.querySelector('.show-editor [inert]')).toBeNull();
}

function expectEditKeptOnTrigger2() {
  const editor = ws.editor();
  expect(editor.selectedShowFilename).toBe('trigger2.json');
  expect(editor.activeInputTab).toBe(1);
  expect(editor.timelineEditorResponse!.shows[0]!.name).toBe('Edited by the user');
  expect(triggerTab(1).getAttribute('aria-selected')).toBe('true');
}

describe('a reload the user did not ask for keeps the open trigger and its edits', () => {
  it('over Bluetooth: a reconnect reload runs over the files shown, greyed, and its Retry after a stall', async () => {
    const controller = connectController(kit.bridge, DEV, { files: FILES });
    ws = mountWorkspace(DEV);
    await runFor(20000);
    expect(ws.editor().selectedShowFilename).toBe('trigger1.json');
    await editTrigger2();

    controller.script.slow = { GET_TRIGGER: 1000 };
    act(() => ws.loading().handleReconnectReload());
    // While the files are read again the editor shows them as they were:
    // the tabs, the edited trigger and its timeline, greyed, with the progress.
    await runFor(1500);
    expect(Object.keys(useDeviceDataStore.getState().deviceShowCache[DEV] ?? {})).not.toContain('trigger2.json');
    expectFrozenEditorWithEdit();
    // The question still names the trigger by its show, and nothing new is offered.
    expect(useDiscardGuard.getState().unsavedTrigger).toBe('Window');
    expect(useKeptDeviceVersion.getState().offered).toBeNull();
    await expectReloadEndedWithEditKept();
    // The device's copy is the one the edits started from: nothing new to offer.
    expect(notice()).toBeNull();

    // A reload that stalls gives the editor back with its Retry: the same reload, with the same outcome.
    controller.script.silent = ['GET_SHOW'];
    act(() => ws.loading().handleReconnectReload());
    await runFor(31000);
    expectEditorGivenBackWithEdit();
    controller.script.silent = [];
    fireEvent.click(within(reloadBar()!).getByRole('button', { name: 'Retry loading' }));
    await runFor(20000);
    expectEditKeptOnTrigger2();
    expectLiveEditor();
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('a reconnect reload before the link is ready keeps the editor greyed, not a settings error, and says the edits were kept', async () => {
    const controller = await editedOnTrigger2();
    controller.linkReady = false;
    await runFor(600);
    act(() => ws.loading().handleReconnectReload());
    await runFor(600);
    expect(ws.loading().workspaceLoading).toBe(false);
    expect(screen.queryByText("Can't read controller settings from this device.")).toBeNull();
    expectFrozenEditorWithEdit();
    controller.linkReady = true;
    await expectReloadEndedWithEditKept();
  });

  it('a failed reconnect reload says so with its Retry, over the files shown and the edits', async () => {
    const controller = await editedOnTrigger2();
    controller.script.failures = { GET_CONTROLLER: 'link lost' };
    act(() => ws.loading().handleReconnectReload());
    await runFor(20000);
    expect(ws.loading().reload).toEqual({ progress: null, failed: true, cause: 'GET_CONTROLLER failed: link lost' });
    expect(reloadBar()!.getAttribute('role')).toBe('alert');
    expect(reloadBar()!.textContent).toContain(RELOAD_FAILED);
    expect(reloadBar()!.textContent).toContain('GET_CONTROLLER failed: link lost');
    expectEditorGivenBackWithEdit();
    expect(statusText()).not.toBe(EDITS_KEPT);

    controller.script.failures = {};
    fireEvent.click(within(reloadBar()!).getByRole('button', { name: 'Retry loading' }));
    await expectReloadEndedWithEditKept();
  });

  it('a frozen copy is the reload’s own: opening another device drops it', async () => {
    const controller = connectController(kit.bridge, DEV, { files: FILES });
    ws = mountWorkspace(DEV);
    await runFor(20000);
    controller.script.slow = { GET_SHOW: 1000 };
    act(() => ws.loading().handleReconnectReload());
    await runFor(100);
    expect(useFrozenFiles.getState().byDevice[DEV]).toBeDefined();
    act(() => ws.reopen('other'));
    await runFor(100);
    expect(useFrozenFiles.getState().byDevice).toEqual({});
    expect(screen.queryByRole('tab', { name: 'Window' })).toBeNull();
    expect(reloadBar()).toBeNull();
    // Back on the first device, its load goes on from the loading screen, not from a copy.
    act(() => ws.reopen(DEV));
    await runFor(300);
    expect(reloadBar()).toBeNull();
    await runFor(20000);
    expect(triggerTab(1).textContent).toBe('Window');
    expectLiveEditor();
  });

  it('over WiFi: About › Refresh and a route switch from Bluetooth', async () => {
    connectController(kit.bridge, DEV, { files: FILES });
    lanController(kit.bridge, { ...FILES });
    ws = mountWorkspace(DEV);
    await runFor(20000);
    await editTrigger2();

    // The sweep moves the device to WiFi under the editor: the WiFi load runs and ends.
    act(() => openOverWifi());
    await runFor(2000);
    expect(useAppStore.getState().scanMessage).toBe('Loaded device data over WiFi.');
    expectEditKeptOnTrigger2();

    act(() => useAppStore.getState().setScanMessage(''));
    act(() => requestLanReload(DEV));
    await runFor(2000);
    expect(useAppStore.getState().scanMessage).toBe('Loaded device data over WiFi.');
    expectEditKeptOnTrigger2();
    expect(notice()).toBeNull();
  });

  it('the first tab is taken once the load has ended without the file', async () => {
    const controller = connectController(kit.bridge, DEV, { files: { ...FILES, 'controller.json': controllerJson(4, 2) } });
    ws = mountWorkspace(DEV);
    await runFor(20000);
    fireEvent.click(tab('Window'));
    await runFor(300);
    // The controller now has a single input: trigger2.json is gone for good.
    controller.script.files['controller.json'] = controllerJson(4, 1);
    act(() => ws.loading().handleReconnectReload());
    await runFor(20000);
    expect(ws.editor().selectedShowFilename).toBe('trigger1.json');
    expect(ws.editor().timelineEditorResponse!.shows[0]!.name).toBe('Door');
  });
});

describe('a trigger the device no longer has', () => {
  it('keeps its unsaved edits and says so, and a Send of it asks first', async () => {
    const controller = connectController(kit.bridge, DEV, { files: { ...FILES, 'controller.json': controllerJson(4, 2) } });
    ws = mountWorkspace(DEV);
    await runFor(20000);
    await editTrigger2();
    controller.script.files['controller.json'] = controllerJson(4, 1);
    act(() => ws.loading().handleReconnectReload());
    await runFor(20000);
    expect(ws.loading().workspaceLoading).toBe(false);
    expectEditKeptOnTrigger2();
    expect(screen.getByText('trigger2.json is no longer on the device — your unsaved edits were kept. Send to Device writes it again.')).toBeTruthy();

    const sends = () => controller.commands.filter((text) => !/^(GET_|LIST_FILES)/.test(text));
    fireEvent.click(screen.getByRole('button', { name: 'Send to Device' }));
    const question = screen.getByRole('dialog', { name: /The device no longer has trigger2\.json/ });
    fireEvent.click(within(question).getByRole('button', { name: 'Cancel' }));
    await runFor(1000);
    expect(sends()).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: 'Send to Device' }));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Send anyway' }));
    await runFor(3000);
    expect(sends().some((text) => text.includes('trigger2.json'))).toBe(true);
  });
});

describe('the kept-edits notice', () => {
  it('offers the device’s copy only when it differs from the one the edits started from', async () => {
    const controller = await editedOnTrigger2();
    const baseline = ws.editor().timelineEditorBaseline;
    controller.script.files['trigger2.json'] = triggerJson('Window changed on the device', 4);
    act(() => ws.loading().handleReconnectReload());
    await runFor(20000);
    expectEditKeptOnTrigger2();
    expect(notice()).not.toBeNull();
    expect(ws.editor().timelineEditorBaseline).toBe(baseline);
    fireEvent.click(screen.getByRole('button', { name: "Load the device's version" }));
    expect(ws.editor().timelineEditorResponse!.shows[0]!.name).toBe('Window changed on the device');
    expect(ws.editor().timelineEditorBaseline).toBe(documentText(useDeviceDataStore.getState().deviceShowCache[DEV]!['trigger2.json']!));
  });
});

describe('a trigger file that could not be read', () => {
  const pill = () => document.querySelector('.se-pill')!.textContent;
  const uploads = (controller: { commands: string[] }) => controller.commands.filter((text) => !/^(GET_|LIST_FILES)/.test(text));

  it('is marked as not read: the pill and a notice say so, and a Send over it asks first', async () => {
    const controller = connectController(kit.bridge, DEV, { files: FILES, hangs: ['GET_TRIGGER'] });
    ws = mountWorkspace(DEV);
    await runFor(60000);
    expect(ws.loading().workspaceLoading).toBe(false);
    expect(ws.editor().selectedShowFilename).toBe('trigger1.json');
    expect(pill()).toBe('Not read from device');
    expect(screen.getByText(/^trigger1\.json could not be read from the device/)).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Send to Device' }));
    const question = screen.getByRole('dialog', { name: /trigger1\.json was never read from the device/ });
    fireEvent.click(within(question).getByRole('button', { name: 'Cancel' }));
    await runFor(1000);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(uploads(controller)).toEqual([]);

    fireEvent.click(screen.getByRole('button', { name: 'Send to Device' }));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Send anyway' }));
    await runFor(1000);
    expect(uploads(controller).length).toBeGreaterThan(0);
  });

  it('is never offered as the device’s version behind kept edits', async () => {
    const controller = await editedOnTrigger2();
    controller.script.hangs = ['GET_TRIGGER'];
    act(() => ws.loading().handleReconnectReload());
    await runFor(60000);
    expectEditKeptOnTrigger2();
    expect(useKeptDeviceVersion.getState().offered).toBeNull();
    expect(notice()).toBeNull();
    expect(screen.getByText(/^trigger2\.json could not be read from the device/)).toBeTruthy();
    expect(pill()).toBe('Unsaved changes');
  });
});

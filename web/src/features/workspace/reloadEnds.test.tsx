import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { isNotRead, type ShowResponse } from '../../model';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { RELOAD_LINK_LOST, RELOAD_STALLED } from '../../stores/frozenFiles';
import { DEV } from '../../testing/deviceKit';
import { controllerJson } from '../../testing/fakeController';
import type { RouteKit } from '../../testing/routeKit';
import { connectController, mountWorkspace, runFor, setUpWorkspaceTest, tearDownWorkspaceTest, TWO_TRIGGER_FILES, type MountedWorkspace } from '../../testing/workspaceKit';
import { RELOAD_FAILED } from '../showEditor/ReloadBar';
import { EDITS_KEPT } from './loading/useDeviceLoading';

// A reload the user did not ask for that cannot go on must never lock the
// workspace: the editor comes back over the copy it showed, the other tabs
// come back, and the edits made meanwhile survive the files' landing.

let kit: RouteKit;
let ws: MountedWorkspace;

beforeEach(() => {
  vi.useFakeTimers();
  kit = setUpWorkspaceTest();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => tearDownWorkspaceTest(kit));

const reloadBar = () => document.querySelector<HTMLElement>('.se-reload');
const statusText = () => document.querySelector('.se-status')?.textContent ?? '';
const loadingScreen = () => screen.queryByText(/Loading device files/);

function edit(name: string) {
  act(() =>
    ws.editor().setTimelineEditorResponse((document: ShowResponse | null) =>
      document ? { ...document, shows: document.shows.map((show, i) => (i === 0 ? { ...show, name } : show)) } : document,
    ),
  );
}

/** The editor usable over the copy it showed, the failure and its cause said above it. */
function expectEditorGivenBack(cause: string | RegExp) {
  expect(loadingScreen()).toBeNull();
  const bar = reloadBar()!;
  expect(bar.getAttribute('role')).toBe('alert');
  expect(bar.textContent).toContain(RELOAD_FAILED);
  if (typeof cause === 'string') expect(bar.textContent).toContain(cause);
  else expect(bar.textContent).toMatch(cause);
  expect(document.querySelector('.show-editor [inert]')).toBeNull();
  expect(within(screen.getByRole('tablist', { name: 'Triggers' })).getAllByRole('tab').map((t) => t.textContent)).toEqual(['Door', 'Window', 'Ambient Audio']);
  expect(screen.getByRole('button', { name: 'Send to Device' }).closest('[inert]')).toBeNull();
}

async function loaded() {
  const controller = connectController(kit.bridge, DEV, { files: TWO_TRIGGER_FILES });
  ws = mountWorkspace(DEV);
  await runFor(20000);
  edit('Edited before the reload');
  return controller;
}

describe('a reload that cannot go on gives the workspace back', () => {
  it.each([
    ['Manual Testing', 'manual-testing'],
    ['About', 'about'],
    ['Storage', 'storage'],
  ] as const)('failed while on %s: the tab stays, with the bar; the editor then shows the failure and its cause', async (_name, tabId) => {
    const controller = await loaded();
    act(() => ws.root().setActiveDeviceWorkspaceTab(tabId));
    await runFor(300);
    controller.script.failures = { GET_CONTROLLER: 'refused: busy' };
    act(() => ws.loading().handleReconnectReload());
    await runFor(20000);
    expect(ws.loading().reload?.failed).toBe(true);
    expect(loadingScreen()).toBeNull();
    expect(screen.getByRole('tablist', { name: 'Workspace' })).toBeTruthy();
    expect(document.querySelector('.ws-panel')!.getAttribute('data-tab')).toBe(tabId);

    fireEvent.click(screen.getByRole('tab', { name: 'Show Editor' }));
    await runFor(300);
    expectEditorGivenBack(/GET_CONTROLLER/);
    expect(ws.editor().timelineEditorResponse!.shows[0]!.name).toBe('Edited before the reload');
  });

  it('Manual Testing shows the outputs of the copy kept, so an output can be switched off', async () => {
    const controller = await loaded();
    act(() => ws.root().setActiveDeviceWorkspaceTab('manual-testing'));
    controller.script.failures = { GET_CONTROLLER: 'refused: busy' };
    act(() => ws.loading().handleReconnectReload());
    await runFor(20000);
    expect(screen.getAllByRole('button', { name: 'Turn ON' })).toHaveLength(4);
  });

  it('stalled past its notice: the editor comes back, and the reload ends by itself with the edits made meanwhile', async () => {
    const controller = await loaded();
    controller.script.silent = ['GET_SHOW'];
    act(() => ws.loading().handleReconnectReload());
    await runFor(5000);
    // Before the notice it reads, greyed.
    expect(document.querySelector('.show-editor [inert]')).not.toBeNull();
    await runFor(26000);
    expectEditorGivenBack(RELOAD_STALLED);
    edit('Edited while it stalled');
    controller.script.silent = [];
    await runFor(60000);
    expect(reloadBar()).toBeNull();
    expect(ws.editor().timelineEditorResponse!.shows[0]!.name).toBe('Edited while it stalled');
    expect(statusText()).toBe(EDITS_KEPT);
  });

  it('link dropped right after the reload started, the controller away 40 s: usable meanwhile, read again when it is back', async () => {
    const controller = await loaded();
    controller.script.slow = { GET_MD5S: 500, GET_SHOW: 500, GET_TRIGGER: 500 };
    act(() => ws.loading().handleReconnectReload());
    await runFor(300);
    expect(document.querySelector('.show-editor [inert]')).not.toBeNull();
    controller.dropLink({ goAway: true });
    await runFor(2000);
    expectEditorGivenBack(RELOAD_LINK_LOST);
    edit('Edited while it was away');
    await runFor(38000);
    expectEditorGivenBack(RELOAD_LINK_LOST);
    controller.comeBack();
    await runFor(20000);
    expect(reloadBar()).toBeNull();
    expect(document.querySelector('.show-editor [inert]')).toBeNull();
    expect(ws.editor().timelineEditorResponse!.shows[0]!.name).toBe('Edited while it was away');
    expect(statusText()).toBe(EDITS_KEPT);
    const cache = useDeviceDataStore.getState().deviceShowCache[DEV]!;
    expect(Object.values(cache).some((file) => isNotRead(file))).toBe(false);
  });
});

describe('a link that drops while a trigger file is read', () => {
  it('keeps the copy, blanks no file, and reads the file again once the link is back', async () => {
    const controller = await loaded();
    // The reply is held, and the link drops while the read waits for it; the polls never see the drop.
    controller.script.once = [{ command: 'GET_TRIGGER', latencyMs: 3000 }];
    act(() => ws.loading().handleReconnectReload());
    for (let i = 0; i < 100 && controller.commands.filter((c) => c.startsWith('GET_TRIGGER')).length < 3; i += 1) await runFor(100);
    controller.dropLink();
    await runFor(300);
    // Not ended as done: no "not read" stand-in, the frozen copy still over the editor.
    expect(reloadBar()).not.toBeNull();
    const during = useDeviceDataStore.getState().deviceShowCache[DEV] ?? {};
    expect(Object.values(during).some((file) => isNotRead(file))).toBe(false);
    expect(statusText()).not.toBe(EDITS_KEPT);
    await runFor(20000);
    expect(reloadBar()).toBeNull();
    const cache = useDeviceDataStore.getState().deviceShowCache[DEV]!;
    expect(Object.values(cache).some((file) => isNotRead(file))).toBe(false);
    expect(cache['trigger1.json']!.shows[0]!.name).toBe('Door');
    expect(cache['trigger2.json']!.shows[0]!.name).toBe('Window');
    expect(ws.editor().timelineEditorResponse!.shows[0]!.name).toBe('Edited before the reload');
    expect(statusText()).toBe(EDITS_KEPT);
  });
});

void controllerJson;

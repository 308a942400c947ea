import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { useEffect } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useFaultStore } from '../../faults';
import { cloneShowResponse, documentText, type ControllerConfig, type ShowResponse } from '../../model';
import { initialAppFields, statusAt, useAppStore } from '../../stores/appStore';
import { FALLBACK_COMMANDS } from '../../stores/constants';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { ShowEditorProvider, useShowEditor, type ShowEditorValue } from '../../stores/ShowEditorProvider';
import { DEV, openOverBluetooth, openOverWifi, readySession, reply } from '../../testing/deviceKit';
import { deferred } from '../../testing/fakeBridge';
import { snapshot } from '../../testing/fixtures';
import { setUpRouteKit, type RouteKit } from '../../testing/routeKit';
import { output, seq, show } from '../../testing/showFixtures';
import { ShowEditorTab } from './ShowEditorTab';
import { TimelineEditorHost } from './TimelineDialogs';
import type { ShowEditorProps, TriggerTab } from './types';
import { useShowEditorTimelineProps } from './useShowEditorTimelineProps';
import { useShowAudioControls, type ShowAudioControls } from './audio/useShowAudioControls';
import { AmbientBrowserProvider } from '../../stores/AmbientBrowserProvider';
import { useKeptDeviceVersion } from './useTimelineWorkingCopy';
import { entryOf, readsOn, useOffLedger } from '../../routes/offLedger';
import { channelOf, type JobOptions } from '../../routes/channel';
import { handleSendCommand } from '../../showfiles/deviceShows';
import { editorKit } from '../../testing/editorKit';
import type { BleCommandDescriptor } from '../../bridge/types';
import { useRouteStore } from '../../stores/routeStore';
import { useDiscardGuard } from '../../stores/discardGuard';
import { useStatusPlace } from '../../stores/statusPlace';

const FILE = 'trigger1.json';
const TAB: TriggerTab = { id: 1, name: 'Porch', filename: FILE };
const controller = (outputs: number, extra: Record<string, unknown> = {}): ControllerConfig => ({
  peripherals: { outputs: Array.from({ length: outputs }, (_, i) => ({ id: String(i + 1), type: 'switching' })), ...extra },
});
const documentWith = (events = [seq('a', 2, 1)]): ShowResponse => ({
  shows: [show({ id: 1, duration: '10000', outputs: [output(1, events), output(2)] })],
});

let kit: RouteKit;
let editor: ShowEditorValue;
let actions: Record<string, ReturnType<typeof vi.fn>>;

const noAudioControls = (): ShowAudioControls | undefined => undefined;
// The real audio controls, as the workspace hands them over.
const realAudioControls = (): ShowAudioControls | undefined => useShowAudioControls(false);

function Harness({ tabs, controllerPayload, useAudio = noAudioControls }: {
  tabs: TriggerTab[];
  controllerPayload?: unknown;
  /** Fixed for the harness's life, so its hooks keep their order. */
  useAudio?: () => ShowAudioControls | undefined;
}) {
  const value = useShowEditor();
  editor = value;
  const timeline = useShowEditorTimelineProps();
  const ambientControls = useAudio();
  useEffect(() => value.setTimelineDeviceId(DEV), []);
  const props: ShowEditorProps = {
    triggerTabs: tabs,
    activeTab: tabs[value.activeInputTab] ?? null,
    activeTabOutputsLabel: tabs[value.activeInputTab]?.name ?? `Trigger ${value.activeInputTab + 1}`,
    handleRefreshDeviceFiles: actions.refresh!,
    deviceTimezone: 'Europe/Amsterdam',
    activeControllerPayload: controllerPayload ?? null,
    sendingCommandDeviceId: null,
    runTriggerCommand: FALLBACK_COMMANDS.RUN_TRIGGER!,
    stopAllCommand: FALLBACK_COMMANDS.STOP_ALL!,
    handleSendCommand: actions.send!,
    executeSaveTriggerToDevice: actions.save!,
    handleToggleShowEnabled: actions.toggleShow!,
    handleOpenLocalFile: actions.openLocal!,
    handleSaveToLocalFile: actions.saveLocal!,
    handleClearTriggers: actions.clear!,
    handleSaveToDeviceLibrary: actions.saveLibrary!,
    onOpenAbout: actions.about!,
    onOpenTriggerLibrary: actions.library!,
    openTriggerDialog: actions.triggerDialog!,
    ambientControls,
    ...timeline,
  };
  return (
    <>
      <ShowEditorTab {...props} />
      <TimelineEditorHost />
    </>
  );
}

function fileDevice(document: ShowResponse | null, config: ControllerConfig | null) {
  useDeviceDataStore.setState({
    deviceShowCache: document ? { [DEV]: { [FILE]: document } } : {},
    controllerByDevice: config ? { [DEV]: config } : {},
  });
}

async function mount({ tabs = [TAB], document = documentWith(), config = controller(3), controllerPayload, useAudio }: {
  useAudio?: () => ShowAudioControls | undefined;
  tabs?: TriggerTab[];
  document?: ShowResponse | null;
  /** null: controller.json not read. */
  config?: ControllerConfig | null;
  controllerPayload?: unknown;
} = {}) {
  fileDevice(document, config);
  render(
    <ShowEditorProvider>
      <AmbientBrowserProvider>
        <Harness tabs={tabs} controllerPayload={controllerPayload} useAudio={useAudio} />
      </AmbientBrowserProvider>
    </ShowEditorProvider>,
  );
  await act(async () => editor.setSelectedShowFilename(tabs[0]?.filename ?? FILE));
}

const lane = (id: string) => document.querySelector(`[data-lane-id="${id}"]`) as HTMLElement;
const track = (id: string) => lane(id).querySelector('[data-timeline-track]') as HTMLElement;
const clipsOn = (id: string) => Array.from(lane(id).querySelectorAll('[data-timeline-clip]')) as HTMLElement[];
const events = (outputIndex = 0) => editor.timelineEditorResponse!.shows[0]!.outputs![outputIndex]!.activationSequences;
const pill = () => document.querySelector('.se-pill')!.textContent;
/** Play's command goes through the editor's real command send, onto the device's channel. */
const realSend = () =>
  actions.send!.mockImplementation((id: string, command: BleCommandDescriptor, payload: string, options?: Partial<JobOptions>) =>
    handleSendCommand(editorKit().ctx, id, command, payload, options),
  );
const quickTexts = () => kit.bridge.callsOf('send_ble_command_quick').map((a) => `${String(a.deviceId)} ${String(a.commandText)}`);

beforeEach(() => {
  kit = setUpRouteKit();
  useAppStore.setState(initialAppFields());
  useKeptDeviceVersion.setState({ offered: null });
  useDeviceDataStore.setState({ controllerPayloadByDevice: {} });
  actions = Object.fromEntries(
    ['refresh', 'send', 'save', 'toggleShow', 'openLocal', 'saveLocal', 'clear', 'saveLibrary', 'about', 'library', 'triggerDialog'].map((name) => [name, vi.fn()]),
  );
  // The tracks are 1000 px wide from x = 100, so 100 px is one second of a 10 s show.
  vi.spyOn(Element.prototype, 'getBoundingClientRect').mockReturnValue({
    left: 100, width: 1000, top: 0, height: 40, right: 1100, bottom: 40, x: 100, y: 0, toJSON: () => ({}),
  } as DOMRect);
  openOverBluetooth();
});

afterEach(() => {
  cleanup();
  kit.uninstall();
  vi.restoreAllMocks();
});

describe('the timeline of the open trigger', () => {
  it('draws one lane per switched output, padding the show, then Trigger Audio', async () => {
    await mount({ config: { peripherals: { outputs: [{ id: '1' }, { id: '2' }, { id: 'm', type: 'motor' }, { id: '3' }] } } });
    const rows = Array.from(document.querySelectorAll('.se-outputs [data-lane-id]')).map((row) => row.getAttribute('data-lane-id'));
    expect(rows).toEqual(['output-1', 'output-2', 'output-3', 'trigger-1']);
    expect(within(lane('output-3')).getByRole('button', { name: 'Edit output name for Output 3' })).toBeTruthy();
    expect(within(lane('output-2')).getByText('No events')).toBeTruthy();
    expect(screen.getByText('Porch', { selector: '.tl-ruler-heading' })).toBeTruthy();
  });

  it('explains an unknown output count and offers Retry, which reloads and discards edits', async () => {
    await mount({ config: null });
    expect(screen.getByText("Can't read controller settings from this device.")).toBeTruthy();
    expect(screen.getByText(/controller\.json hasn't been read from the device yet/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(actions.refresh).toHaveBeenCalledTimes(1);
    expect(document.querySelectorAll('.se-outputs [data-lane-id]')).toHaveLength(0);
  });

  it('blocks the timeline when the stored controller.json declares no outputs list', async () => {
    const info = vi.spyOn(console, 'info').mockImplementation(() => undefined);
    // The loaders file the payload parsed, and the parsed record always carries an outputs list.
    useDeviceDataStore.setState({ controllerPayloadByDevice: { [DEV]: { peripherals: { dmx: { channels: 512 }, motor: {} } } } });
    // A motor-driven controller: the motor row is a lane like the others.
    await mount({ config: { peripherals: { outputs: [] }, modules: { motor: true } } as ControllerConfig });
    expect(screen.getByText("Can't read controller settings from this device.")).toBeTruthy();
    expect(screen.getByText(/declares no outputs list \(it has: dmx, motor\)/)).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Retry' })).toBeTruthy();
    expect(document.querySelectorAll('.se-outputs [data-lane-id], .se-outputs .motor-lane')).toHaveLength(0);
    expect(info.mock.calls.some(([line]) => String(line).startsWith(`[workspace-gate] ${DEV} blocked`))).toBe(true);
  });

  it('adds a 1 s event where the lane is double-clicked, and refuses an overlap with the message', async () => {
    await mount();
    fireEvent.doubleClick(track('output-1'), { clientX: 600 });
    expect(events().map((e) => [e.start, e.duration])).toEqual([[2, 1], [5, 1]]);
    expect(pill()).toBe('Unsaved changes');
    fireEvent.doubleClick(track('output-1'), { clientX: 250 });
    expect(useAppStore.getState().scanMessage).toBe('Cannot add an overlapping event on Output 1.');
    expect(events()).toHaveLength(2);
    // A double-click on a clip opens the editor instead of adding.
    fireEvent.doubleClick(clipsOn('output-1')[0]!, { clientX: 320 });
    expect(events()).toHaveLength(2);
    expect(screen.getByRole('dialog', { name: 'Edit Output' })).toBeTruthy();
  });

  it('moves and resizes on window-wide pointer events of the pointer that began the drag', async () => {
    await mount();
    const clip = clipsOn('output-1')[0]!;
    fireEvent.pointerDown(clip, { pointerId: 7, button: 0, clientX: 300 });
    expect(clip.className).toContain('interacting');
    // Another pointer moving changes nothing.
    act(() => void window.dispatchEvent(Object.assign(new MouseEvent('pointermove', { clientX: 800 }), { pointerId: 9 })));
    expect(events()[0]).toMatchObject({ start: 2 });
    act(() => void window.dispatchEvent(Object.assign(new MouseEvent('pointermove', { clientX: 450 }), { pointerId: 7 })));
    expect(events()[0]).toMatchObject({ start: 3.5, duration: 1 });
    act(() => void window.dispatchEvent(Object.assign(new MouseEvent('pointerup', { clientX: 450 }), { pointerId: 7 })));
    expect(clipsOn('output-1')[0]!.className).not.toContain('interacting');
    act(() => void window.dispatchEvent(Object.assign(new MouseEvent('pointermove', { clientX: 900 }), { pointerId: 7 })));
    expect(events()[0]).toMatchObject({ start: 3.5 });

    const end = within(lane('output-1')).getByRole('button', { name: 'Resize end for Output 1' });
    fireEvent.pointerDown(end, { pointerId: 3, button: 0, clientX: 450 });
    act(() => void window.dispatchEvent(Object.assign(new MouseEvent('pointermove', { clientX: 600 }), { pointerId: 3 })));
    act(() => void window.dispatchEvent(Object.assign(new MouseEvent('pointercancel'), { pointerId: 3 })));
    expect(events()[0]).toMatchObject({ start: 3.5, duration: 2.5 });
    expect(editor.selectedTimelineClipId).toBe('output:output-1:a');
  });

  it('edits an event in the event editor with its validation texts', async () => {
    await mount({ document: documentWith([seq('a', 2, 1), seq('b', 6, 1)]) });
    fireEvent.doubleClick(clipsOn('output-1')[1]!);
    const dialog = screen.getByRole('dialog', { name: 'Edit Output' });
    const duration = within(dialog).getByLabelText('Duration (seconds)');
    fireEvent.change(duration, { target: { value: '0.2' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save event' }));
    expect(within(dialog).getByRole('alert').textContent).toBe('Duration must be at least 0.25s.');
    fireEvent.change(duration, { target: { value: '0.25' } });
    fireEvent.change(within(dialog).getByLabelText('Start (seconds)'), { target: { value: '2.5' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save event' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(events()[1]).toMatchObject({ id: 'b', start: 3, duration: 0.25 });
    expect(useAppStore.getState().scanMessage).toBe('Adjusted the event to fit between adjacent events.');
  });

  it('keeps the event editor open with the refusal when the fitted timing still overlaps', async () => {
    await mount({ document: documentWith([seq('a', 0, 1), seq('m', 1, 0.1), seq('b', 1.1, 1)]) });
    fireEvent.doubleClick(clipsOn('output-1')[1]!);
    const dialog = screen.getByRole('dialog', { name: 'Edit Output' });
    fireEvent.change(within(dialog).getByLabelText('Duration (seconds)'), { target: { value: '0.25' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save event' }));
    expect(within(screen.getByRole('dialog', { name: 'Edit Output' })).getByRole('alert').textContent).toBe(
      "The event doesn't fit between the adjacent events. Change its start or duration.",
    );
    expect(useAppStore.getState().scanMessage).not.toBe('Adjusted the event to fit between adjacent events.');
    expect(pill()).toBe('Saved');
  });

  it('refuses a name and does not offer a PWM frequency on a padded lane', async () => {
    await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Edit output name for Output 3' }));
    const dialog = screen.getByRole('dialog', { name: 'Edit output name' });
    const name = within(dialog).getByLabelText('Name');
    fireEvent.change(name, { target: { value: 'Pump' } });
    fireEvent.submit(name);
    expect(within(dialog).getByRole('alert').textContent).toBe("Output 3 is not listed in this trigger file, so it can't be changed here.");
    expect(useAppStore.getState().scanMessage).not.toContain('Renamed');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));

    fireEvent.click(within(lane('output-3')).getByRole('button', { name: 'Options for Output 3' }));
    const options = screen.getByRole('dialog', { name: 'Output 3' });
    expect((within(options).getByLabelText('PWM frequency (Hz)') as HTMLInputElement).disabled).toBe(true);
    expect((within(options).getByRole('button', { name: 'Increase PWM frequency' }) as HTMLButtonElement).disabled).toBe(true);
    expect(within(options).getByText("Output 3 is not listed in this trigger file, so it can't be changed here.")).toBeTruthy();
    expect(pill()).toBe('Saved');
  });

  it('sends the live test’s off only after its on is answered, when the dialog closes in between', async () => {
    openOverWifi();
    const on = deferred();
    kit.bridge.on('lan_send_command', (args) =>
      (args.args as { state?: string }).state === 'on' ? on.promise : { id: '2', status: 'ok' },
    );
    await mount();
    fireEvent.click(within(lane('output-1')).getByRole('button', { name: 'Options for Output 1' }));
    const options = screen.getByRole('dialog', { name: 'Output 1' });
    await act(async () => void fireEvent.click(within(options).getByRole('button', { name: 'Turn ON' })));
    fireEvent.click(within(options).getByRole('button', { name: 'Done' }));
    const switches = () => kit.bridge.callsOf('lan_send_command').filter((call) => call.command === 'set_output');
    await act(async () => undefined);
    expect(switches().map((call) => (call.args as { state: string }).state)).toEqual(['on']);
    await act(async () => on.resolve({ id: '1', status: 'ok' }));
    await vi.waitFor(() => expect(switches().map((call) => (call.args as { state: string }).state)).toEqual(['on', 'off']));
  });

  it('the live test reads ON until its off went, and an off at close that cannot go stays owed and goes later', async () => {
    openOverWifi();
    let reachable = true;
    kit.bridge.on('lan_send_command', () => {
      if (!reachable) throw 'TCP :5886 connect to 10.0.0.5 failed: No route to host';
      return { id: '1', status: 'ok' };
    });
    await mount();
    fireEvent.click(within(lane('output-1')).getByRole('button', { name: 'Options for Output 1' }));
    let options = screen.getByRole('dialog', { name: 'Output 1' });
    const state = () => screen.getByRole('dialog', { name: 'Output 1' }).querySelector('.se-live-state')!.textContent;
    await act(async () => void fireEvent.click(within(options).getByRole('button', { name: 'Turn ON' })));
    expect(state()).toBe('ON');
    reachable = false;
    useRouteStore.getState().setStatus(DEV, { health: 'error', detail: 'TCP :5886', signal: null });
    await act(async () => void fireEvent.click(within(options).getByRole('button', { name: 'Turn OFF' })));
    // Its off could not go: the output is still on, and reads so.
    expect(state()).toBe('ON');
    expect(within(options).getByText('switching off…')).toBeTruthy();
    fireEvent.click(within(options).getByRole('button', { name: 'Done' }));
    await act(async () => undefined);
    expect(readsOn(useOffLedger.getState(), DEV, 'output:1')).toBe(true);
    reachable = true;
    await act(async () => useRouteStore.getState().setStatus(DEV, { health: 'connected', detail: 'LAN 10.0.0.5', signal: -50 }));
    await vi.waitFor(() => expect(readsOn(useOffLedger.getState(), DEV, 'output:1')).toBe(false));
    fireEvent.click(within(lane('output-1')).getByRole('button', { name: 'Options for Output 1' }));
    options = screen.getByRole('dialog', { name: 'Output 1' });
    expect(state()).toBe('OFF');
  });

  it('deletes an event from the context menu, which a click elsewhere closes', async () => {
    await mount({ document: documentWith([seq('a', 2, 1), seq('b', 6, 1)]) });
    fireEvent.contextMenu(clipsOn('output-1')[0]!, { clientX: 5000, clientY: 2 });
    const menu = screen.getByRole('menu');
    expect(menu.style.left).toBe(`${window.innerWidth - 180}px`);
    expect(menu.style.top).toBe('8px');
    fireEvent.click(document.body);
    expect(screen.queryByRole('menu')).toBeNull();
    fireEvent.contextMenu(clipsOn('output-1')[0]!, { clientX: 300, clientY: 300 });
    fireEvent.click(within(screen.getByRole('menu')).getByRole('menuitem', { name: 'Delete event' }));
    expect(events().map((e) => e.id)).toEqual(['b']);
    expect(screen.queryByRole('menu')).toBeNull();
    expect(editor.selectedTimelineClipId).toBeNull();
  });

  it('renames an output, refusing an empty name', async () => {
    await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Edit output name for Output 1' }));
    const dialog = screen.getByRole('dialog', { name: 'Edit output name' });
    const name = within(dialog).getByLabelText('Name');
    fireEvent.change(name, { target: { value: '  ' } });
    fireEvent.submit(name);
    expect(within(dialog).getByRole('alert').textContent).toBe('Output name is required.');
    fireEvent.change(name, { target: { value: 'Fog machine' } });
    fireEvent.submit(name);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByRole('button', { name: 'Edit output name for Fog machine' })).toBeTruthy();
    expect(useAppStore.getState().scanMessage).toBe('Renamed Output 1 to Fog machine in the show editor. Save to persist.');
  });
});

describe('unsaved edits and the device’s own filings', () => {
  it('keeps edits over a background filing and offers the device’s version; an untouched copy just follows', async () => {
    await mount();
    const filed = documentWith([seq('z', 7, 2)]);
    // Nothing unsaved: the filing replaces the working copy.
    act(() => useDeviceDataStore.setState({ deviceShowCache: { [DEV]: { [FILE]: filed } } }));
    expect(events().map((e) => e.id)).toEqual(['z']);
    expect(pill()).toBe('Saved');

    fireEvent.doubleClick(track('output-1'), { clientX: 200 });
    const refiled = cloneShowResponse(filed);
    refiled.shows[0]!.name = 'Changed on the device';
    act(() => useDeviceDataStore.setState({ deviceShowCache: { [DEV]: { [FILE]: refiled } } }));
    expect(events().map((e) => e.start)).toEqual([1, 7]);
    expect(pill()).toBe('Unsaved changes');
    fireEvent.click(screen.getByRole('button', { name: "Load the device's version" }));
    expect(events().map((e) => e.id)).toEqual(['z']);
    expect(editor.timelineEditorResponse!.shows[0]!.name).toBe('Changed on the device');
    expect(pill()).toBe('Saved');
    expect(screen.queryByRole('button', { name: "Load the device's version" })).toBeNull();
  });

  it('takes the committed document of a save without a notice, and Refresh asks before it discards edits', async () => {
    await mount();
    fireEvent.doubleClick(track('output-1'), { clientX: 700 });
    const written = cloneShowResponse(editor.timelineEditorResponse!);
    act(() => {
      useDeviceDataStore.setState({ deviceShowCache: { [DEV]: { [FILE]: written } } });
      editor.setTimelineEditorResponse(cloneShowResponse(written));
    });
    expect(pill()).toBe('Saved');
    expect(screen.queryByRole('button', { name: "Load the device's version" })).toBeNull();

    fireEvent.doubleClick(track('output-1'), { clientX: 900 });
    expect(pill()).toBe('Unsaved changes');
    const refreshAndAnswer = (answer: 'Keep editing' | 'Discard') => {
      fireEvent.click(screen.getByRole('button', { name: '↺ Refresh' }));
      const question = screen.getByRole('dialog', { name: 'Discard unsaved changes to Trigger1?' });
      fireEvent.click(within(question).getByRole('button', { name: answer }));
      expect(screen.queryByRole('dialog')).toBeNull();
    };
    refreshAndAnswer('Keep editing');
    expect(actions.refresh).not.toHaveBeenCalled();
    expect(events()).toHaveLength(3);
    expect(pill()).toBe('Unsaved changes');
    refreshAndAnswer('Discard');
    expect(actions.refresh).toHaveBeenCalledTimes(1);
    expect(events()).toHaveLength(2);
    expect(pill()).toBe('Saved');
    // Nothing unsaved: Refresh goes straight through.
    fireEvent.click(screen.getByRole('button', { name: '↺ Refresh' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(actions.refresh).toHaveBeenCalledTimes(2);
  });

  it('another trigger tab asks before it discards edits; the open tab and Ambient Audio do not', async () => {
    const other: TriggerTab = { id: 2, name: 'Window', filename: 'trigger2.json' };
    await mount({ tabs: [TAB, other] });
    const window = { shows: [show({ id: 1, name: 'Window show', duration: '10000', outputs: [output(1), output(2)] })] };
    act(() => useDeviceDataStore.setState({ deviceShowCache: { [DEV]: { [FILE]: documentWith(), [other.filename]: window } } }));
    fireEvent.doubleClick(track('output-1'), { clientX: 700 });
    expect(pill()).toBe('Unsaved changes');
    const tab = (name: string) => screen.getByRole('tab', { name });
    const question = () => screen.queryByRole('dialog', { name: 'Discard unsaved changes to Trigger1?' });

    // Ambient Audio and back to the open tab leave the working copy as it is.
    fireEvent.click(tab('Ambient Audio'));
    fireEvent.click(tab('Porch'));
    expect(question()).toBeNull();
    expect(events()).toHaveLength(2);

    fireEvent.click(tab('Window'));
    fireEvent.click(within(question()!).getByRole('button', { name: 'Keep editing' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(tab('Porch').getAttribute('aria-selected')).toBe('true');
    expect(editor.selectedShowFilename).toBe(FILE);
    expect(events()).toHaveLength(2);
    expect(pill()).toBe('Unsaved changes');

    fireEvent.click(tab('Window'));
    fireEvent.click(within(question()!).getByRole('button', { name: 'Discard' }));
    expect(tab('Window').getAttribute('aria-selected')).toBe('true');
    expect(editor.selectedShowFilename).toBe(other.filename);
    expect(editor.timelineEditorResponse!.shows[0]!.name).toBe('Window show');
    expect(pill()).toBe('Saved');
    // Nothing unsaved: back to the first tab without a question, on the device's copy.
    fireEvent.click(tab('Porch'));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(events()).toHaveLength(1);
  });

  it('the Ambient Audio bar names the device’s ambient sound, as the panel below it does', async () => {
    await mount({ useAudio: realAudioControls });
    const showJson = { shows: [show({ id: 0, name: 'Ambient', sounds: { ambient: { enabled: true, source: 'external', file: '/ambient/wind.mp3' } } })] };
    act(() => useDeviceDataStore.setState({ deviceShowCache: { [DEV]: { [FILE]: documentWith(), 'show.json': showJson } } }));
    fireEvent.click(screen.getByRole('tab', { name: 'Ambient Audio' }));
    // The trigger file being edited names no ambient sound of its own.
    expect(editor.timelineEditorResponse!.shows[0]!.sounds?.ambient?.file ?? null).toBeNull();
    expect(document.querySelector('.se-ambient-file')!.textContent).toBe('wind.mp3');
    expect(screen.getByText('SD Card · /ambient/wind.mp3')).toBeTruthy();
  });

  it('a question about edits that a running Send then saves goes away, and the tab opens', async () => {
    const other: TriggerTab = { id: 2, name: 'Window', filename: 'trigger2.json' };
    await mount({ tabs: [TAB, other] });
    const window = { shows: [show({ id: 1, name: 'Window show', duration: '10000', outputs: [output(1), output(2)] })] };
    act(() => useDeviceDataStore.setState({ deviceShowCache: { [DEV]: { [FILE]: documentWith(), [other.filename]: window } } }));
    fireEvent.doubleClick(track('output-1'), { clientX: 700 });
    fireEvent.click(screen.getByRole('tab', { name: 'Window' }));
    expect(screen.getByRole('dialog', { name: 'Discard unsaved changes to Trigger1?' })).toBeTruthy();
    // The Send's write is confirmed: the device's file is the edits.
    const written = cloneShowResponse(editor.timelineEditorResponse!);
    act(() => {
      useDeviceDataStore.setState({ deviceShowCache: { [DEV]: { [FILE]: written, [other.filename]: window } } });
      editor.setTimelineEditorBaseline(documentText(written));
    });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(editor.selectedShowFilename).toBe(other.filename);
    expect(editor.timelineEditorResponse!.shows[0]!.name).toBe('Window show');
  });

  it('a change of the stored document with no edits discards nothing and reads "Saved"', async () => {
    await mount();
    act(() => editor.setActiveInputTab(0));
    expect(pill()).toBe('Saved');
  });
});

describe('the show status badge', () => {
  it('is absent without a status report, then names the running trigger and the audio', async () => {
    useFaultStore.setState({ reportByDevice: {}, ackByDevice: {} });
    await mount();
    const bar = screen.getByRole('tablist', { name: 'Triggers' }).parentElement!;
    expect(within(bar).queryByRole('status')).toBeNull();
    act(() =>
      useFaultStore.getState().ingest(DEV, { fault_seq: 1, boot: 'b', up: 10, faults: [], show: { running: true, trigger: 0, ambient: true, trigger_audio: true } }),
    );
    expect(within(bar).getByRole('status').textContent).toBe(`Running · ${TAB.name} ♪ ambient + audio`);
    act(() => useFaultStore.getState().ingest(DEV, { fault_seq: 2, boot: 'b', up: 20, faults: [], show: { running: false, ambient: false } }));
    expect(within(bar).getByRole('status').textContent).toBe('Idle');
  });
});

describe('footer and transport', () => {
  it('sends trigger1.json when there are no tabs', async () => {
    await mount({ tabs: [] });
    fireEvent.click(screen.getByRole('button', { name: 'Send to Device' }));
    expect(actions.save).toHaveBeenCalledWith('trigger1.json');
  });

  it.each([
    ['lanes with events ask first; Cancel keeps them, Clear empties them', documentWith([seq('a', 2, 1), seq('b', 5, 1)]), true],
    ['empty lanes clear at once', documentWith([]), false],
  ] as const)('Clear Triggers: %s', async (_what, document, asks) => {
    await mount({ document });
    fireEvent.click(screen.getByRole('button', { name: 'Clear Triggers' }));
    if (!asks) {
      expect(screen.queryByRole('dialog')).toBeNull();
      expect(actions.clear).toHaveBeenCalledTimes(1);
      return;
    }
    const question = screen.getByRole('dialog', { name: 'Clear all 2 events of this trigger?' });
    expect(actions.clear).not.toHaveBeenCalled();
    fireEvent.click(within(question).getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(actions.clear).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Clear Triggers' }));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Clear' }));
    expect(actions.clear).toHaveBeenCalledTimes(1);
  });

  it('a Duration the events run past says that the duration follows the last event, beside the field', async () => {
    await mount({ document: { shows: [show({ id: 1, duration: '3000', outputs: [output(1, [seq('a', 8, 1.5)]), output(2)] })] } });
    const field = screen.getByRole('spinbutton', { name: /Duration \(s\)/ });
    expect((field as HTMLInputElement).value).toBe('3.0');
    expect(field.getAttribute('aria-describedby')).toBe('se-duration-follows');
    expect(document.getElementById('se-duration-follows')!.textContent).toBe(
      'The events run to 9.5 s, so the show lasts until its last event ends: 9.5 s is what is shown and sent.',
    );
  });

  it('opens one menu at a time, and choosing an item closes it', async () => {
    await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Open Trigger From ▾' }));
    expect(screen.getByRole('menuitem', { name: 'Local Filesystem' })).toBeTruthy();
    expect((screen.getByRole('menuitem', { name: 'From Device Library' }) as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Save Trigger As ▾' }));
    expect(editor.showLoadMenuOpen).toBe(false);
    expect(editor.showSaveMenuOpen).toBe(true);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Local Filesystem' }));
    expect(actions.saveLocal).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('hides the footer with the collapsed Outputs section', async () => {
    await mount();
    fireEvent.click(screen.getByRole('button', { name: /Outputs/ }));
    expect(screen.queryByRole('button', { name: 'Send to Device' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Zoom in timeline' })).toBeNull();
  });

  it('zooms within 50 … 400 %', async () => {
    await mount();
    const out = screen.getByRole('button', { name: 'Zoom out timeline' });
    fireEvent.click(out);
    fireEvent.click(out);
    expect(screen.getByText('50%')).toBeTruthy();
    expect((out as HTMLButtonElement).disabled).toBe(true);
    const zoomIn = screen.getByRole('button', { name: 'Zoom in timeline' });
    for (let i = 0; i < 9; i += 1) fireEvent.click(zoomIn);
    expect(screen.getByText('400%')).toBeTruthy();
    expect((zoomIn as HTMLButtonElement).disabled).toBe(true);
  });

  it('plays trigger 0 for trigger1.json over Bluetooth through the command send, and Stop sends STOP_ALL', async () => {
    await mount();
    realSend();
    kit.bridge.answer('send_ble_command_quick', null);
    kit.bridge.answer('send_ble_command', useAppStore.getState().scanSnapshot);
    fireEvent.click(screen.getByRole('button', { name: '▶ Play' }));
    expect(actions.send).toHaveBeenCalledWith(DEV, FALLBACK_COMMANDS.RUN_TRIGGER, '0', { control: 'show', on: true });
    expect(screen.getByRole('button', { name: '▶ Play' }).getAttribute('aria-pressed')).toBe('true');
    await vi.waitFor(() => expect(readsOn(useOffLedger.getState(), DEV, 'show')).toBe(true));
    fireEvent.click(screen.getByRole('button', { name: '■ Stop' }));
    expect(screen.getByRole('button', { name: '▶ Play' }).getAttribute('aria-pressed')).toBe('false');
    // The Stop is the show's off: a write nothing answers on a legacy controller, beside the queue.
    await act(async () => undefined);
    expect(quickTexts()).toEqual([`${DEV} STOP_ALL`]);
    expect(readsOn(useOffLedger.getState(), DEV, 'show')).toBe(false);
    await act(async () => undefined);
    expect(useAppStore.getState().scanMessage).toMatch(/^Stopped playback and outputs on .+\.$/);
  });

  // Play goes through the editor's real command send: the show stands in the ledger once the controller has RUN_TRIGGER.
  it.each([
    ['taken', null, { show: 'on', audio: undefined }],
    ['refused', 'refused: busy', { show: undefined, audio: 'on' }],
  ] as const)('a Bluetooth Play after a preview, %s by the controller: the show and the preview read as the controller has them', async (_name, failure, reads) => {
    await mount();
    realSend();
    await channelOf(DEV).run({ label: 'preview', control: 'audio', on: true }, async () => undefined);
    if (failure) kit.bridge.fail('send_ble_command', failure);
    else kit.bridge.answer('send_ble_command', useAppStore.getState().scanSnapshot);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await act(async () => void fireEvent.click(screen.getByRole('button', { name: '▶ Play' })));
    await vi.waitFor(() => expect(kit.bridge.callsOf('send_ble_command').map((a) => a.commandText)).toEqual(['RUN_TRIGGER:0']));
    await act(async () => undefined);
    expect(entryOf(DEV, 'show')?.state).toBe(reads.show);
    expect(entryOf(DEV, 'audio')?.state).toBe(reads.audio);
  });

  it('empties the enabled lanes when a recording starts, so they hold only the recorded presses', async () => {
    await mount({ document: documentWith([seq('old', 2, 1), seq('older', 6, 1)]) });
    fireEvent.click(screen.getByRole('button', { name: 'Record' }));
    fireEvent.keyDown(window, { key: 'a', code: 'KeyA' });
    fireEvent.keyDown(window, { key: '1', code: 'Digit1' });
    fireEvent.keyUp(window, { key: '1', code: 'Digit1' });
    fireEvent.click(screen.getByRole('button', { name: 'Stop Recording' }));
    expect(events().map((e) => e.id)).not.toContain('old');
    expect(events()).toHaveLength(1);
    expect(events()[0]!.start).toBeLessThan(1);
    expect(pill()).toBe('Unsaved changes');
  });

  it("keeps the Trigger Audio dialog's texts to the dialog: closed, the editor's status line does not repeat them", async () => {
    await mount();
    useStatusPlace.getState().setPlace({ screen: 'show-editor', deviceId: DEV });
    await act(async () => editor.setShowTriggerDialog(true));
    act(() => statusAt()('Playing thunder.mp3 on Porch.'));
    expect(document.querySelector('.se-status')!.textContent).toBe('Playing thunder.mp3 on Porch.');
    await act(async () => editor.setShowTriggerDialog(false));
    expect(document.querySelector('.se-status')!.textContent).toBe('');
    act(() => statusAt()('Saved trigger1.json.'));
    expect(document.querySelector('.se-status')!.textContent).toBe('Saved trigger1.json.');
    useStatusPlace.getState().setPlace({ screen: null, deviceId: null });
  });

  it('pauses the recording keys while a question is open, letting go of a held output', async () => {
    await mount({ document: documentWith([]) });
    fireEvent.click(screen.getByRole('button', { name: 'Record' }));
    fireEvent.keyDown(window, { key: 'a', code: 'KeyA' });
    fireEvent.keyDown(window, { key: '1', code: 'Digit1' });
    // A sidebar click asks whether to discard the edits the recording made.
    act(() => {
      useDiscardGuard.getState().setUnsavedTrigger('Porch');
      useDiscardGuard.getState().confirmDiscard(() => undefined);
    });
    fireEvent.keyDown(window, { key: '2', code: 'Digit2' });
    fireEvent.keyUp(window, { key: '2', code: 'Digit2' });
    const quick = () => kit.bridge.callsOf('send_ble_command_quick').map((a) => String(a.commandText));
    await act(async () => undefined);
    expect(quick()).toEqual(['OUTPUT_ON:1', 'OUTPUT_OFF:1']);
    act(() => useDiscardGuard.getState().keepEditing());
    fireEvent.keyDown(window, { key: '2', code: 'Digit2' });
    fireEvent.keyUp(window, { key: '2', code: 'Digit2' });
    await act(async () => undefined);
    expect(quick()).toEqual(['OUTPUT_ON:1', 'OUTPUT_OFF:1', 'OUTPUT_ON:2', 'OUTPUT_OFF:2']);
    fireEvent.click(screen.getByRole('button', { name: 'Stop Recording' }));
    expect(events(0)).toHaveLength(1);
    expect(events(1)).toHaveLength(1);
    act(() => useDiscardGuard.getState().forget());
  });

  it('ends a recording against its own device when another device opens', async () => {
    await mount();
    useDeviceDataStore.setState((s) => ({
      deviceShowCache: { ...s.deviceShowCache, other: { [FILE]: documentWith([]) } },
      controllerByDevice: { ...s.controllerByDevice, other: controller(3) },
    }));
    fireEvent.click(screen.getByRole('button', { name: 'Record' }));
    fireEvent.keyDown(window, { key: 'a', code: 'KeyA' });
    fireEvent.keyDown(window, { key: '1', code: 'Digit1' });
    await act(async () => editor.setTimelineDeviceId('other'));
    await act(async () => editor.setSelectedShowFilename(FILE));
    fireEvent.keyUp(window, { key: '1', code: 'Digit1' });
    const quick = kit.bridge.callsOf('send_ble_command_quick').map((a) => `${String(a.deviceId)} ${String(a.commandText)}`);
    // The output's off follows its on; the show's stop has no on of this recording to follow.
    expect([...quick].sort()).toEqual([`${DEV} OUTPUT_OFF:1`, `${DEV} OUTPUT_ON:1`, `${DEV} STOP_ALL`]);
    expect(quick.indexOf(`${DEV} OUTPUT_ON:1`)).toBeLessThan(quick.indexOf(`${DEV} OUTPUT_OFF:1`));
    expect(editor.timelineDeviceId).toBe('other');
    expect(events()).toEqual([]);
    expect(screen.getByRole('button', { name: 'Record' })).toBeTruthy();
  });

  it("ends a recording with the motor's closing steps one at a time and STOP_ALL after them, however the answers come", async () => {
    await mount({ config: controller(3, { modules: { motor: true } }) });
    kit.bridge.answer('send_ble_command_quick', null);
    useDeviceDataStore.setState({ buildInfoByDevice: { [DEV]: { caps: { motor: true } } } });
    // Motor changes are held until the test answers them, the latest first, as a device
    // service that runs sends in flight together may finish them.
    const held: Array<{ text: string; answer: () => void }> = [];
    const status = snapshot([readySession(reply('MOTOR_GET_STATUS', { enabled: true, speed: 50, pot_mode: true }))]);
    kit.bridge.on('send_ble_command', (args) => {
      const text = String(args.commandText);
      if (!text.startsWith('MOTOR_SET_')) return status;
      return new Promise((resolve) => held.push({ text, answer: () => resolve(status) }));
    });
    const stopAll = () => quickTexts().filter((line) => line.endsWith('STOP_ALL')).length;
    const handed: string[] = [];
    const answerAll = async () => {
      for (let round = 0; round < 10 && held.length > 0; round += 1) {
        expect(held).toHaveLength(1);
        expect(stopAll()).toBe(0);
        const next = held.pop()!;
        handed.push(next.text.split(':')[0]!);
        await act(async () => next.answer());
      }
    };
    fireEvent.click(screen.getByRole('button', { name: 'Record' }));
    fireEvent.keyDown(window, { key: 'a', code: 'KeyA' });
    await act(async () => undefined);
    // Stopped while the motor is still being armed.
    fireEvent.click(screen.getByRole('button', { name: 'Stop Recording' }));
    await act(async () => undefined);
    await answerAll();
    expect(handed).toEqual(['MOTOR_SET_ENABLE', 'MOTOR_SET_SPEED', 'MOTOR_SET_POT_MODE']);
    // The disable is the motor's off, a write nothing answers here; the show's stop follows it.
    await act(async () => undefined);
    expect(quickTexts()).toEqual([`${DEV} MOTOR_SET_ENABLE:{"enable":false}`, `${DEV} STOP_ALL`]);
  });

  it('runs the trigger over WiFi and reports a refusal on the transport line', async () => {
    openOverWifi();
    kit.bridge.on('lan_send_command', (args) =>
      args.command === 'run_trigger' ? { id: '1', status: 'error', detail: 'failed to load config /trigger1.json' } : { id: '2', status: 'ok' },
    );
    await mount();
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: '▶ Play' }));
    });
    await vi.waitFor(() => expect(kit.bridge.callsOf('lan_send_command')).toHaveLength(1));
    expect(kit.bridge.callsOf('lan_send_command')[0]).toMatchObject({ command: 'run_trigger', args: { trigger: 0 } });
    await vi.waitFor(() => expect(document.querySelector('.se-transport-message')?.textContent).toMatch(/^Play failed: /));
    expect(useAppStore.getState().scanMessage).toMatch(/^Play failed: run_trigger rejected/);
    expect(screen.getByRole('button', { name: '▶ Play' }).getAttribute('aria-pressed')).toBe('false');
  });

  it('leaves the highlight and the message line to the latest Play when an earlier one fails late', async () => {
    openOverWifi();
    const answers = [deferred(), deferred()];
    kit.bridge.on('lan_send_command', () => answers[kit.bridge.callsOf('lan_send_command').length - 1]!.promise);
    await mount();
    const playButton = () => screen.getByRole('button', { name: '▶ Play' });
    await act(async () => void fireEvent.click(playButton()));
    await act(async () => void fireEvent.click(playButton()));
    // The device's channel sends the second press once the first has answered.
    await vi.waitFor(() => expect(kit.bridge.callsOf('lan_send_command')).toHaveLength(1));
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await act(async () => answers[0]!.resolve({ id: '1', status: 'error', detail: 'busy' }));
    await vi.waitFor(() => expect(kit.bridge.callsOf('lan_send_command')).toHaveLength(2));
    expect(playButton().getAttribute('aria-pressed')).toBe('true');
    expect(document.querySelector('.se-transport-message')?.textContent ?? '').not.toMatch(/Play failed/);
    expect(useAppStore.getState().scanMessage ?? '').not.toMatch(/Play failed/);
    // The latest press's own failure is reported.
    await act(async () => answers[1]!.resolve({ id: '2', status: 'error', detail: 'busy' }));
    await vi.waitFor(() => expect(document.querySelector('.se-transport-message')?.textContent).toMatch(/^Play failed: /));
    expect(playButton().getAttribute('aria-pressed')).toBe('false');
  });

  it('blocks the transport while the device is not connected, and says why', async () => {
    openOverBluetooth({ connectionState: 'disconnected' });
    await mount();
    const play = screen.getByRole('button', { name: '▶ Play' }) as HTMLButtonElement;
    expect(play.disabled).toBe(true);
    expect(play.title).toBe('Not connected over Bluetooth.');
    expect(screen.getByText('Not connected over Bluetooth.', { selector: '.se-transport-message' })).toBeTruthy();
  });
});

describe('settings, trigger options and DMX', () => {
  it('sets the duration when the field is left, null for 0.05', async () => {
    await mount();
    const field = screen.getByLabelText('Duration (s)');
    fireEvent.change(field, { target: { value: '0.05' } });
    fireEvent.blur(field);
    expect(editor.timelineEditorResponse!.shows[0]!.duration).toBeNull();
    fireEvent.change(field, { target: { value: '12.5' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    fireEvent.blur(field);
    expect(editor.timelineEditorResponse!.shows[0]!.duration).toBe('12500');
  });

  it('offers eight interrupt inputs for ten trigger tabs', async () => {
    const tabs = Array.from({ length: 10 }, (_, i) => ({ id: i + 1, name: `T${i + 1}`, filename: `trigger${i + 1}.json` }));
    await mount({ tabs });
    fireEvent.click(screen.getByRole('button', { name: /Trigger Options/ }));
    fireEvent.click(screen.getByRole('switch', { name: 'Interruptible' }));
    expect(screen.getAllByRole('checkbox', { name: /^Input \d$/ })).toHaveLength(8);
    expect(screen.getByText('Any input may interrupt')).toBeTruthy();
  });

  it('adds a fixture, refusing bad addresses and clearing the field for a duplicate', async () => {
    await mount({ controllerPayload: { peripherals: { dmx: { channels: 512 } } } });
    fireEvent.click(screen.getByRole('button', { name: /DMX Fixtures/ }));
    const address = screen.getByLabelText('DMX address') as HTMLInputElement;
    for (const bad of ['513', '0', '2.5']) {
      fireEvent.change(address, { target: { value: bad } });
      fireEvent.click(screen.getByRole('button', { name: 'Add Fixture' }));
      expect(address.value).toBe(bad);
    }
    expect(editor.timelineEditorResponse!.shows[0]!.dmx ?? []).toHaveLength(0);
    fireEvent.change(address, { target: { value: '12' } });
    fireEvent.keyDown(address, { key: 'Enter' });
    expect(address.value).toBe('');
    expect(screen.getByText('1 fixture')).toBeTruthy();
    fireEvent.change(address, { target: { value: '12' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add Fixture' }));
    expect(address.value).toBe('');
    expect(editor.timelineEditorResponse!.shows[0]!.dmx).toHaveLength(1);
    expect(screen.getByText('DMX Timeline', { selector: '.tl-ruler-heading' })).toBeTruthy();
    expect(document.querySelectorAll('.se-dmx [data-lane-id]')).toHaveLength(5);
    fireEvent.click(screen.getByRole('button', { name: '⚡ Generate Lightning' }));
    expect(editor.timelineEditorResponse!.shows[0]!.dmx![0]!.redSequences!.length).toBeGreaterThan(0);
  });
});

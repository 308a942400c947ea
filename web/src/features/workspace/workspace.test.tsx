import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { useEffect } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DEMO_DEVICE_ID } from '../../stores/constants';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { DEFAULT_LIVE_OUTPUT, useLiveOutputStore } from '../../stores/liveOutputStore';
import { ShowEditorProvider, useShowEditor } from '../../stores/ShowEditorProvider';
import { AmbientBrowserProvider } from '../../stores/AmbientBrowserProvider';
import { installDemoController } from '../../demo';
import { parseControllerJson, parseTriggerFile } from '../../model';
import { controllerJson, triggerJson } from '../../testing/fakeController';
import { setUpRouteKit, type RouteKit } from '../../testing/routeKit';
import { DeviceWorkspace, type DeviceWorkspaceProps } from './DeviceWorkspace';
import { WorkspaceView } from './WorkspaceView';
import { DISCOVERING } from '../../routes/probe';
import { useAppStore } from '../../stores/appStore';
import { useRouteStore } from '../../stores/routeStore';
import { putEntry } from '../../routes/offLedger';
import { session, snapshot } from '../../testing/fixtures';
import { demoPanelPicture, localFolderNote } from './demoPanelModel';
import { localAudioPlayer } from '../../audio/localAudioPlayer';
import { useLocalAudioFileStore } from '../../stores/localAudioFileStore';
import { useLocalMusicFolderStore } from '../../stores/localMusicFolderStore';
import type { ShowEditorProps } from './showEditorProps';
import { chooseTab, INITIAL_TAB_STATE, openedDevice, shownTab, type WorkspaceTab } from './tabs';
import { activeTriggerTab, triggerTabsOf } from './triggerTabs';

describe('tab rules', () => {
  it('remembers the tab per device, restores it on return, and opens others on the Show Editor', () => {
    let state = openedDevice(INITIAL_TAB_STATE, 'a');
    state = chooseTab(state, 'a', 'storage');
    state = openedDevice(state, 'b');
    expect(state.active).toBe('show-editor');
    state = chooseTab(state, 'b', 'about');
    state = openedDevice(state, 'a');
    expect(state.active).toBe('storage');
    expect(openedDevice(state, 'b').active).toBe('about');
  });

  it('only the six tab ids can become active', () => {
    const state = chooseTab(INITIAL_TAB_STATE, 'a', 'logs' as WorkspaceTab);
    expect(state).toBe(INITIAL_TAB_STATE);
    expect(shownTab('logs' as WorkspaceTab, 'a')).toBe('show-editor');
  });

  it('the demo tab remembered for the demo device shows the Show Editor on any other device', () => {
    let state = chooseTab(openedDevice(INITIAL_TAB_STATE, DEMO_DEVICE_ID), DEMO_DEVICE_ID, 'demo');
    expect(shownTab(state.active, DEMO_DEVICE_ID)).toBe('demo');
    state = openedDevice(state, 'porch');
    expect(shownTab(state.active, 'porch')).toBe('show-editor');
    expect(shownTab('demo', 'porch')).toBe('show-editor');
  });
});

describe('trigger tabs', () => {
  const cache = Object.fromEntries(
    [5, 1, 3, 2, 4].map((n) => [`trigger${n}.json`, parseTriggerFile(triggerJson(n === 2 ? '' : `Prop ${n}`), `trigger${n}.json`, 0)!]),
  );
  cache['show.json'] = { shows: [] };
  cache['Trigger-7.JSON'] = { shows: [] };

  it.each([
    ['three inputs', controllerJson(2, 3), [1, 2, 3]],
    ['no inputs list', controllerJson(2), [1, 2, 3, 4, 5, 7]],
    ['no inputs at all', controllerJson(2, 0), [1]],
  ])('with %s', (_, text, ids) => {
    const tabs = triggerTabsOf(cache, parseControllerJson(text)!);
    expect(tabs.map((tab) => tab.id)).toEqual(ids);
  });

  it('names a tab after its first show, else "Trigger <n>", and labels the active one', () => {
    const tabs = triggerTabsOf(cache, parseControllerJson(controllerJson(2, 3))!);
    expect(tabs.slice(0, 2)).toEqual([
      { id: 1, name: 'Prop 1', filename: 'trigger1.json' },
      { id: 2, name: 'Trigger 2', filename: 'trigger2.json' },
    ]);
    const policy = { cooldown_ms: 5 };
    expect(activeTriggerTab(tabs, 0, { shows: [], policy })).toMatchObject({ activeTabOutputsLabel: 'Prop 1', activeRouteEntry: policy });
    expect(activeTriggerTab(tabs, 8, { shows: [], policy })).toEqual({ activeTab: null, activeTabOutputsLabel: 'Trigger 9', activeRouteEntry: null });
  });
});

describe('the workspace', () => {
  let kit: RouteKit;
  beforeEach(() => {
    vi.useFakeTimers();
    kit = setUpRouteKit();
    useLiveOutputStore.setState({ byDevice: {} });
  });
  afterEach(() => {
    cleanup();
    kit.uninstall();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  function Open({ deviceId, children }: { deviceId: string; children: React.ReactNode }) {
    const { setTimelineDeviceId, timelineDeviceId } = useShowEditor();
    useEffect(() => setTimelineDeviceId(deviceId), [deviceId, setTimelineDeviceId]);
    return timelineDeviceId ? <>{children}</> : null;
  }

  function workspace(
    deviceId: string,
    overrides: Partial<DeviceWorkspaceProps> = {},
    editorProps: Partial<ShowEditorProps> = {},
    Shown: (p: DeviceWorkspaceProps) => React.ReactNode = DeviceWorkspace,
  ) {
    const props: DeviceWorkspaceProps = {
      activeDeviceWorkspaceTab: 'show-editor',
      setActiveDeviceWorkspaceTab: vi.fn(),
      canControlTimelineDevice: true,
      workspaceLoading: false,
      onRetryLoading: vi.fn(),
      handleReboot: vi.fn(),
      showEditorProps: {
        triggerTabs: [],
        activeTab: null,
        activeTabOutputsLabel: 'Trigger 1',
        bootstrapProgress: null,
        handleRefreshDeviceFiles: vi.fn(),
        ...editorProps,
      } as unknown as ShowEditorProps,
      ...overrides,
    };
    const tree = (p: DeviceWorkspaceProps) => (
      <ShowEditorProvider>
        <AmbientBrowserProvider>
          <Open deviceId={deviceId}>
            <Shown {...p} />
          </Open>
        </AmbientBrowserProvider>
      </ShowEditorProvider>
    );
    const rendered = render(tree(props));
    return { props, rerender: (next: Partial<DeviceWorkspaceProps>) => rendered.rerender(tree({ ...props, ...next })) };
  }

  it('says in words when its pinned WiFi route finds nothing answering, and switches to Bluetooth in one click', async () => {
    useRouteStore.getState().setRoute('dev', 'wifi', { pinned: true });
    useRouteStore.getState().setStatus('dev', { health: 'error', detail: 'TCP :5886 error: End of file (sending 111 B)', signal: null, unreachable: true });
    // Linked over Bluetooth: the way back is there.
    useAppStore.getState().setScanSnapshot(snapshot([session('dev', { name: 'Porch', connectionState: 'connected' })]));
    workspace('dev', {}, {}, WorkspaceView);
    await act(() => vi.advanceTimersByTimeAsync(0));
    const problem = screen.getByText(/over WiFi — it may have left the network\./);
    expect(problem.textContent).toContain("Can't reach Porch over WiFi");
    expect(document.querySelector('.ws-header')!.textContent).not.toContain('TCP');
    fireEvent.click(within(problem).getByRole('button', { name: 'Use Bluetooth' }));
    expect(useRouteStore.getState().routeByDevice.dev).toBe('ble');
  });

  it('keeps the header\'s problem line and "Use Bluetooth" while the failed route is checked again, and drops them when the check succeeds', async () => {
    useRouteStore.getState().setRoute('dev', 'wifi', { pinned: true });
    useRouteStore.getState().setStatus('dev', { health: 'error', detail: 'Not found on network', full: 'No Zelvo device answered on this network.', signal: null });
    useAppStore.getState().setScanSnapshot(snapshot([session('dev', { name: 'Porch', connectionState: 'connected' })]));
    workspace('dev', {}, {}, WorkspaceView);
    await act(() => vi.advanceTimersByTimeAsync(0));
    const header = () => document.querySelector('.ws-header')!;
    const before = within(header() as HTMLElement).getByRole('button', { name: 'Use Bluetooth' });
    act(() => useRouteStore.getState().setStatus('dev', DISCOVERING));
    expect(header().textContent).toContain('No Zelvo device answered on this network.');
    expect(within(header() as HTMLElement).getByRole('button', { name: 'Use Bluetooth' })).toBe(before);
    act(() => useRouteStore.getState().setStatus('dev', { health: 'connected', detail: 'LAN 10.0.0.5', signal: -60 }));
    expect(header().textContent).not.toContain('No Zelvo device answered');
    expect(within(header() as HTMLElement).queryByRole('button', { name: 'Use Bluetooth' })).toBeNull();
  });

  it('lists the tabs in bar order with Reboot on the right; the demo tab only for the demo device', () => {
    const { props } = workspace('porch', { canControlTimelineDevice: false });
    expect(screen.getAllByRole('tab').map((tab) => tab.textContent)).toEqual(['Show Editor', 'Manual Testing', 'WiFi Settings', 'Storage', 'About']);
    expect(screen.getByRole('tab', { name: 'Show Editor' }).className).toBe('ws-tab active');
    expect(within(screen.getByRole('tabpanel')).getByRole('button', { name: '↺ Refresh' })).toBeTruthy();
    const reboot = screen.getByRole('button', { name: 'Reboot' });
    expect(reboot.getAttribute('title')).toBe('Send REBOOT command to device');
    expect((reboot as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('tab', { name: 'Storage' }));
    expect(props.setActiveDeviceWorkspaceTab).toHaveBeenCalledWith('storage');
    cleanup();
    workspace(DEMO_DEVICE_ID);
    expect(screen.getAllByRole('tab').map((tab) => tab.textContent)).toContain('Demo Device');
  });

  it('a LAN load shows a full bar and no counts; the same step for 30 s offers a retry, a new step restarts the wait', async () => {
    const { props, rerender } = workspace('porch', { workspaceLoading: true });
    expect(screen.getByRole('status').textContent).toBe('Loading device files…');
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('100');
    expect(screen.queryByRole('tab')).toBeNull();

    const step = (loaded: number) => ({ ...props.showEditorProps, bootstrapProgress: { loaded, total: 6, label: 'Getting Trigger 1' } });
    rerender({ showEditorProps: step(4) });
    expect(screen.getByRole('status').textContent).toBe('Loading device files — Getting Trigger 1 (4/6)…');
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('67');
    await act(() => vi.advanceTimersByTimeAsync(29000));
    rerender({ showEditorProps: step(5) });
    await act(() => vi.advanceTimersByTimeAsync(29000));
    expect(screen.queryByRole('button', { name: 'Retry loading' })).toBeNull();
    expect(screen.getByText('Please wait — the workspace unlocks when this finishes.')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(
      screen.getByText('This is taking longer than expected. The device may have rebooted or dropped its connection.'),
    ).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Retry loading' }));
    // The reload that keeps the file and the edits, not the one that starts over.
    expect(props.onRetryLoading).toHaveBeenCalledTimes(1);
    expect(props.showEditorProps.handleRefreshDeviceFiles).not.toHaveBeenCalled();
  });

  it('while it loads, the loading screen lists what reads ON with its off, and a Turn OFF goes by Bluetooth', async () => {
    useRouteStore.getState().setRoute('porch', 'ble');
    useAppStore.getState().setScanSnapshot(snapshot([session('porch', { name: 'Porch', connectionState: 'connected', commandCharacteristicReady: true })]));
    kit.bridge.answer('send_ble_command_quick', null).answer('get_ble_scan_snapshot', snapshot([session('porch', { connectionState: 'connected', commandCharacteristicReady: true })]));
    kit.bridge.on('send_ble_command', () => snapshot([session('porch', { connectionState: 'connected', commandCharacteristicReady: true })]));
    putEntry('porch', 'output:2', { control: 'output:2', name: 'output 2', onRoute: 'ble', state: 'on', since: Date.now() });
    putEntry('porch', 'output:3', { control: 'output:3', name: 'output 3', onRoute: 'ble', state: 'left-on', since: Date.now() });
    workspace('porch', { workspaceLoading: true });
    expect(screen.getByRole('progressbar')).toBeTruthy();
    expect(screen.getByText(/Output 2 is ON\./)).toBeTruthy();
    expect(screen.getByText(/Left on by this application: output 3/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Turn OFF' }));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    const sent = [...kit.bridge.callsOf('send_ble_command_quick'), ...kit.bridge.callsOf('send_ble_command')].map((a) => String(a.commandText));
    expect(sent).toContain('OUTPUT_OFF:2');
    expect(screen.queryByText(/Output 2 is ON\./)).toBeNull();
  });

  it('the demo panel lights the running outputs and names them in its accessible name', () => {
    const controller = parseControllerJson(controllerJson(4, 2))!;
    useDeviceDataStore.getState().setControllerByDevice({ [DEMO_DEVICE_ID]: controller });
    useDeviceDataStore.getState().setDeviceShowCache({
      [DEMO_DEVICE_ID]: { 'trigger1.json': parseTriggerFile(triggerJson('Door', 4), 'trigger1.json', 4)! },
    });
    workspace(DEMO_DEVICE_ID, { activeDeviceWorkspaceTab: 'demo' });
    expect(screen.getByRole('img').getAttribute('aria-label')).toBe('Zelvo Brava panel — idle');
    expect(screen.getByText('Open the Show Editor and press Play to run a trigger.')).toBeTruthy();
    act(() =>
      useLiveOutputStore.getState().publish(DEMO_DEVICE_ID, {
        ...DEFAULT_LIVE_OUTPUT,
        active: ['output-2', 'output-4'],
        position: 1.25,
        duration: 16,
        program: '/trigger1.json',
        ambient: true,
      }),
    );
    expect(screen.getByRole('img').getAttribute('aria-label')).toBe(
      'Zelvo Brava panel — running Trigger1; firing Out 2, Out 4; ambient playing',
    );
    expect(document.querySelectorAll('.demo-lamp.output.on')).toHaveLength(2);
    expect(document.querySelector('.demo-lamp.play')!.className).toBe('demo-lamp play on t1');
    expect(document.querySelector('.demo-lamp.status.ambient')).not.toBeNull();
    expect(screen.getByText('1.3s / 16.0s')).toBeTruthy();
    expect(screen.getByText('Ambient playing')).toBeTruthy();
  });

  it('a demo controller without switched outputs shows no live panel', () => {
    const picture = demoPanelPicture(DEFAULT_LIVE_OUTPUT, 0, undefined);
    expect(picture.outputs).toEqual([]);
    useDeviceDataStore.getState().setControllerByDevice({ [DEMO_DEVICE_ID]: parseControllerJson(controllerJson(0))! });
    workspace(DEMO_DEVICE_ID, { activeDeviceWorkspaceTab: 'demo' });
    expect(screen.getByText('Demo Controller')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Ambient on' })).toBeTruthy();
    expect(screen.queryByRole('img')).toBeNull();
  });

  it('the demo buttons act through the device client on the in-page demo controller', async () => {
    installDemoController();
    workspace(DEMO_DEVICE_ID, { activeDeviceWorkspaceTab: 'demo' });
    const live = () => useLiveOutputStore.getState().byDevice[DEMO_DEVICE_ID];
    fireEvent.click(screen.getByRole('button', { name: '▶ Trigger2' }));
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(live()?.program).toBe('trigger2.json');
    fireEvent.click(screen.getByRole('button', { name: '■ Stop' }));
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(live()?.position).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Ambient on' }));
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(live()?.ambient).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Ambient off' }));
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(live()?.ambient).toBe(false);
  });

  it('the demo audio rows set, change and clear the local player\'s files', () => {
    useLocalAudioFileStore.setState({ ambient: null, trigger: null });
    const picked = vi.spyOn(localAudioPlayer, 'setLocalAudioFile');
    workspace(DEMO_DEVICE_ID, { activeDeviceWorkspaceTab: 'demo' });
    const row = (slot: string) => within(document.querySelector<HTMLElement>(`[data-audio-slot="${slot}"]`)!);
    expect(row('ambient').getByText('No file set')).toBeTruthy();
    expect(row('trigger').getByText('No file set')).toBeTruthy();
    expect(screen.getByText('Audio plays locally and is never uploaded or sent to a device. Files are held for this session only.')).toBeTruthy();

    const input = row('ambient').getByLabelText('Ambient track file') as HTMLInputElement;
    expect(input.accept).toBe('audio/mpeg,audio/*,.mp3');
    const file = new File([new Uint8Array(8)], 'rain.mp3', { type: 'audio/mpeg' });
    fireEvent.change(input, { target: { files: [file] } });
    expect(picked).toHaveBeenCalledWith('ambient', file);
    expect(input.value).toBe('');
    expect(row('ambient').getByText('rain.mp3')).toBeTruthy();
    expect(row('ambient').getByRole('button', { name: 'Change…' })).toBeTruthy();
    expect(row('trigger').getByRole('button', { name: 'Set MP3…' })).toBeTruthy();

    fireEvent.click(row('ambient').getByRole('button', { name: 'Clear' }));
    expect(picked).toHaveBeenLastCalledWith('ambient', null);
    expect(row('ambient').getByText('No file set')).toBeTruthy();
  });

  it('the demo audio note names the local folder once one is chosen', () => {
    useLocalMusicFolderStore.setState({ folder: 'Porch', trackCount: 1 });
    workspace(DEMO_DEVICE_ID, { activeDeviceWorkspaceTab: 'demo' });
    expect(
      screen.getByText('Or browse the folder "Porch" (1 track) from the Ambient Audio / Trigger Audio dialogs with storage set to Local Computer.'),
    ).toBeTruthy();
    act(() => useLocalMusicFolderStore.setState({ folder: null, trackCount: 0 }));
    expect(
      screen.getByText('You can also load a whole folder: open the Ambient Audio or Trigger Audio dialog and set storage to Local Computer.'),
    ).toBeTruthy();
    expect([0, 2].map((n) => localFolderNote('Porch', n))).toEqual([
      'Or browse the folder "Porch" (0 tracks) from the Ambient Audio / Trigger Audio dialogs with storage set to Local Computer.',
      'Or browse the folder "Porch" (2 tracks) from the Ambient Audio / Trigger Audio dialogs with storage set to Local Computer.',
    ]);
  });
});

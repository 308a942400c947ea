// Manual Testing with two controllers opened in turn, a panel left and
// reopened, an off behind a slow on: what is switched on belongs to its
// device, and its off goes to that device, after its on.

import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useEffect } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useAppStore } from '../../stores/appStore';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { useManualOutputStore } from '../../stores/manualOutputStore';
import { useRouteStore } from '../../stores/routeStore';
import { AmbientBrowserProvider } from '../../stores/AmbientBrowserProvider';
import { ShowEditorProvider, useShowEditor } from '../../stores/ShowEditorProvider';
import { useFaultStore } from '../../faults/faultStore';
import { DEV, openOverWifi, readySession } from '../../testing/deviceKit';
import { deferred } from '../../testing/fakeBridge';
import { snapshot } from '../../testing/fixtures';
import { ManualTestingTab } from './index';
import { flush, setUpPanelKit, tearDown, type PanelKit } from './testKit';

const A = DEV;
const B = 'dev-b';
const OUTPUTS = [{ id: 'output-1' }, { id: 'output-2' }, { id: 'output-3' }];

let kit: PanelKit;
beforeEach(() => {
  kit = setUpPanelKit();
  useFaultStore.setState({ reportByDevice: {}, ackByDevice: {} });
  useManualOutputStore.setState({ statesByDevice: {}, pwmByDevice: {}, strobeByDevice: {} });
  for (const id of [A, B]) useDeviceDataStore.getState().setControllerPayloadByDevice((old) => ({ ...old, [id]: { peripherals: { outputs: OUTPUTS } } }));
  const both = snapshot([readySession({}, A), readySession({}, B)]);
  useAppStore.getState().setScanSnapshot(both);
  kit.bridge.answer('get_ble_scan_snapshot', both).on('send_ble_command', () => both);
});
afterEach(() => {
  cleanup();
  tearDown(kit);
});

/** The workspace's Manual Testing tab, keyed by the device as the workspace keys its screens. */
function Workspace({ deviceId, shown }: { deviceId: string; shown: boolean }) {
  const { setTimelineDeviceId, timelineDeviceId } = useShowEditor();
  useEffect(() => setTimelineDeviceId(deviceId), [deviceId, setTimelineDeviceId]);
  if (timelineDeviceId !== deviceId || !shown) return <p>elsewhere</p>;
  return <ManualTestingTab key={deviceId} />;
}

function open(deviceId: string, shown = true) {
  const tree = (id: string, visible: boolean) => (
    <AmbientBrowserProvider>
      <ShowEditorProvider>
        <Workspace deviceId={id} shown={visible} />
      </ShowEditorProvider>
    </AmbientBrowserProvider>
  );
  const view = render(tree(deviceId, shown));
  return { show: (id: string, visible = true) => view.rerender(tree(id, visible)) };
}

const stateOf = (outputId: string) => document.querySelector(`[data-output-id="${outputId}"] .mt-state`)?.textContent;
const quickTo = () => kit.bridge.callsOf('send_ble_command_quick').map((a) => `${String(a.deviceId)} ${String(a.commandText)}`);
const turn = (outputId: string, word: 'Turn ON' | 'Turn OFF') =>
  fireEvent.click(document.querySelector(`[data-output-id="${outputId}"]`)!.querySelector(`button`)!.textContent === word
    ? document.querySelector(`[data-output-id="${outputId}"] button`)!
    : screen.getAllByRole('button', { name: word })[0]!);

describe('Manual Testing on two controllers in turn', () => {
  it("A's output switched on stays shown on A, reads OFF on B, and its Turn OFF goes to A", async () => {
    useRouteStore.getState().setRoute(A, 'ble');
    useRouteStore.getState().setRoute(B, 'ble');
    const view = open(A);
    await flush();
    turn('output-1', 'Turn ON');
    await flush();
    expect(stateOf('output-1')).toBe('ON');

    view.show(B);
    await flush();
    expect(stateOf('output-1')).toBe('OFF');

    view.show(A);
    await flush();
    expect(stateOf('output-1')).toBe('ON');
    turn('output-1', 'Turn OFF');
    await flush();
    expect(quickTo()).toEqual([`${A} OUTPUT_ON:1`, `${A} OUTPUT_OFF:1`]);
    expect(stateOf('output-1')).toBe('OFF');
  });

  it('a Turn ON output still reads ON after leaving the panel and coming back, and its Turn OFF switches it off', async () => {
    useRouteStore.getState().setRoute(A, 'ble');
    const view = open(A);
    await flush();
    turn('output-3', 'Turn ON');
    await flush();
    view.show(A, false);
    await flush();
    view.show(A, true);
    await flush();
    expect(stateOf('output-3')).toBe('ON');
    turn('output-3', 'Turn OFF');
    await flush();
    expect(quickTo()).toEqual([`${A} OUTPUT_ON:3`, `${A} OUTPUT_OFF:3`]);
    expect(stateOf('output-3')).toBe('OFF');
  });

  it('a restart of the controller (a new boot in its status report) forgets what was on', async () => {
    useRouteStore.getState().setRoute(A, 'ble');
    open(A);
    await flush();
    act(() => useFaultStore.getState().ingest(A, { fault_seq: 1, boot: 'b1', up: 5000, faults: [] }));
    turn('output-2', 'Turn ON');
    await flush();
    expect(stateOf('output-2')).toBe('ON');
    act(() => useFaultStore.getState().ingest(A, { fault_seq: 1, boot: 'b1', up: 9000, faults: [] }));
    expect(stateOf('output-2')).toBe('ON');
    act(() => useFaultStore.getState().ingest(A, { fault_seq: 1, boot: 'b2', up: 100, faults: [] }));
    expect(stateOf('output-2')).toBe('OFF');
  });
});

describe('Turn ON then Turn OFF over WiFi', () => {
  it('the off reaches the controller after its slow on, and the row reads ON until the off has ended', async () => {
    openOverWifi();
    const onAnswer = deferred();
    const offAnswer = deferred();
    kit.bridge.on('lan_send_command', (args) =>
      (args.args as { state: string }).state === 'on' ? onAnswer.promise : offAnswer.promise,
    );
    open(A);
    await flush();
    turn('output-1', 'Turn ON');
    await flush();
    turn('output-1', 'Turn OFF');
    await flush();
    // The off waits for the on's answer: nothing else went out.
    expect(kit.bridge.callsOf('lan_send_command').map((a) => a.args)).toEqual([{ output: 'output1', state: 'on' }]);
    expect(stateOf('output-1')).toBe('ONswitching off…');
    await act(async () => onAnswer.resolve({ id: '1', status: 'ok' }));
    await flush();
    expect(kit.bridge.callsOf('lan_send_command').map((a) => a.args)).toEqual([
      { output: 'output1', state: 'on' },
      { output: 'output1', state: 'off' },
    ]);
    expect(stateOf('output-1')).toBe('ONswitching off…');
    await act(async () => offAnswer.resolve({ id: '2', status: 'ok' }));
    await flush();
    expect(stateOf('output-1')).toBe('OFF');
  });
});

describe('a hold released while its on is still on its way over WiFi', () => {
  it('the row reads ON until the off has ended, then OFF', async () => {
    openOverWifi();
    const answers = { on: deferred(), off: deferred() };
    kit.bridge.on('lan_live_output', (args) => (args.state ? answers.on : answers.off).promise);
    open(A);
    await flush();
    fireEvent.keyDown(window, { key: '1', code: 'Digit1' });
    await flush();
    fireEvent.keyUp(window, { key: '1', code: 'Digit1' });
    await flush();
    expect(kit.bridge.callsOf('lan_live_output').map((a) => a.state)).toEqual([true]);
    expect(stateOf('output-1')).toBe('ONswitching off…');
    await act(async () => answers.on.resolve(null));
    await flush();
    expect(kit.bridge.callsOf('lan_live_output').map((a) => a.state)).toEqual([true, false]);
    expect(stateOf('output-1')).toBe('ONswitching off…');
    await act(async () => answers.off.resolve(null));
    await flush();
    expect(stateOf('output-1')).toBe('OFF');
  });
});

describe('holds of one output by two keys', () => {
  it('the first release switches the output off and the row is no longer lit', async () => {
    useRouteStore.getState().setRoute(A, 'ble');
    open(A);
    await flush();
    fireEvent.keyDown(window, { key: '1', code: 'Digit1' });
    fireEvent.keyDown(window, { key: '1', code: 'Numpad1' });
    await flush();
    expect(stateOf('output-1')).toBe('ON');
    fireEvent.keyUp(window, { key: '1', code: 'Digit1' });
    await flush();
    expect(quickTo().at(-1)).toBe(`${A} OUTPUT_OFF:1`);
    expect(stateOf('output-1')).toBe('OFF');
  });
});

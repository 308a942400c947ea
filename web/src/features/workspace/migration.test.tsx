import { act } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ShowResponse } from '../../model';
import { AutoFetchGuard } from '../../app/autoFetchGuard';
import { channelOf } from '../../routes/channel';
import { migrationNotice, useDeviceMigrations } from '../../routes/deviceMigration';
import { useOffLedger } from '../../routes/offLedger';
import { useAppStore } from '../../stores/appStore';
import { useDiscardGuard } from '../../stores/discardGuard';
import { useDeviceSerialStore } from '../../stores/deviceSerialStore';
import { FakeController } from '../../testing/fakeController';
import type { RouteKit } from '../../testing/routeKit';
import { connectController, mountWorkspace, runFor, setUpWorkspaceTest, tearDownWorkspaceTest, TWO_TRIGGER_FILES, type MountedWorkspace } from '../../testing/workspaceKit';

// The native side moves a managed controller that reappears under a new id by
// its name alone. The page follows with what the user was doing; what acts on
// a controller waits until the new id tells the old one's serial itself.

const OLD = 'old-id';
const NEW = 'new-id';

let kit: RouteKit;
let ws: MountedWorkspace;

beforeEach(() => {
  vi.useFakeTimers();
  kit = setUpWorkspaceTest();
  useDeviceMigrations.setState({ candidates: {}, followed: {} });
  useOffLedger.setState({ byDevice: {}, bootByDevice: {} });
  useDeviceSerialStore.setState({ serialByDevice: {}, toldByDevice: {} });
  AutoFetchGuard.clearAll();
  for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
});
afterEach(() => tearDownWorkspaceTest(kit));

const quickOffsTo = (deviceId: string) =>
  kit.bridge.callsOf('send_ble_command_quick').filter((a) => a.deviceId === deviceId && String(a.commandText).startsWith('OUTPUT_OFF'));

function edit(name: string) {
  act(() =>
    ws.editor().setTimelineEditorResponse((document: ShowResponse | null) =>
      document ? { ...document, shows: document.shows.map((show, i) => (i === 0 ? { ...show, name } : show)) } : document,
    ),
  );
}

/** A loaded, edited controller with output 3 switched on, then out of reach: its off is owed. */
async function editedWithAnOwedOff() {
  const old = connectController(kit.bridge, OLD, { files: TWO_TRIGGER_FILES });
  kit.bridge.answer('send_ble_command_quick', null);
  ws = mountWorkspace(OLD, { lifecycle: true });
  await runFor(20000);
  edit('Edited before the id changed');
  expect(useDiscardGuard.getState().unsavedTrigger).not.toBeNull();
  await act(() => channelOf(OLD).quick('output:3', 'OUTPUT_ON:3', { on: true }));
  old.away = true;
  kit.bridge.fail('send_ble_command_quick', 'the link is down: the device is not connected');
  await act(async () => {
    await channelOf(OLD).off('output:3').catch(() => undefined);
  });
  await runFor(600);
  expect(useOffLedger.getState().byDevice[OLD]?.['output:3']).toBeDefined();
  return old;
}

/** The controller reappears under the new id, with these files; the native side reports the move. */
function reappear(files: Record<string, string>) {
  const next = new FakeController(NEW, { files: { ...files } }).install(kit.bridge);
  // The old id is gone for good: nothing sent to it arrives.
  kit.bridge.on('send_ble_command_quick', (args) => (args.deviceId === OLD ? Promise.reject('the link is down: the device is not connected') : null));
  kit.bridge.on('get_ble_scan_snapshot', () => ({ ...next.snapshot(), deviceIdMigrations: { [OLD]: NEW } }));
  return next;
}

describe('the open controller reappears under a new Bluetooth id', () => {
  it('with the same serial: the edits follow, said, and the off owed before goes after it to the same controller', async () => {
    await editedWithAnOwedOff();
    reappear(TWO_TRIGGER_FILES);
    await runFor(20000);
    expect(ws.editor().timelineDeviceId).toBe(NEW);
    expect(ws.editor().timelineEditorResponse!.shows[0]!.name).toBe('Edited before the id changed');
    expect(ws.editor().selectedShowFilename).toBe('trigger1.json');
    expect(useAppStore.getState().scanMessage).toBe(migrationNotice('Porch'));
    await runFor(5000);
    // The new id told serial ZV-1 over its own link: the owed off went to it, and nothing is owed under either id.
    expect(quickOffsTo(NEW).map((a) => a.commandText)).toContain('OUTPUT_OFF:3');
    expect(useOffLedger.getState().byDevice[OLD]?.['output:3']).toBeUndefined();
    expect(useOffLedger.getState().byDevice[NEW]?.['output:3']).toBeUndefined();
  });

  it('with another serial: the edits follow, but nothing of the old id goes to that controller', async () => {
    await editedWithAnOwedOff();
    reappear({ ...TWO_TRIGGER_FILES, 'system.json': JSON.stringify({ serial: 'ZV-2' }) });
    await runFor(25000);
    expect(ws.editor().timelineDeviceId).toBe(NEW);
    expect(ws.editor().timelineEditorResponse!.shows[0]!.name).toBe('Edited before the id changed');
    expect(quickOffsTo(NEW)).toEqual([]);
    // The off stays owed to the controller it was made for.
    expect(useOffLedger.getState().byDevice[OLD]?.['output:3']).toBeDefined();
    expect(useOffLedger.getState().byDevice[NEW]?.['output:3']).toBeUndefined();
    expect(useDeviceMigrations.getState().candidates).toEqual({});
  });
});

// The workspace as the root mounts it — loaders, automatic reads, the Show
// Editor with its working copy and discard question — over a scripted
// controller, with the frame's snapshot polling, for tests of what reaches the
// user's edits and how loads end.

import { act, cleanup, render } from '@testing-library/react';
import { useEffect, useRef } from 'react';
import { BleLifecycle } from '../app/BleLifecycle';
import { vi } from 'vitest';
import { getBleScanSnapshot } from '../bridge/commands';
import { TimelineEditorHost } from '../features/showEditor';
import { DeviceWorkspace, type DeviceWorkspaceProps } from '../features/workspace/DeviceWorkspace';
import { DeviceLoadingProvider, type DeviceLoading } from '../features/workspace/loading/useDeviceLoading';
import { useWorkspaceRoot } from '../features/workspace/useWorkspaceRoot';
import { AmbientBrowserProvider } from '../stores/AmbientBrowserProvider';
import { initialAppFields, useAppStore } from '../stores/appStore';
import { useDiscardGuard } from '../stores/discardGuard';
import { useKeptDeviceVersion } from '../stores/workingCopy';
import { useFrozenFiles } from '../stores/frozenFiles';
import { setUpRouteKit, type RouteKit } from './routeKit';
import { useRouteStore } from '../stores/routeStore';
import { ShowEditorProvider, useShowEditor, type ShowEditorValue } from '../stores/ShowEditorProvider';
import { audioListingBackoff, audioStateBackoff } from '../features/workspace/loading/useAudioBrowserStartup';
import { resetLanLoaded } from '../features/workspace/loading/useLanBootstrap';
import { resetReplyWaits } from '../routes/replyWait';
import { controllerJson, FakeController, SHOW_JSON, triggerJson, type ControllerScript } from './fakeController';
import type { FakeBridge } from './fakeBridge';

/** The page-wide marks of the loaders, as a fresh page has them. */
export function resetLoaderState(): void {
  resetLanLoaded();
  resetReplyWaits();
  audioStateBackoff.clearAll();
  audioListingBackoff.clearAll();
}

export interface MountedWorkspace {
  editor(): ShowEditorValue;
  loading(): DeviceLoading;
  /** The workspace's own props (the tab chosen, Reboot…). */
  root(): DeviceWorkspaceProps;
  /** Opens another device (null: none). */
  reopen(deviceId: string | null): void;
}

let editor: ShowEditorValue | null = null;
let loading: DeviceLoading | null = null;
let workspace: DeviceWorkspaceProps | null = null;

function Root({ deviceId, lifecycle = false }: { deviceId: string | null; lifecycle?: boolean }) {
  editor = useShowEditor();
  const reconnectRef = useRef<((id: string) => void) | null>(null);
  const { setTimelineDeviceId } = editor;
  useEffect(() => setTimelineDeviceId(deviceId), [deviceId, setTimelineDeviceId]);
  const root = useWorkspaceRoot('timeline');
  loading = root.loading;
  workspace = root.workspace;
  reconnectRef.current = root.loading.reconnectReloadOf;
  // The frame's snapshot polling.
  useEffect(() => {
    const timer = setInterval(() => {
      getBleScanSnapshot().then((next) => useAppStore.getState().setScanSnapshot(next), () => undefined);
    }, 300);
    return () => clearInterval(timer);
  }, []);
  return (
    <DeviceLoadingProvider value={root.loading}>
      {lifecycle ? <BleLifecycle view="timeline" refreshDeviceFilesRef={reconnectRef} /> : null}
      {editor.timelineDeviceId ? <DeviceWorkspace {...root.workspace} /> : null}
      <TimelineEditorHost />
    </DeviceLoadingProvider>
  );
}

/** The workspace as the root mounts it; with `lifecycle`, the frame's lifecycle too (reconnects, id migrations). */
export function mountWorkspace(deviceId: string | null, { lifecycle = false }: { lifecycle?: boolean } = {}): MountedWorkspace {
  const view = (id: string | null) => (
    <ShowEditorProvider>
      <AmbientBrowserProvider>
        <Root deviceId={id} lifecycle={lifecycle} />
      </AmbientBrowserProvider>
    </ShowEditorProvider>
  );
  const rendered = render(view(deviceId));
  return {
    editor: () => editor!,
    loading: () => loading!,
    root: () => workspace!,
    reopen: (id) => rendered.rerender(view(id)),
  };
}

/** Runs fake time in steps, rendering in between as the browser does. */
export async function runFor(ms: number, stepMs = 100): Promise<void> {
  for (let t = 0; t < ms; t += stepMs) await act(() => vi.advanceTimersByTimeAsync(stepMs));
}

/**
 * The controller connected over Bluetooth, its snapshot stored as the frame's
 * first poll would. It holds a copy of the files: a test changes its own.
 */
export function connectController(bridge: FakeBridge, deviceId: string, script: ControllerScript): FakeController {
  const controller = new FakeController(deviceId, { ...script, files: { ...script.files } }).install(bridge);
  useRouteStore.getState().setRoute(deviceId, 'ble');
  useAppStore.getState().setScanSnapshot(controller.snapshot());
  return controller;
}

export type LanFiles = Record<string, string>;

/** A controller on the LAN answering the WiFi load's commands from its files; `reads` lists what was read. */
export function lanController(
  bridge: FakeBridge,
  files: LanFiles,
  { failList = false }: { failList?: boolean } = {},
): { reads: string[]; writes: Array<[string, string]> } {
  const reads: string[] = [];
  const writes: Array<[string, string]> = [];
  bridge.on('lan_send_command', (args) => {
    const a = (args.args ?? {}) as Record<string, unknown>;
    const ok = (data?: unknown) => ({ id: 'x', status: 'ok', detail: null, data });
    switch (args.command) {
      case 'read_file': {
        const file = String(a.file);
        reads.push(file);
        return file in files ? ok(files[file]) : { id: 'x', status: 'error', detail: 'not found' };
      }
      case 'list_files':
        return failList ? { id: 'x', status: 'error', detail: 'busy' } : ok({ files: Object.keys(files).map((name) => ({ name, type: 'file', size: 1 })) });
      case 'write_file':
        writes.push([String(a.file), String(a.content)]);
        return ok({ md5: 'm' });
      case 'get_build_info':
        return ok({ version: '2.0.0', nvs_hw_variant: 'brava', rollback: false, empty: '' });
      default:
        return ok();
    }
  });
  return { reads, writes };
}

/**
 * Holds the first LAN read of `file` until the test lets it go; `held()` tells
 * whether it was asked for yet.
 */
export function holdLanRead(bridge: FakeBridge, file: string): { held(): boolean; release(): void } {
  let release: (() => void) | null = null;
  const original = bridge.api.invoke;
  bridge.api.invoke = (name, args) => {
    if (name === 'lan_send_command' && (args?.args as { file?: string } | undefined)?.file === file && release === null) {
      return new Promise((resolve) => {
        release = () => resolve(original(name, args));
      });
    }
    return original(name, args);
  };
  return { held: () => release !== null, release: () => release?.() };
}

/** A controller's files: two inputs, four outputs, two trigger files. */
export const TWO_TRIGGER_FILES = {
  'controller.json': controllerJson(4, 2),
  'show.json': SHOW_JSON,
  'system.json': JSON.stringify({ serial: 'ZV-1' }),
  'trigger1.json': triggerJson('Door', 4),
  'trigger2.json': triggerJson('Window', 4),
};

/** A fresh page for a workspace test: stores, bridge, the loaders' marks, the editor's question and offer. */
export function setUpWorkspaceTest(): RouteKit {
  const kit = setUpRouteKit();
  useAppStore.setState(initialAppFields());
  useKeptDeviceVersion.setState({ offered: null });
  useFrozenFiles.setState({ byDevice: {} });
  useDiscardGuard.setState({ unsavedTrigger: null, pending: null });
  resetLoaderState();
  return kit;
}

export function tearDownWorkspaceTest(kit: RouteKit): void {
  cleanup();
  kit.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
}

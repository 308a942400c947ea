// The Manual Testing tab on an open device, for the panel tests.

import { act, render } from '@testing-library/react';
import { useEffect, type ReactNode } from 'react';
import { vi } from 'vitest';
import { AmbientBrowserProvider } from '../../stores/AmbientBrowserProvider';
import { initialAppFields, useAppStore } from '../../stores/appStore';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { ShowEditorProvider, useShowEditor, type ShowEditorValue } from '../../stores/ShowEditorProvider';
import { DEV, readySession } from '../../testing/deviceKit';
import { snapshot } from '../../testing/fixtures';
import { setUpRouteKit, type RouteKit } from '../../testing/routeKit';
import { ManualTestingTab } from './index';

export interface PanelKit extends RouteKit {
  /** The Show Editor state the tab sees. */
  editor(): ShowEditorValue;
  texts(): string[];
  quick(): string[];
  status(): string;
}

export function setUpPanelKit(): PanelKit {
  const kit = setUpRouteKit();
  useAppStore.setState(initialAppFields());
  kit.bridge.answer('send_ble_command_quick', null).answer('get_ble_scan_snapshot', snapshot([readySession()]));
  kit.bridge.on('send_ble_command', () => snapshot([readySession()]));
  return {
    ...kit,
    editor: () => current!,
    texts: () => kit.bridge.callsOf('send_ble_command').map((a) => String(a.commandText)),
    quick: () => kit.bridge.callsOf('send_ble_command_quick').map((a) => String(a.commandText)),
    status: () => useAppStore.getState().scanMessage,
  };
}

let current: ShowEditorValue | null = null;

function Open({ tab, children }: { tab?: string; children: ReactNode }) {
  current = useShowEditor();
  const { setTimelineDeviceId, setActiveManualTestingTab } = current;
  useEffect(() => {
    setTimelineDeviceId(DEV);
    if (tab) setActiveManualTestingTab(tab);
  }, [setTimelineDeviceId, setActiveManualTestingTab, tab]);
  return current.timelineDeviceId ? <>{children}</> : null;
}

/** Renders the tab for the device with these peripherals, on the given sub-tab. */
export function renderTab(peripherals: Record<string, unknown>, tab?: string) {
  useDeviceDataStore.getState().setControllerPayloadByDevice({ [DEV]: { peripherals } });
  return render(
    <AmbientBrowserProvider>
      <ShowEditorProvider>
        <Open tab={tab}>
          <ManualTestingTab />
        </Open>
      </ShowEditorProvider>
    </AmbientBrowserProvider>,
  );
}

export const flush = () => act(async () => undefined);

export function tearDown(kit: RouteKit): void {
  kit.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
}

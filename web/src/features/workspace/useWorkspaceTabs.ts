import { useCallback, useState } from 'react';
import { chooseTab, INITIAL_TAB_STATE, openedDevice, type WorkspaceTab } from './tabs';

/**
 * The active workspace tab and the tab remembered per device, kept by the root
 * for the life of the page. Opening another device restores its tab in the
 * same render, so the previous device's panel is never drawn for it.
 */
export function useWorkspaceTabs(openDeviceId: string | null) {
  const [state, setState] = useState(INITIAL_TAB_STATE);
  let current = state;
  if (state.deviceId !== openDeviceId) {
    current = openedDevice(state, openDeviceId);
    setState(current);
  }
  const setActiveDeviceWorkspaceTab = useCallback(
    (tab: WorkspaceTab) => setState((old) => chooseTab(old, old.deviceId, tab)),
    [],
  );
  return { activeDeviceWorkspaceTab: current.active, setActiveDeviceWorkspaceTab };
}

// The workspace's tabs: which exist, in what order, and which one is shown.

import { DEMO_DEVICE_ID, ENABLED_WORKSPACE_TABS, type WorkspaceTab } from '../../stores/constants';

export { ENABLED_WORKSPACE_TABS, type WorkspaceTab };

export interface WorkspaceTabInfo {
  id: WorkspaceTab;
  label: string;
  side: 'left' | 'right';
}

/** The tabs that render, in bar order. */
export const WORKSPACE_TABS: readonly WorkspaceTabInfo[] = [
  { id: 'show-editor', label: 'Show Editor', side: 'left' },
  { id: 'manual-testing', label: 'Manual Testing', side: 'left' },
  { id: 'demo', label: 'Demo Device', side: 'left' },
  { id: 'wifi-settings', label: 'WiFi Settings', side: 'left' },
  { id: 'storage', label: 'Storage', side: 'left' },
  { id: 'about', label: 'About', side: 'right' },
];

export const DEFAULT_WORKSPACE_TAB: WorkspaceTab = 'show-editor';

export function isEnabledTab(id: unknown): id is WorkspaceTab {
  return typeof id === 'string' && (ENABLED_WORKSPACE_TABS as readonly string[]).includes(id);
}

export function tabLabel(id: WorkspaceTab): string {
  return WORKSPACE_TABS.find((tab) => tab.id === id)?.label ?? id;
}

/** The tab the workspace shows: the active one, except that the demo tab exists only for the demo device. */
export function shownTab(active: WorkspaceTab, deviceId: string | null): WorkspaceTab {
  if (!isEnabledTab(active)) return DEFAULT_WORKSPACE_TAB;
  return active === 'demo' && deviceId !== DEMO_DEVICE_ID ? DEFAULT_WORKSPACE_TAB : active;
}

/** The tab buttons for the open device, left side then right side. */
export function barTabs(deviceId: string | null): { left: WorkspaceTabInfo[]; right: WorkspaceTabInfo[] } {
  const present = WORKSPACE_TABS.filter((tab) => isEnabledTab(tab.id) && (tab.id !== 'demo' || deviceId === DEMO_DEVICE_ID));
  return { left: present.filter((tab) => tab.side === 'left'), right: present.filter((tab) => tab.side === 'right') };
}

/** Device id → the tab last chosen for it. */
export type TabMemory = Readonly<Record<string, WorkspaceTab>>;

export interface TabState {
  active: WorkspaceTab;
  memory: TabMemory;
  /** The open device the active tab belongs to. */
  deviceId: string | null;
}

export const INITIAL_TAB_STATE: TabState = { active: DEFAULT_WORKSPACE_TAB, memory: {}, deviceId: null };

/** Choosing a tab records it for the open device; an id outside the enabled set changes nothing. */
export function chooseTab(state: TabState, deviceId: string | null, tab: WorkspaceTab): TabState {
  if (!isEnabledTab(tab)) return state;
  const memory = deviceId ? { ...state.memory, [deviceId]: tab } : state.memory;
  return { active: tab, memory, deviceId };
}

/** Opening another device restores the tab recorded for it, else the Show Editor. */
export function openedDevice(state: TabState, deviceId: string | null): TabState {
  if (deviceId === state.deviceId) return state;
  const active = (deviceId ? state.memory[deviceId] : undefined) ?? DEFAULT_WORKSPACE_TAB;
  return { ...state, active, deviceId };
}

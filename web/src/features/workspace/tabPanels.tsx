// Each workspace tab's panel. A screen that lands replaces only its own line,
// e.g. 'storage': () => <StorageTab />; the Show Editor's receives the
// showEditorProps object: 'show-editor': (props) => <ShowEditorTab {...props} />.

import type { ReactNode } from 'react';
import { AboutTab } from '../about';
import { ManualTestingTab } from '../manualTesting';
import { ShowEditorTab } from '../showEditor';
import { StorageTab } from '../storage';
import { WifiSettingsTab } from '../wifiSettings';
import { DemoDevicePanel } from './DemoDevicePanel';
import type { ShowEditorProps } from './showEditorProps';
import type { WorkspaceTab } from './tabs';

export type TabPanel = (showEditorProps: ShowEditorProps) => ReactNode;

export const TAB_PANELS: Readonly<Record<WorkspaceTab, TabPanel>> = {
  'show-editor': (props) => <ShowEditorTab {...props} />,
  'manual-testing': () => <ManualTestingTab />,
  demo: () => <DemoDevicePanel />,
  'wifi-settings': () => <WifiSettingsTab />,
  storage: () => <StorageTab />,
  about: () => <AboutTab />,
};

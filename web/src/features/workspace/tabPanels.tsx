// Each workspace tab's panel; only the Show Editor's takes the showEditorProps
// object the workspace builds, the others read the stores themselves.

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

export * from './DeviceWorkspace';
export * from './showEditorProps';
export * from './tabs';
export * from './triggerTabs';
export { TAB_PANELS } from './tabPanels';
export type { BootstrapProgress } from './loading/types';

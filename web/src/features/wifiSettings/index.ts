export { WifiSettingsPanel as WifiSettingsTab } from './WifiSettingsPanel';

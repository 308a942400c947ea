export { ManualTestingPanel as ManualTestingTab } from './ManualTestingPanel';

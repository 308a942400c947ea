export { StoragePanel as StorageTab } from './StoragePanel';

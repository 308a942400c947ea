export { AboutPanel as AboutTab } from './AboutPanel';

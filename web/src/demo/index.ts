import { registerDemoSimulator } from '../bridge/demoHook';
import { DemoDeviceSimulator } from './DemoDeviceSimulator';

export { DemoDeviceSimulator, DEMO_LATENCY_MS, normalizeOutputId } from './DemoDeviceSimulator';
export { PLAYBACK_TICK_MS } from './demoPlayback';
export { DEMO_OUTPUT_COUNT } from './demoFiles';
export { registerDemoSound, type DemoSound } from './demoSound';

/** Puts the demo controller behind its pseudo-address for the life of the page. */
export function installDemoController(): DemoDeviceSimulator {
  const simulator = new DemoDeviceSimulator();
  registerDemoSimulator(simulator);
  return simulator;
}

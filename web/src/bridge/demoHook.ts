import type { LanCommandReply, LanDevice } from './types';

// The demo controller lives inside the front end (src/demo). The LAN wrappers
// send whatever is addressed to its pseudo-address to the simulator registered
// here instead of the native side.

export const DEMO_DEVICE_ID = 'demo-zelvo-brava';
export const DEMO_DEVICE_NAME = 'Demo Controller (Brava)';
export const DEMO_SERIAL = 'DEMO-BRAVA-0001';
export const DEMO_LAN_ADDRESS = 'zelvo-demo';

export const DEMO_LAN_DEVICE: LanDevice = {
  name: `zelvo-${DEMO_SERIAL}`,
  serial: DEMO_SERIAL,
  ip: DEMO_LAN_ADDRESS,
  addresses: [DEMO_LAN_ADDRESS],
  tcpPort: 5886,
  udpPort: 5885,
  hostname: DEMO_LAN_ADDRESS,
};

export interface DemoLanSimulator {
  sendCommand(command: string, args: Record<string, unknown>): Promise<LanCommandReply>;
  liveOutput(output: string, state: boolean): void;
  writeFileStaged(file: string, content: string): Promise<unknown>;
}

export const DEMO_UNAVAILABLE_ERROR = 'The demo controller is not running in this page.';

let simulator: DemoLanSimulator | null = null;

/** Installs (or, with null, removes) the simulator that answers for the demo address. */
export function registerDemoSimulator(next: DemoLanSimulator | null): void {
  simulator = next;
}

export function demoSimulator(): DemoLanSimulator {
  if (!simulator) throw DEMO_UNAVAILABLE_ERROR;
  return simulator;
}

export function isDemoAddress(ip: string | null | undefined): boolean {
  return ip === DEMO_LAN_ADDRESS;
}

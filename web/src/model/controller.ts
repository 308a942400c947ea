import { isRecord } from './json';
import type { ControllerConfig, ControllerOutput, ControllerPeripherals } from './types';

type Peripherals = Partial<ControllerPeripherals> | null | undefined;

export function hasOutputList(peripherals: Peripherals): boolean {
  return Array.isArray(peripherals?.outputs);
}

/** The outputs a show switches: every output but the motor drivers. */
export function switchedOutputs(peripherals: Peripherals): ControllerOutput[] {
  const outputs = peripherals?.outputs;
  return Array.isArray(outputs) ? outputs.filter((output) => output?.type !== 'motor') : [];
}

function withIds(outputs: readonly ControllerOutput[]): Array<{ id: string }> {
  return outputs
    .filter((output) => output?.id !== undefined && output.id !== null && output.id !== '')
    .map((output) => ({ id: String(output.id) }));
}

export function switchedOutputIds(controller: ControllerConfig | null | undefined): Array<{ id: string }> {
  return withIds(switchedOutputs(controller?.peripherals));
}

export function controllerOutputIds(controller: ControllerConfig | null | undefined): Array<{ id: string }> {
  const outputs = controller?.peripherals?.outputs;
  return withIds(Array.isArray(outputs) ? outputs : []);
}

/** The number of trigger inputs; undefined when the controller lists none. */
export function inputCount(peripherals: Peripherals): number | undefined {
  if (Array.isArray(peripherals?.intputs)) return peripherals.intputs.length;
  // Descriptions that did not pass through the reader may use the plain spelling.
  if (Array.isArray(peripherals?.inputs)) return peripherals.inputs.length;
  return undefined;
}

export function hasDmx(controller: ControllerConfig | null | undefined): boolean {
  return Boolean(controller?.peripherals?.dmx);
}

export function hasLed(controller: ControllerConfig | null | undefined): boolean {
  return Boolean(controller?.peripherals?.led);
}

const MAX_FIELD_DEPTH = 5;
const reduceKey = (key: string) => key.toLowerCase().replace(/[\s_-]/g, '');

function findIn(value: unknown, wanted: ReadonlySet<string>, depth: number): string | undefined {
  if (!isRecord(value) || depth > MAX_FIELD_DEPTH) return undefined;
  for (const [key, field] of Object.entries(value)) {
    // A record under a matching key is searched below rather than shown as text.
    if (field === null || field === '' || typeof field === 'object') continue;
    if (wanted.has(reduceKey(key))) return String(field);
  }
  for (const field of Object.values(value)) {
    const found = findIn(field, wanted, depth + 1);
    if (found !== undefined) return found;
  }
  return undefined;
}

/**
 * A field of a device description whose key spelling varies between firmware
 * versions ("serial", "serialNumber", "Serial_Number"…): the object's own keys
 * first, in their order, then each nested record; "Unknown" when none holds it.
 */
export function findDeviceField(object: unknown, ...keys: string[]): string {
  if (!isRecord(object)) return 'Unknown';
  return findIn(object, new Set(keys.map(reduceKey)), 0) ?? 'Unknown';
}

/**
 * Whether the device drives a motor: its build says so (the motor capability,
 * or the motor-driven model's word in its hardware variant), or its
 * controller.json has `modules.motor` true or "true". Every screen asks this.
 */
export function hasMotor(controller: ControllerConfig | null | undefined, buildInfo: unknown): boolean {
  if (isRecord(buildInfo)) {
    if (isRecord(buildInfo.caps) && buildInfo.caps.motor) return true;
    for (const key of ['hw_variant', 'nvs_hw_variant']) {
      const variant = buildInfo[key];
      if (typeof variant === 'string' && variant.toLowerCase().includes('torvi')) return true;
    }
  }
  const flag = controller?.modules?.motor;
  return flag === true || flag === 'true';
}

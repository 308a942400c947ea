// Which load of a device's files is the current one. A refresh, a route
// switch, a reset or opening another device starts a new generation; whatever
// an older one still brings back (results, time-outs, progress) is dropped by
// the loaders, which compare the generation they started under with this one.

export type GenerationCause = 'restart' | 'forget';
type Listener = (deviceId: string, cause: GenerationCause) => void;

const generations = new Map<string, number>();
const listeners = new Set<Listener>();

export const loadGenerationOf = (deviceId: string): number => generations.get(deviceId) ?? 0;

/**
 * Starts a new generation for the device. "restart" resumes the load from the
 * files already read; "forget" (a reset) wants everything read again.
 */
export function startLoadGeneration(deviceId: string, cause: GenerationCause = 'restart'): number {
  const next = loadGenerationOf(deviceId) + 1;
  generations.set(deviceId, next);
  for (const listener of [...listeners]) listener(deviceId, cause);
  return next;
}

/** A test of "still the same load" for work started now. */
export function currentLoadTest(deviceId: string): () => boolean {
  const generation = loadGenerationOf(deviceId);
  return () => loadGenerationOf(deviceId) === generation;
}

export function onLoadGeneration(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

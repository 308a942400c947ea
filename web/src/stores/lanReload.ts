// Screens outside the workspace's loader (the About tab's Refresh) ask it to
// load a WiFi device's files again; the loader listens while it is mounted.

type Listener = (deviceId: string) => void;

const listeners = new Set<Listener>();

export function requestLanReload(deviceId: string): void {
  for (const listener of Array.from(listeners)) listener(deviceId);
}

/** Answers the function that stops listening. */
export function onLanReloadRequest(listener: Listener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

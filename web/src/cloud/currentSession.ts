import type { CloudSession } from './sessionStorage';

// The session the provider holds, for code that runs outside React (the route
// layer fetches LAN keys from the account with it). Only CloudSessionProvider
// writes it, whenever its session changes.

let current: CloudSession | null = null;

export function currentCloudSession(): CloudSession | null {
  return current;
}

export function publishCloudSession(session: CloudSession | null): void {
  current = session;
}

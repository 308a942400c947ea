import type { CloudSession } from './sessionStorage';

// The session the provider holds, for code that runs outside React (the route
// layer fetches LAN keys from the account with it). Only CloudSessionProvider
// writes it, whenever its session changes.

/**
 * What the holder of the session does once the account refused its token:
 * the session to ask with again, or null once it ended. It rejects when that
 * could not be settled (a refresh that failed without being refused).
 */
export type SessionRefused = (token: string, options: { refresh: boolean }) => Promise<CloudSession | null>;

let current: CloudSession | null = null;
let refused: SessionRefused | null = null;

export function currentCloudSession(): CloudSession | null {
  return current;
}

export function publishCloudSession(session: CloudSession | null, onRefused: SessionRefused | null = null): void {
  current = session;
  refused = onRefused;
}

/**
 * The account answered 401 to `token`. With `refresh`, a session that can be
 * refreshed is, once; otherwise it ends.
 */
export async function sessionRefused(token: string, { refresh = true } = {}): Promise<CloudSession | null> {
  if (refused) return refused(token, { refresh });
  // Nobody holds it to renew it: it is simply gone.
  if (current?.accessToken === token) current = null;
  return current;
}

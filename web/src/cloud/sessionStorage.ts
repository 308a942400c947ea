import { CREDENTIAL_CLOUD_SESSION, deleteCredential, readCredential, storeCredential } from '../bridge/native';
import { isPlainObject } from '../stores/storage';

// The cloud session is a secret: it lives in the desktop's credential store,
// never in the browser storage.

export interface CloudSession {
  accessToken: string;
  refreshToken: string | null;
  idToken: string | null;
  expiresAt: number | null;
  updatedAt: number;
}

function trimmedText(value: unknown): string | null {
  return typeof value === 'string' && value.trim() !== '' ? value : null;
}

function finiteNumber(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

/** A stored value as a session; anything without a usable access token is none. */
export function parseStoredSession(text: string | null, now = Date.now()): CloudSession | null {
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isPlainObject(value)) return null;
  const accessToken = trimmedText(value.accessToken);
  if (accessToken === null) return null;
  return {
    accessToken,
    refreshToken: trimmedText(value.refreshToken),
    idToken: trimmedText(value.idToken),
    expiresAt: finiteNumber(value.expiresAt),
    updatedAt: finiteNumber(value.updatedAt) ?? now,
  };
}

export async function readStoredSession(): Promise<CloudSession | null> {
  try {
    return parseStoredSession(await readCredential(CREDENTIAL_CLOUD_SESSION));
  } catch {
    return null;
  }
}

/** Storing none deletes the entry; failures are ignored. */
export async function writeStoredSession(session: CloudSession | null): Promise<void> {
  try {
    if (session === null) await deleteCredential(CREDENTIAL_CLOUD_SESSION);
    else await storeCredential(CREDENTIAL_CLOUD_SESSION, JSON.stringify(session));
  } catch {
    // The session in memory stays current.
  }
}

// The sign-in service's token endpoint and the sessions made from its answers.

import { errorText } from '../bridge/errors';
import { isPlainObject } from '../stores/storage';
import type { CloudSession } from './sessionStorage';

const usableText = (value: unknown): string | null => (typeof value === 'string' && value.trim() !== '' ? value : null);

/** The exp inside a JWT access token, in milliseconds; its signature is not checked (only the expiry is wanted). */
export function tokenExpiry(accessToken: string): number | null {
  const payload = accessToken.split('.')[1];
  if (!payload) return null;
  try {
    const base64 = payload.replace(/-/g, '+').replace(/_/g, '/');
    const padded = base64 + '='.repeat((4 - (base64.length % 4)) % 4);
    const claims: unknown = JSON.parse(new TextDecoder().decode(Uint8Array.from(atob(padded), (c) => c.charCodeAt(0))));
    const exp = isPlainObject(claims) ? claims.exp : undefined;
    return typeof exp === 'number' && Number.isFinite(exp) ? exp * 1000 : null;
  } catch {
    return null;
  }
}

/** The usable access token of an answer, or null. */
export function answerAccessToken(answer: Record<string, unknown>): string | null {
  return usableText(answer.access_token);
}

/**
 * A session from a token answer that has an access token. Refresh and id tokens
 * the answer leaves out are kept from `previous` (a refresh) or null (a sign-in).
 */
export function sessionFromAnswer(
  answer: Record<string, unknown>,
  previous: CloudSession | null,
  now = Date.now(),
): CloudSession {
  const accessToken = answerAccessToken(answer)!;
  const expiresIn = answer.expires_in;
  const expiresAt =
    typeof expiresIn === 'number' && Number.isFinite(expiresIn) ? now + Math.max(0, expiresIn) * 1000 : tokenExpiry(accessToken);
  return {
    accessToken,
    refreshToken: usableText(answer.refresh_token) ?? previous?.refreshToken ?? null,
    idToken: usableText(answer.id_token) ?? previous?.idToken ?? null,
    expiresAt,
    updatedAt: now,
  };
}

export interface TokenResponse {
  ok: boolean;
  status: number;
  /** The body as text (kept for the refresh's invalid_grant test). */
  text: string;
  /** The body as a JSON object, or an empty object when it is not one. */
  json: Record<string, unknown>;
}

/** How long a token request may take, its answer's body included. */
export const TOKEN_REQUEST_LIMIT_MS = 30_000;

export const tokenRequestTimedOut = (limitMs: number) => `no answer within ${Math.round(limitMs / 1000)} s`;

/**
 * One form-encoded POST to "<origin>/oauth2/token", fields in the order given.
 * A request that does not end within `limitMs` is aborted and fails: a stalled
 * one would otherwise hold the sign-in session's one refresh at a time forever.
 */
export async function postToken(
  origin: string,
  fields: ReadonlyArray<readonly [string, string]>,
  limitMs: number = TOKEN_REQUEST_LIMIT_MS,
): Promise<TokenResponse> {
  const body = new URLSearchParams();
  for (const [name, value] of fields) body.append(name, value);
  const abort = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      abort.abort();
      reject(new Error(tokenRequestTimedOut(limitMs)));
    }, limitMs);
  });
  try {
    let response: Response;
    try {
      response = await Promise.race([
        fetch(`${origin}/oauth2/token`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
          body: body.toString(),
          signal: abort.signal,
        }),
        limit,
      ]);
    } catch (error) {
      throw new Error(`Cloud token request failed: ${errorText(error)}`);
    }
    const text = await Promise.race([response.text(), limit]).catch(() => '');
    let json: Record<string, unknown> = {};
    try {
      const parsed: unknown = JSON.parse(text);
      if (isPlainObject(parsed)) json = parsed;
    } catch {
      // Not JSON: no access token in it.
    }
    return { ok: response.ok, status: response.status, text, json };
  } finally {
    clearTimeout(timer);
    limit.catch(() => undefined);
  }
}

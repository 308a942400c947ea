// PKCE values of the browser sign-in (RFC 7636, method S256).

const UNRESERVED = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~';

export const STATE_LENGTH = 32;
export const VERIFIER_LENGTH = 64;

/** `length` characters of the unreserved alphabet, each from one byte of the secure random source. */
export function randomUnreserved(length: number): string {
  const bytes = crypto.getRandomValues(new Uint8Array(length));
  let text = '';
  for (const byte of bytes) text += UNRESERVED[byte % UNRESERVED.length];
  return text;
}

export function base64Url(bytes: Uint8Array): string {
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/** The S256 challenge: SHA-256 of the verifier's UTF-8 bytes, base64url without padding. */
export async function codeChallenge(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  return base64Url(new Uint8Array(digest));
}

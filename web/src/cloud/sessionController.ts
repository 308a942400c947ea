// The cloud session outside React: refresh, the browser sign-in with PKCE, and
// where the session is kept. CloudSessionProvider renders its state.

import { waitForCloudAuthCallback } from '../bridge/commands';
import { errorText } from '../bridge/errors';
import { openInBrowser, shellSettings } from '../bridge/native';
import { CLOUD_CLIENT_ID } from '../config';
import { publishCloudSession } from './currentSession';
import { codeChallenge, randomUnreserved, STATE_LENGTH, VERIFIER_LENGTH } from './pkce';
import { readStoredSession, writeStoredSession, type CloudSession } from './sessionStorage';
import { answerAccessToken, postToken, sessionFromAnswer, TOKEN_REQUEST_LIMIT_MS } from './tokens';

export const AUTH_SCOPE = 'openid email profile';
export const AUTH_CALLBACK_PORT = 43917;
export const AUTH_CALLBACK_PATH = '/auth/callback';
export const AUTH_REDIRECT_URI = `http://127.0.0.1:${AUTH_CALLBACK_PORT}${AUTH_CALLBACK_PATH}`;
export const AUTH_LISTEN_LIMIT_MS = 300000;
export const REFRESH_MARGIN_MS = 300000;
export const REFRESH_CHECK_MS = 60000;
export const RESIGN_IN_DELAY_MS = 250;
/** How long a listener that cannot take its port has to say so before the browser is sent to sign in. */
export const LISTENER_FAILURE_WINDOW_MS = 300;

/** Whether `promise` settles, either way, within `ms`. */
function settlesWithin(promise: Promise<unknown>, ms: number): Promise<boolean> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const elapsed = new Promise<boolean>((resolve) => {
    timer = setTimeout(() => resolve(false), ms);
  });
  const settled = promise.then(
    () => true,
    () => true,
  );
  return Promise.race([settled, elapsed]).finally(() => clearTimeout(timer));
}

export const MESSAGES = {
  opening: 'Opening cloud sign-in...',
  stateMismatch: 'Cloud callback state mismatch. Please retry sign-in.',
  noCode: 'Cloud callback did not return an authorization code.',
  exchangeFailed: (status: number) => `Cloud token exchange failed (${status}).`,
  exchangeNoToken: 'Cloud token exchange did not return an access token.',
  signedInWithRefresh: 'Cloud sign-in complete. Session will stay active automatically.',
  signedInWithoutRefresh: 'Cloud sign-in complete. This account did not return a refresh token.',
  expired: 'Cloud session expired. Reopening sign-in...',
  refreshFailed: (status: number) => `Cloud token refresh failed (${status}).`,
  refreshNoToken: 'Cloud token refresh did not return an access token.',
  refreshed: 'Cloud session refreshed successfully.',
  noSignInService: 'The sign-in service is not configured in this build.',
} as const;

export interface CloudSessionState {
  session: CloudSession | null;
  busy: boolean;
  message: string;
}

/** The sign-in service's origin, as the executable gives it to its page. */
async function signInOrigin(): Promise<string> {
  const origin = (await shellSettings()).signInOrigin;
  if (typeof origin !== 'string' || origin === '') throw new Error(MESSAGES.noSignInService);
  return origin.replace(/\/+$/, '');
}

export function authorizeUrl(origin: string, state: string, challenge: string): string {
  const query = new URLSearchParams([
    ['client_id', CLOUD_CLIENT_ID],
    ['response_type', 'code'],
    ['scope', AUTH_SCOPE],
    ['redirect_uri', AUTH_REDIRECT_URI],
    ['state', state],
    ['code_challenge_method', 'S256'],
    ['code_challenge', challenge],
  ]);
  return `${origin}/login?${query.toString()}`;
}

/** The authorization code of the redirect, or the failure it stands for. */
export function codeFromRedirect(query: string, expectedState: string): string {
  const params = new URLSearchParams(query.startsWith('?') ? query.slice(1) : query);
  const error = params.get('error');
  if (error !== null) {
    const description = params.get('error_description');
    throw new Error(description ? `${error}: ${description}` : error);
  }
  if (params.get('state') !== expectedState) throw new Error(MESSAGES.stateMismatch);
  const code = params.get('code');
  if (!code) throw new Error(MESSAGES.noCode);
  return code;
}

export interface CloudSessionLimits {
  tokenRequestMs: number;
}

export class CloudSessionController {
  constructor(private readonly limits: CloudSessionLimits = { tokenRequestMs: TOKEN_REQUEST_LIMIT_MS }) {}

  private state: CloudSessionState = { session: null, busy: false, message: '' };
  private readonly listeners = new Set<() => void>();
  private refreshing = false;
  private signingIn = false;
  private checkTimer: ReturnType<typeof setInterval> | null = null;
  private disposed = false;

  getState = (): CloudSessionState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private update(change: Partial<CloudSessionState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of this.listeners) listener();
  }

  private setBusy(): void {
    this.update({ busy: this.refreshing || this.signingIn });
  }

  /** Reads the stored session once at start; a session set meanwhile is newer and stays. */
  async start(): Promise<void> {
    const stored = await readStoredSession();
    if (this.disposed || !stored || this.state.session) return;
    this.makeCurrent(stored);
  }

  dispose(): void {
    this.disposed = true;
    this.stopChecks();
  }

  isDisposed(): boolean {
    return this.disposed;
  }

  /** Stores a session (or none) and makes it current. */
  setSession = (session: CloudSession | null): void => {
    this.makeCurrent(session);
    void writeStoredSession(session);
  };

  private makeCurrent(session: CloudSession | null): void {
    publishCloudSession(session, this.tokenRefused);
    this.update({ session });
    this.scheduleRefresh(session);
  }

  private stopChecks(): void {
    if (this.checkTimer !== null) clearInterval(this.checkTimer);
    this.checkTimer = null;
  }

  // A session with a refresh token and an expiry is refreshed before it runs out.
  private scheduleRefresh(session: CloudSession | null): void {
    this.stopChecks();
    if (this.disposed || !session?.refreshToken || session.expiresAt === null) return;
    const expiring = () => {
      const current = this.state.session;
      return current?.expiresAt !== null && current?.expiresAt !== undefined && current.expiresAt - Date.now() <= REFRESH_MARGIN_MS;
    };
    if (expiring()) void this.refreshSession({ silent: true });
    this.checkTimer = setInterval(() => {
      if (expiring()) void this.refreshSession({ silent: true });
    }, REFRESH_CHECK_MS);
  }

  refreshSession = async ({ silent = false }: { silent?: boolean } = {}): Promise<boolean> => {
    const previous = this.state.session;
    if (this.refreshing || !previous?.refreshToken) return false;
    this.refreshing = true;
    this.setBusy();
    try {
      const origin = await signInOrigin();
      const response = await postToken(origin, [
        ['grant_type', 'refresh_token'],
        ['client_id', CLOUD_CLIENT_ID],
        ['refresh_token', previous.refreshToken],
      ], this.limits.tokenRequestMs);
      if (!response.ok) {
        // Refused for good: only a new sign-in helps. Anything else (network, 5xx) is tried again later.
        if (response.status === 400 || response.status === 401 || response.text.toLowerCase().includes('invalid_grant')) this.endSession();
        throw new Error(MESSAGES.refreshFailed(response.status));
      }
      if (answerAccessToken(response.json) === null) throw new Error(MESSAGES.refreshNoToken);
      this.setSession(sessionFromAnswer(response.json, previous));
      if (!silent) this.update({ message: MESSAGES.refreshed });
      return true;
    } catch (error) {
      if (!silent) this.update({ message: errorText(error) });
      return false;
    } finally {
      this.refreshing = false;
      this.setBusy();
    }
  };

  /** A refused session ends at once; the browser sign-in opens a moment later. */
  private endSession(): void {
    this.setSession(null);
    this.update({ message: MESSAGES.expired });
    setTimeout(() => {
      if (!this.disposed) void this.startHostedAuth();
    }, RESIGN_IN_DELAY_MS);
  }

  private renewal: { token: string; settled: Promise<CloudSession | null> } | null = null;

  /**
   * The account refused `token`. Every call refused with one token shares one
   * answer: one refresh, one end, one sign-in.
   */
  private tokenRefused = (token: string, { refresh }: { refresh: boolean }): Promise<CloudSession | null> => {
    const session = this.state.session;
    // Renewed or ended meanwhile: the answer is what holds now.
    if (session?.accessToken !== token) return Promise.resolve(session);
    if (this.renewal?.token === token) return this.renewal.settled;
    const settled = (async () => {
      if (refresh && session.refreshToken) {
        if (await this.refreshSession({ silent: true })) return this.state.session;
        // A refused refresh ended it; any other failure leaves the session, and the answer unknown.
        if (this.state.session === null) return null;
        throw new Error('the refused session could not be refreshed');
      }
      this.endSession();
      return null;
    })();
    this.renewal = { token, settled };
    return settled;
  };

  startHostedAuth = async (): Promise<void> => {
    if (this.state.busy || this.signingIn) return;
    this.signingIn = true;
    this.setBusy();
    this.update({ message: MESSAGES.opening });
    try {
      const state = randomUnreserved(STATE_LENGTH);
      const verifier = randomUnreserved(VERIFIER_LENGTH);
      const origin = await signInOrigin();
      const url = authorizeUrl(origin, state, await codeChallenge(verifier));
      // Listening first, so the redirect cannot come before anything listens.
      // The listener waits for this sign-in's own state: a callback any other
      // local program sends cannot end the sign-in.
      const redirect = waitForCloudAuthCallback(AUTH_CALLBACK_PORT, AUTH_LISTEN_LIMIT_MS, state);
      redirect.catch(() => undefined);
      // When the port is taken, whoever holds it would receive the code: the
      // browser is sent only once the listener has had time to fail. A listener
      // that ended already reports its own failure (or its redirect) below.
      if (!(await settlesWithin(redirect, LISTENER_FAILURE_WINDOW_MS))) await openInBrowser(url);
      const code = codeFromRedirect((await redirect).query, state);

      const response = await postToken(origin, [
        ['grant_type', 'authorization_code'],
        ['client_id', CLOUD_CLIENT_ID],
        ['code', code],
        ['redirect_uri', AUTH_REDIRECT_URI],
        ['code_verifier', verifier],
      ], this.limits.tokenRequestMs);
      if (!response.ok) throw new Error(MESSAGES.exchangeFailed(response.status));
      if (answerAccessToken(response.json) === null) throw new Error(MESSAGES.exchangeNoToken);
      const session = sessionFromAnswer(response.json, null);
      this.setSession(session);
      this.update({ message: session.refreshToken ? MESSAGES.signedInWithRefresh : MESSAGES.signedInWithoutRefresh });
    } catch (error) {
      this.update({ message: errorText(error) });
    } finally {
      this.signingIn = false;
      this.setBusy();
    }
  };
}

import { act, cleanup, render, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeBridge, type Deferred, type FakeBridge } from '../testing/fakeBridge';
import { CloudDevicesProvider, CloudSessionProvider, useCloudDevices, useCloudSession } from './CloudProviders';
import { currentCloudSession } from './currentSession';
import { accountKey } from '../routes/accountKey';
import { base64Url, codeChallenge } from './pkce';
import { CloudSessionController, LISTENER_FAILURE_WINDOW_MS, MESSAGES } from './sessionController';
import type { CloudSession } from './sessionStorage';
import { sessionFromAnswer, tokenExpiry } from './tokens';

const NOW = Date.parse('2031-05-01T12:00:00Z');
const ORIGIN = 'https://auth.test';

let bridge: FakeBridge;
let uninstall: () => void;
let posts: Array<{ url: string; fields: Array<[string, string]> }>;
let tokenAnswers: Array<() => Response>;

function answer(status: number, body: unknown): () => Response {
  return () => new Response(typeof body === 'string' ? body : JSON.stringify(body), { status });
}

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
  ({ bridge, uninstall } = installFakeBridge());
  posts = [];
  tokenAnswers = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      posts.push({ url, fields: [...new URLSearchParams(String(init.body))] });
      const next = tokenAnswers.shift();
      if (!next) throw new TypeError('Load failed');
      return next();
    }),
  );
  bridge.answer('cloud_list_devices', []);
});

afterEach(() => {
  cleanup();
  uninstall();
  vi.unstubAllGlobals();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const session = (overrides: Partial<CloudSession> = {}): CloudSession => ({
  accessToken: 'old-access',
  refreshToken: 'old-refresh',
  idToken: 'old-id',
  expiresAt: NOW + 3600_000,
  updatedAt: NOW - 1000,
  ...overrides,
});

const storedSession = () => {
  const text = bridge.credentials.get('cloud-session');
  return text === undefined ? undefined : (JSON.parse(text) as CloudSession);
};

function jwt(claims: Record<string, unknown>): string {
  const part = (value: unknown) => base64Url(new TextEncoder().encode(JSON.stringify(value)));
  return `${part({ alg: 'none' })}.${part(claims)}.signature`;
}

/** The redirect the browser would bring back to the listener, answered once the sign-in asked for it. */
function redirectWith(query: (state: string) => string): Deferred<unknown> {
  const listener = deferred<unknown>();
  bridge.on('wait_for_cloud_auth_callback', () => {
    // The listener must be up before the browser is sent to the sign-in page.
    expect(bridge.openedUrls).toEqual([]);
    return listener.promise;
  });
  const opened = bridge.api.opener.openUrl;
  bridge.api.opener.openUrl = async (url) => {
    await opened(url);
    const state = new URL(url).searchParams.get('state')!;
    listener.resolve({ path: '/auth/callback', query: query(state) });
    return null;
  };
  return listener;
}

describe('tokens', () => {
  it.each([
    ['expires_in', { access_token: 'a', expires_in: 120 }, NOW + 120_000],
    ['a negative expires_in', { access_token: 'a', expires_in: -5 }, NOW],
    ['the access token’s exp', { access_token: jwt({ exp: 2000000000 }) }, 2000000000_000],
    ['neither', { access_token: 'opaque-token' }, null],
    ['an unreadable token payload', { access_token: 'a.%%%.c' }, null],
  ])('the expiry from %s', (_what, tokenAnswer, expiresAt) => {
    expect(sessionFromAnswer(tokenAnswer, null, NOW).expiresAt).toBe(expiresAt);
  });

  it('keep the previous refresh and id tokens on a refresh, none on a sign-in', () => {
    const previous = session();
    expect(sessionFromAnswer({ access_token: 'n', refresh_token: '  ' }, previous, NOW)).toMatchObject({
      accessToken: 'n',
      refreshToken: 'old-refresh',
      idToken: 'old-id',
      updatedAt: NOW,
    });
    expect(sessionFromAnswer({ access_token: 'n', refresh_token: 'r2', id_token: 'i2' }, previous, NOW)).toMatchObject({ refreshToken: 'r2', idToken: 'i2' });
    expect(sessionFromAnswer({ access_token: 'n' }, null, NOW)).toMatchObject({ refreshToken: null, idToken: null });
    expect(tokenExpiry('no-dots')).toBeNull();
  });
});

describe('refreshing', () => {
  it('posts the refresh token and stores the new session', async () => {
    const c = new CloudSessionController();
    c.setSession(session());
    tokenAnswers.push(answer(200, { access_token: 'new-access', expires_in: 3600 }));
    await expect(c.refreshSession()).resolves.toBe(true);
    expect(posts).toEqual([
      { url: `${ORIGIN}/oauth2/token`, fields: [['grant_type', 'refresh_token'], ['client_id', 'zelvo-control-desktop'], ['refresh_token', 'old-refresh']] },
    ]);
    expect(c.getState()).toMatchObject({ busy: false, message: MESSAGES.refreshed });
    expect(storedSession()).toEqual({ accessToken: 'new-access', refreshToken: 'old-refresh', idToken: 'old-id', expiresAt: NOW + 3600_000, updatedAt: NOW });
    expect(currentCloudSession()?.accessToken).toBe('new-access');
    c.dispose();
  });

  it.each([
    ['401', answer(401, '{"error":"unauthorized"}')],
    ['400', answer(400, 'bad request')],
    ['invalid_grant in any case', answer(500, '{"error":"INVALID_GRANT"}')],
  ])('refused with %s: the session ends and the sign-in opens 250 ms later', async (_what, refusal) => {
    const c = new CloudSessionController();
    c.setSession(session({ expiresAt: null }));
    tokenAnswers.push(refusal);
    bridge.on('wait_for_cloud_auth_callback', () => new Promise(() => undefined));
    await expect(c.refreshSession()).resolves.toBe(false);
    expect(c.getState().session).toBeNull();
    expect(storedSession()).toBeUndefined();
    expect(c.getState().message).toMatch(/^Cloud token refresh failed \((400|401|500)\)\.$/);
    await vi.advanceTimersByTimeAsync(249);
    expect(bridge.callsOf('wait_for_cloud_auth_callback')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await vi.waitFor(() => expect(bridge.openedUrls).toHaveLength(1));
    const state = new URL(bridge.openedUrls[0]!).searchParams.get('state');
    expect(bridge.callsOf('wait_for_cloud_auth_callback')).toEqual([{ port: 43917, timeoutMs: 300000, expectedState: state }]);
    c.dispose();
  });

  it('a silent refused refresh leaves the expiry message', async () => {
    const c = new CloudSessionController();
    c.setSession(session({ expiresAt: null }));
    tokenAnswers.push(answer(401, ''));
    await c.refreshSession({ silent: true });
    expect(c.getState().message).toBe('Cloud session expired. Reopening sign-in...');
    c.dispose();
  });

  it.each([
    ['503', () => tokenAnswers.push(answer(503, 'try later')), 'Cloud token refresh failed (503).'],
    ['a network failure', () => undefined, 'Cloud token request failed: Load failed'],
    ['an answer without an access token', () => tokenAnswers.push(answer(200, { access_token: ' ' })), 'Cloud token refresh did not return an access token.'],
  ])('%s keeps the session', async (_what, script, message) => {
    const c = new CloudSessionController();
    c.setSession(session({ expiresAt: null }));
    script();
    await expect(c.refreshSession()).resolves.toBe(false);
    expect(c.getState()).toMatchObject({ session: session({ expiresAt: null }), message });
    expect(storedSession()).toEqual(session({ expiresAt: null }));
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.openedUrls).toEqual([]);
    c.dispose();
  });

  it('runs one at a time and never without a refresh token', async () => {
    const c = new CloudSessionController();
    c.setSession(session({ expiresAt: null, refreshToken: null }));
    await expect(c.refreshSession()).resolves.toBe(false);
    expect(posts).toEqual([]);
    c.setSession(session({ expiresAt: null }));
    let release: (() => void) | undefined;
    vi.mocked(fetch).mockImplementationOnce(
      () => new Promise<Response>((resolve) => (release = () => resolve(answer(200, { access_token: 'n' })()))),
    );
    const first = c.refreshSession();
    await vi.waitFor(() => expect(release).toBeDefined());
    expect(c.getState().busy).toBe(true);
    await expect(c.refreshSession()).resolves.toBe(false);
    release!();
    await expect(first).resolves.toBe(true);
    expect(c.getState().busy).toBe(false);
    c.dispose();
  });

  it('gives up on a token request that never answers, and the next refresh goes out', async () => {
    const c = new CloudSessionController({ tokenRequestMs: 5000 });
    c.setSession(session({ expiresAt: null }));
    let aborted = false;
    vi.mocked(fetch).mockImplementationOnce((_url, init) => {
      init?.signal?.addEventListener('abort', () => (aborted = true));
      return new Promise<Response>(() => undefined);
    });
    const first = c.refreshSession();
    await vi.advanceTimersByTimeAsync(4999);
    expect(c.getState().busy).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    await expect(first).resolves.toBe(false);
    expect(aborted).toBe(true);
    expect(c.getState()).toMatchObject({ busy: false, message: 'Cloud token request failed: no answer within 5 s' });
    tokenAnswers.push(answer(200, { access_token: 'fresh' }));
    await expect(c.refreshSession()).resolves.toBe(true);
    expect(fetch).toHaveBeenCalledTimes(2);
    c.dispose();
  });

  it('runs at once near expiry, then at each minute’s check within 5 minutes of it; never without an expiry', async () => {
    const c = new CloudSessionController();
    tokenAnswers.push(answer(200, { access_token: 'a2', expires_in: 3600 }));
    c.setSession(session({ expiresAt: NOW + 299_000 }));
    await vi.waitFor(() => expect(c.getState().session?.accessToken).toBe('a2'));
    expect(posts).toHaveLength(1);

    // Due in 60 min: nothing until the check that falls within the margin (55 min on).
    tokenAnswers.push(answer(200, { access_token: 'a3', expires_in: 3600 }));
    await vi.advanceTimersByTimeAsync(54 * 60_000);
    expect(posts).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(60_000);
    await vi.waitFor(() => expect(c.getState().session?.accessToken).toBe('a3'));

    c.setSession(session({ expiresAt: null }));
    await vi.advanceTimersByTimeAsync(10 * 3600_000);
    expect(posts).toHaveLength(2);
    c.dispose();
  });
});

/** A sign-in run to its end: the listener's window to fail passes on the fake clock. */
async function signIn(c: CloudSessionController): Promise<void> {
  let finished = false;
  const done = c.startHostedAuth().finally(() => {
    finished = true;
  });
  // waitFor moves the fake clock on between its checks.
  await vi.waitFor(() => expect(finished).toBe(true), { timeout: 5000, interval: 20 });
  await done;
}

describe('the browser sign-in', () => {
  it('opens the authorize page with PKCE, exchanges the code and stores the session', async () => {
    const c = new CloudSessionController();
    redirectWith((state) => `code=the-code&state=${state}`);
    tokenAnswers.push(answer(200, { access_token: 'fresh', refresh_token: 'fresh-refresh', expires_in: 600 }));
    await signIn(c);

    const url = new URL(bridge.openedUrls[0]!);
    expect(`${url.origin}${url.pathname}`).toBe(`${ORIGIN}/login`);
    expect([...url.searchParams.keys()]).toEqual(['client_id', 'response_type', 'scope', 'redirect_uri', 'state', 'code_challenge_method', 'code_challenge']);
    expect(url.searchParams.get('scope')).toBe('openid email profile');
    expect(url.searchParams.get('redirect_uri')).toBe('http://127.0.0.1:43917/auth/callback');
    expect(url.searchParams.get('code_challenge_method')).toBe('S256');
    const state = url.searchParams.get('state')!;
    const challenge = url.searchParams.get('code_challenge')!;
    expect(state).toMatch(/^[A-Za-z0-9\-._~]{32}$/);
    expect(challenge).toMatch(/^[A-Za-z0-9\-_]{43}$/);
    // The listener is told the state, so that only this sign-in's redirect ends it.
    expect(bridge.callsOf('wait_for_cloud_auth_callback')).toEqual([{ port: 43917, timeoutMs: 300000, expectedState: state }]);

    expect(posts).toHaveLength(1);
    const fields = posts[0]!.fields;
    expect(fields.map(([k]) => k)).toEqual(['grant_type', 'client_id', 'code', 'redirect_uri', 'code_verifier']);
    expect(Object.fromEntries(fields)).toMatchObject({ grant_type: 'authorization_code', code: 'the-code', redirect_uri: 'http://127.0.0.1:43917/auth/callback' });
    const verifier = Object.fromEntries(fields).code_verifier!;
    expect(verifier).toMatch(/^[A-Za-z0-9\-._~]{64}$/);
    expect(await codeChallenge(verifier)).toBe(challenge);

    // The sign-in took the listener's window on the fake clock.
    const signedInAt = (storedSession() as { updatedAt: number }).updatedAt;
    expect(signedInAt).toBeGreaterThanOrEqual(NOW + LISTENER_FAILURE_WINDOW_MS);
    expect(storedSession()).toEqual({ accessToken: 'fresh', refreshToken: 'fresh-refresh', idToken: null, expiresAt: signedInAt + 600_000, updatedAt: signedInAt });
    expect(c.getState()).toMatchObject({ busy: false, message: 'Cloud sign-in complete. Session will stay active automatically.' });
    c.dispose();
  });

  // The listener lets only the expected state through; the page checks again.
  it.each([
    ['another state', () => 'code=c&state=forged', 'Cloud callback state mismatch. Please retry sign-in.'],
    ['no state', () => 'code=c', 'Cloud callback state mismatch. Please retry sign-in.'],
    ['access_denied without description', () => 'error=access_denied', 'access_denied'],
    ['an error with description', (s: string) => `error=access_denied&error_description=User+said+no&state=${s}`, 'access_denied: User said no'],
    ['no code', (s: string) => `state=${s}`, 'Cloud callback did not return an authorization code.'],
  ])('a redirect with %s fails, exchanging nothing', async (_what, query, message) => {
    const c = new CloudSessionController();
    redirectWith(query);
    await signIn(c);
    expect(c.getState()).toMatchObject({ session: null, busy: false, message });
    expect(posts).toEqual([]);
    expect(storedSession()).toBeUndefined();
    c.dispose();
  });

  it.each([
    [answer(500, 'oops'), 'Cloud token exchange failed (500).'],
    [answer(200, { token_type: 'bearer' }), 'Cloud token exchange did not return an access token.'],
    [answer(200, { access_token: 'only-access' }), 'Cloud sign-in complete. This account did not return a refresh token.'],
  ])('an exchange answer ends with "%s"', async (tokenAnswer, message) => {
    const c = new CloudSessionController();
    redirectWith((state) => `code=c&state=${state}`);
    tokenAnswers.push(tokenAnswer);
    await signIn(c);
    expect(c.getState().message).toBe(message);
    c.dispose();
  });

  it('does not send the browser off when the listener cannot take its port', async () => {
    const c = new CloudSessionController();
    bridge.fail('wait_for_cloud_auth_callback', 'Failed to open localhost callback listener: Address already in use');
    await c.startHostedAuth();
    expect(bridge.openedUrls).toEqual([]);
    expect(c.getState()).toMatchObject({ busy: false, message: 'Failed to open localhost callback listener: Address already in use' });
    // A listener still listening once the window has passed lets the browser go.
    bridge.on('wait_for_cloud_auth_callback', () => new Promise(() => undefined));
    void c.startHostedAuth();
    await vi.waitFor(() => expect(bridge.openedUrls).toHaveLength(1), { timeout: 5000, interval: 20 });
    c.dispose();
  });

  it('reports a listener time-out or a browser that would not open with their own texts', async () => {
    const c = new CloudSessionController();
    bridge.fail('wait_for_cloud_auth_callback', 'no sign-in callback arrived within 300000 ms');
    await signIn(c);
    expect(c.getState().message).toBe('no sign-in callback arrived within 300000 ms');
    bridge.on('wait_for_cloud_auth_callback', () => new Promise(() => undefined));
    bridge.openerError = 'the opener does not allow x';
    await signIn(c);
    expect(c.getState()).toMatchObject({ busy: false, message: 'the opener does not allow x' });
    c.dispose();
  });
});

describe('the providers', () => {
  const wrapper = ({ children }: { children: ReactNode }) => (
    <CloudSessionProvider>
      <CloudDevicesProvider>{children}</CloudDevicesProvider>
    </CloudSessionProvider>
  );

  it('say where they belong when used outside', () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(() => renderHook(() => useCloudSession())).toThrow('useCloudSession must be used inside <CloudSessionProvider>');
    expect(() => renderHook(() => useCloudDevices())).toThrow('useCloudDevices must be used within CloudDevicesProvider');
  });

  it('read the stored session at start and load the account’s devices with it', async () => {
    bridge.credentials.set('cloud-session', JSON.stringify(session({ expiresAt: null })));
    bridge.answer('cloud_list_devices', [{ device_id: 'd1', serial_number: 'ZV-1' }]);
    const { result } = renderHook(() => ({ ...useCloudSession(), ...useCloudDevices() }), { wrapper });
    await vi.waitFor(() => expect(result.current.cloudDevices).toHaveLength(1));
    expect(result.current.session?.accessToken).toBe('old-access');
    expect(bridge.callsOf('cloud_list_devices')).toEqual([{ accessToken: 'old-access' }]);

    bridge.fail('cloud_list_devices', 'HTTP 503 Service Unavailable');
    await act(() => result.current.loadCloudDevices('old-access'));
    expect(result.current).toMatchObject({ cloudDevicesError: 'HTTP 503 Service Unavailable', cloudDevicesLoading: false });
    expect(result.current.cloudDevices).toHaveLength(1);
  });

  it('with no stored session stay idle', async () => {
    render(<div />, { wrapper });
    await vi.advanceTimersByTimeAsync(120_000);
    expect(posts).toEqual([]);
    expect(bridge.openedUrls).toEqual([]);
    expect(bridge.callsOf('cloud_list_devices')).toEqual([]);
  });
});

describe('an account call the session’s token is refused for', () => {
  const KEY = 'K'.repeat(43) + '=';
  /** The account lists ZV-1 and holds its key; the listing refuses every token in `refused`. */
  function account(refused: Set<string>) {
    bridge.on('cloud_list_devices', ({ accessToken }) =>
      refused.has(String(accessToken)) ? Promise.reject('HTTP 401 Unauthorized') : [{ device_id: 'd1', serial_number: 'ZV-1' }],
    );
    bridge.answer('cloud_get_device_lan_key', { lan_key: KEY });
    bridge.on('wait_for_cloud_auth_callback', () => new Promise(() => undefined));
  }
  const listedWith = () => bridge.callsOf('cloud_list_devices').map((call) => call.accessToken);

  it('with a refresh token: refreshes once and asks again with the new one', async () => {
    const c = new CloudSessionController();
    c.setSession(session({ expiresAt: null }));
    account(new Set(['old-access']));
    tokenAnswers.push(answer(200, { access_token: 'new-access' }));
    await expect(accountKey('ZV-1')).resolves.toEqual({ key: KEY });
    expect(listedWith()).toEqual(['old-access', 'new-access']);
    expect(posts).toHaveLength(1);
    expect(currentCloudSession()?.accessToken).toBe('new-access');
    c.dispose();
  });

  it.each<[string, Partial<CloudSession>, Array<() => Response>, string[]]>([
    ['no refresh token', { refreshToken: null }, [], ['old-access']],
    ['a refused refresh', {}, [answer(400, '{"error":"invalid_grant"}')], ['old-access']],
    // The refreshed token is refused too: the session ends rather than refreshing again and again.
    ['a refreshed token refused again', {}, [answer(200, { access_token: 'new-access' })], ['old-access', 'new-access']],
  ])('%s: the session ends, the sign-in opens once, and the key step runs as not signed in', async (_what, overrides, refresh, listed) => {
    const c = new CloudSessionController();
    c.setSession(session({ expiresAt: null, ...overrides }));
    account(new Set(['old-access', 'new-access']));
    tokenAnswers.push(...refresh);
    const answers = await Promise.all([accountKey('ZV-1'), accountKey('ZV-1')]);
    for (const answered of answers) expect(answered).toMatchObject({ none: { kind: 'not-signed-in' } });
    expect(new Set(listedWith())).toEqual(new Set(listed));
    expect(posts).toHaveLength(refresh.length);
    expect(c.getState()).toMatchObject({ session: null, message: MESSAGES.expired });
    expect(currentCloudSession()).toBeNull();
    expect(storedSession()).toBeUndefined();
    await vi.advanceTimersByTimeAsync(250);
    await vi.waitFor(() => expect(bridge.openedUrls).toHaveLength(1));
    await expect(accountKey('ZV-1')).resolves.toMatchObject({ none: { kind: 'not-signed-in' } });
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.openedUrls).toHaveLength(1);
    c.dispose();
  });

  it('a refresh that could not be made keeps the session, and what the account holds stays unknown', async () => {
    const c = new CloudSessionController();
    c.setSession(session({ expiresAt: null }));
    account(new Set(['old-access']));
    tokenAnswers.push(answer(503, 'try later'));
    await expect(accountKey('ZV-1')).rejects.toBe('HTTP 401 Unauthorized');
    expect(c.getState().session?.accessToken).toBe('old-access');
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.openedUrls).toEqual([]);
    c.dispose();
  });

  it('the account’s device list refreshes the session the same way', async () => {
    bridge.credentials.set('cloud-session', JSON.stringify(session({ expiresAt: null })));
    account(new Set(['old-access']));
    tokenAnswers.push(answer(200, { access_token: 'new-access' }));
    const { result } = renderHook(() => ({ ...useCloudSession(), ...useCloudDevices() }), {
      wrapper: ({ children }: { children: ReactNode }) => (
        <CloudSessionProvider>
          <CloudDevicesProvider>{children}</CloudDevicesProvider>
        </CloudSessionProvider>
      ),
    });
    await vi.waitFor(() => expect(result.current.cloudDevices).toHaveLength(1));
    expect(result.current.session?.accessToken).toBe('new-access');
    expect(listedWith()).toEqual(['old-access', 'new-access']);
  });
});

// The cloud session in the real window: a stored session whose refresh the
// sign-in service refuses ends, the browser sign-in opens (the opener record
// stands for the browser), the redirect reaches the loopback listener, the code
// is exchanged with its PKCE verifier, and the new session is kept across a
// restart. The sign-in service is a small HTTP server of the test on 127.0.0.1.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { mkdir, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { callBridge, env, readText, startApp, waitFor } from './lib/app.mjs';

const CALLBACK = 'http://127.0.0.1:43917/auth/callback';

// The token endpoint: refresh tokens are refused, the one authorization code is honoured.
function startSignInService() {
  const requests = [];
  const server = createServer((req, res) => {
    const cors = { 'access-control-allow-origin': '*', 'access-control-allow-headers': 'content-type' };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors).end();
      return;
    }
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      const form = new URLSearchParams(body);
      requests.push({ method: req.method, url: req.url, type: req.headers['content-type'], fields: [...form] });
      const json = (status, value) => res.writeHead(status, { ...cors, 'content-type': 'application/json' }).end(JSON.stringify(value));
      if (req.method !== 'POST' || req.url !== '/oauth2/token') return json(404, { error: 'not_found' });
      if (form.get('grant_type') === 'refresh_token') return json(401, { error: 'invalid_grant' });
      if (form.get('grant_type') === 'authorization_code' && form.get('code') === 'e2e-code') {
        return json(200, { access_token: 'e2e-access', refresh_token: 'e2e-refresh', id_token: 'e2e-id', expires_in: 3600 });
      }
      return json(400, { error: 'invalid_request' });
    });
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve({ server, requests, origin: `http://127.0.0.1:${server.address().port}` })),
  );
}

async function storedSession(session) {
  const answer = await callBridge(session, 'credentials.read', 'cloud-session');
  assert.equal(answer.ok, true, answer.error);
  return answer.value === null ? null : JSON.parse(answer.value);
}

describe('cloud session', () => {
  let session;
  let service;
  const dir = join(env.outDir, 'cloud-session');
  const openerRecord = join(dir, 'opener-record.txt');

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    await mkdir(dir, { recursive: true });
    service = await startSignInService();
    await writeFile(
      env.appEnv,
      [
        `ZELVO_SIGN_IN_ORIGIN='${service.origin}'`,
        `ZELVO_OPENER_RECORD='${openerRecord}'`,
        // The account API is never reached: nothing answers on this port.
        `ZELVO_API_ORIGIN='https://127.0.0.1:9'`,
      ].join('\n') + '\n',
    );
    session = await startApp();
  });

  after(async () => {
    // The keyring outlives each file of a run: a session left in it would sign in the files after this one.
    if (session) await callBridge(session, 'credentials.delete', 'cloud-session').catch(() => {});
    if (session) await session.delete().catch(() => {});
    await rm(env.appEnv, { force: true });
    service?.server.close();
  });

  test('the page reads the sign-in origin the executable was given', async () => {
    const settings = await callBridge(session, 'settings.read');
    assert.deepEqual(settings, { ok: true, value: { signInOrigin: service.origin } });
  });

  test('a refused refresh reopens the sign-in, and the redirect completes it', async () => {
    const stale = { accessToken: 'stale', refreshToken: 'stale-refresh', idToken: null, expiresAt: Date.now() + 60000, updatedAt: Date.now() };
    const stored = await callBridge(session, 'credentials.store', 'cloud-session', JSON.stringify(stale));
    assert.equal(stored.ok, true, stored.error);
    // A new page load reads the stored session and, as it is about to expire, refreshes it at once.
    await session.execute('location.reload();');
    await waitFor('the page and its bridge again', () =>
      session.execute("return document.readyState === 'complete' && typeof window.__ZELVO__ === 'object';"),
    );

    const authorize = await waitFor(
      'the sign-in page to be opened',
      async () => (await readText(openerRecord)).split('\n').find((line) => line.startsWith(`${service.origin}/login?`)),
      { timeoutMs: 15000 },
    );
    assert.deepEqual(service.requests[0].fields, [
      ['grant_type', 'refresh_token'],
      ['client_id', 'zelvo-control-desktop'],
      ['refresh_token', 'stale-refresh'],
    ]);
    assert.equal(service.requests[0].type, 'application/x-www-form-urlencoded');
    // The refused session is gone before the sign-in finishes.
    assert.equal(await storedSession(session), null);

    const query = new URL(authorize).searchParams;
    assert.equal(query.get('redirect_uri'), CALLBACK);
    assert.equal(query.get('code_challenge_method'), 'S256');
    assert.match(query.get('code_challenge'), /^[A-Za-z0-9_-]{43}$/);

    // What the browser does after the user signed in.
    const redirect = await fetch(`${CALLBACK}?code=e2e-code&state=${encodeURIComponent(query.get('state'))}`);
    assert.equal(redirect.status, 200);

    const exchange = await waitFor('the code exchange', () =>
      service.requests.find((r) => r.fields.some(([k, v]) => k === 'grant_type' && v === 'authorization_code')),
    );
    const fields = Object.fromEntries(exchange.fields);
    assert.equal(fields.code, 'e2e-code');
    assert.equal(fields.redirect_uri, CALLBACK);
    assert.equal(createHash('sha256').update(fields.code_verifier).digest('base64url'), query.get('code_challenge'));

    const renewed = await waitFor('the new session in the credential store', async () => {
      const value = await storedSession(session);
      return value && value.accessToken === 'e2e-access' ? value : null;
    });
    assert.equal(renewed.refreshToken, 'e2e-refresh');
    assert.equal(renewed.idToken, 'e2e-id');
    assert.ok(renewed.expiresAt > Date.now() + 3500000);
  });

  test('the new session is there after a restart', async () => {
    await session.delete();
    session = await startApp();
    const value = await storedSession(session);
    assert.equal(value?.accessToken, 'e2e-access');
    // Valid for an hour: nothing is refreshed and no sign-in opens.
    await new Promise((resolve) => setTimeout(resolve, 1000));
    assert.equal(service.requests.filter((r) => r.fields.some(([, v]) => v === 'refresh_token')).length, 1);
    assert.equal((await readText(openerRecord)).split('\n').filter(Boolean).length, 1);
  });
});

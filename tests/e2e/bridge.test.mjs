// The command bridge under load it only gets from the shell demo's commands:
// answers from runtime threads, argument forms, events, calls that end without
// an answer or fail, and answers that arrive after their page has gone.

import assert from 'node:assert/strict';
import { rm, writeFile } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';

import { callBridge, env, invoke, shellDemo, startApp, waitFor } from './lib/app.mjs';

const demo = shellDemo();

describe('bridge', { skip: !demo && 'needs the shell demo, which this build did not make' }, () => {
  let session;

  before(async () => {
    await writeFile(env.appEnv, `ZELVO_E2E_APP_BINARY='${demo}'\n`);
    try {
      session = await startApp();
    } finally {
      await rm(env.appEnv, { force: true });
    }
  });

  after(async () => {
    if (session) await session.delete();
  });

  test('answers from runtime threads reach their own callers, whichever comes first', async () => {
    const outcome = await session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const order = [];
      const call = (ms, value) => window.__ZELVO__.invoke('demo_later', { ms, value }).then((v) => { order.push(v); return v; });
      Promise.all([call(300, 'slow'), call(10, 'fast'), call(100, { nested: [1, 'two', null] })])
        .then((values) => done({ values, order }), (e) => done({ error: e }));`);
    assert.deepEqual(outcome.values, ['slow', 'fast', { nested: [1, 'two', null] }]);
    assert.deepEqual(outcome.order[0], 'fast');
    assert.deepEqual(outcome.order[2], 'slow');
  });

  test('only a JSON object travels as arguments; anything else is a bytes payload', async () => {
    const outcome = await session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const echo = (args) => window.__ZELVO__.invoke('demo_echo', args);
      Promise.all([
        echo(undefined),
        echo({ text: 'Grüße ✓ 𝄞', n: 1.5, list: [true, null] }),
        echo(new Uint8Array([1, 2, 3])),
        echo(new ArrayBuffer(4)),
        echo([1, 2]),
        echo('text'),
      ]).then(done, (e) => done({ error: e }));`);
    assert.deepEqual(outcome, [
      { args: {} },
      { args: { text: 'Grüße ✓ 𝄞', n: 1.5, list: [true, null] } },
      { bytes: true },
      { bytes: true },
      { bytes: true },
      { bytes: true },
    ]);
  });

  test('events from the runtime reach every listener of their name until it unlistens', async () => {
    const outcome = await session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const bridge = window.__ZELVO__;
      const seen = { a: [], b: [], other: [] };
      // One call emits its events in order from one runtime thread, and events keep
      // their order on the way to the page: a trailing barrier event shows that
      // everything before it has been delivered.
      const emit = (...events) => bridge.invoke('demo_emit', { events });
      const barriers = new Map();
      const barrier = (tag) => new Promise((resolve) => barriers.set(tag, resolve));
      (async () => {
        await bridge.listen('test://barrier', (e) => barriers.get(e.payload)());
        const unlistenA = await bridge.listen('test://status', (e) => seen.a.push(e.payload));
        await bridge.listen('test://status', (e) => seen.b.push([e.event, e.payload]));
        await bridge.listen('test://other', (e) => seen.other.push(e.payload));
        let arrived = barrier('first');
        await emit(['test://status', { level: 3, text: 'Grüße ✓' }], ['test://barrier', 'first']);
        await arrived;
        await unlistenA();
        arrived = barrier('second');
        await emit(['test://status', 'after'], ['test://barrier', 'second']);
        await arrived;
        done(seen);
      })().catch((e) => done({ error: String(e) }));`);
    assert.deepEqual(outcome, {
      a: [{ level: 3, text: 'Grüße ✓' }],
      b: [['test://status', { level: 3, text: 'Grüße ✓' }], ['test://status', 'after']],
      other: [],
    });
  });

  test('a command that ends without answering, or throws, rejects with a text', async () => {
    assert.deepEqual(await invoke(session, 'demo_drop', {}), {
      ok: false,
      error: 'the command ended without an answer',
      type: 'string',
    });
    assert.deepEqual(await invoke(session, 'demo_throw', {}), {
      ok: false,
      error: 'demo_throw failed on purpose',
      type: 'string',
    });
  });

  test('the page cannot replace or alter the bridge object', async () => {
    const outcome = await session.execute(`
      const original = window.__ZELVO__;
      try { window.__ZELVO__ = { invoke: () => 'fake' }; } catch (e) {}
      try { original.invoke = () => 'fake'; } catch (e) {}
      return { same: window.__ZELVO__ === original, frozen: Object.isFrozen(original) && Object.isFrozen(original.opener),
               invokeIsReal: original.invoke.toString().includes('fake') === false };`);
    assert.deepEqual(outcome, { same: true, frozen: true, invokeIsReal: true });
    assert.deepEqual(await callBridge(session, 'app.version'), { ok: true, value: process.env.ZELVO_E2E_VERSION });
  });

  test('an answer that arrives after its page was reloaded is dropped', async () => {
    await session.execute(`
      window.__reloadMark = true;
      window.__ZELVO__.invoke('demo_later', { ms: 400, value: 'late' }).then(() => {}, () => {});
      setTimeout(() => location.reload(), 20);`);
    await new Promise((resolve) => setTimeout(resolve, 100));
    await waitFor('the reloaded page', () =>
      session.execute("return document.readyState === 'complete' && typeof window.__ZELVO__ === 'object' && !window.__reloadMark;"),
    );
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.deepEqual(await invoke(session, 'demo_ping'), { ok: true, value: 'pong' });
  });
});

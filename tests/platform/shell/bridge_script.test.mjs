// The page-side bridge (src/platform/shell/bridge.js) in a sandbox that stands in
// for the page: WebKit's reply channel is a function of the posted message.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, test } from 'node:test';
import vm from 'node:vm';

const scriptPath =
  process.env.ZELVO_PAGE_BRIDGE_SCRIPT ?? new URL('../../../src/platform/shell/bridge.js', import.meta.url);
const source = readFileSync(scriptPath, 'utf8');

// A page whose native side answers with `answer(message)` (a value, a promise, or
// a throw). Like the shell, the channel hands back the value's JSON text (raw text
// when answerText is set), or undefined when the native side said nothing.
// Errors deferred by the bridge land in `deferred` instead of crashing.
function page(answer = () => null, { answerText = false } = {}) {
  const posted = [];
  const deferred = [];
  const context = vm.createContext({
    setTimeout: (job) => {
      try {
        job();
      } catch (error) {
        deferred.push(error);
      }
    },
  });
  context.window = context;
  context.webkit = {
    messageHandlers: {
      zelvo: {
        postMessage(text) {
          const message = JSON.parse(text);
          posted.push(message);
          return Promise.resolve()
            .then(() => answer(message))
            .then((value) => (answerText || value === undefined ? value : JSON.stringify(value)));
        },
      },
    },
  };
  vm.runInContext(source, context);
  return { bridge: context.__ZELVO__, posted, deferred, context, inPage: (code) => vm.runInContext(code, context) };
}

// Values the bridge parsed belong to the page's realm; compare them as plain data.
const plain = (value) => JSON.parse(JSON.stringify(value));

// What the shell evaluates to deliver one event.
const dispatch = (bridge, event, payload) => bridge._dispatch(JSON.stringify({ event, payload }));

async function settle(promise) {
  try {
    return { value: await promise };
  } catch (error) {
    return { error };
  }
}

describe('invoke', () => {
  test('sends a JSON object as arguments and anything else as a bytes payload', async () => {
    const { bridge, posted, inPage } = page();
    await bridge.invoke('debug_log');
    await bridge.invoke('debug_log', { message: 'hi', nested: [1, null] });
    for (const payload of [inPage('new Uint8Array([1, 2])'), inPage('new ArrayBuffer(2)'), new Uint8Array(1), [1], 'text', null, 5]) {
      await bridge.invoke('upload', payload);
    }
    assert.deepEqual(posted, [
      { kind: 'invoke', name: 'debug_log', args: {} },
      { kind: 'invoke', name: 'debug_log', args: { message: 'hi', nested: [1, null] } },
      ...Array(7).fill({ kind: 'invoke', name: 'upload', bytes: true }),
    ]);
  });

  test('rejects with the plain native text, not an Error', async () => {
    const { bridge } = page(({ name }) => {
      if (name === 'wrapped') throw new Error('Command wrapped not found');
      throw 'plain text';
    });
    assert.deepEqual(await settle(bridge.invoke('wrapped', {})), { error: 'Command wrapped not found' });
    assert.deepEqual(await settle(bridge.invoke('plain', {})), { error: 'plain text' });
  });

  test('resolves with the native value, null for no value', async () => {
    const { bridge } = page(({ name }) => (name === 'none' ? undefined : { answer: name }));
    assert.deepEqual(plain(await bridge.invoke('x', {})), { answer: 'x' });
    assert.equal(await bridge.invoke('none', {}), null);
  });

  test('parses the answer text, keeping the native key order (integer-like keys lead, as in any object)', async () => {
    const texts = {
      record: '{"zeta":1,"alpha":{"y":true,"b":null},"mid":[{"k2":0,"k1":0}],"7":"seven"}',
      text: '"Gr\\u00fc\\u00dfe"',
      broken: '{"half":',
      notText: 5,
    };
    const { bridge } = page(({ name }) => texts[name], { answerText: true });
    const record = await bridge.invoke('record', {});
    assert.deepEqual(Object.keys(record), ['7', 'zeta', 'alpha', 'mid']);
    assert.deepEqual(Object.keys(record.alpha), ['y', 'b']);
    assert.deepEqual(Object.keys(record.mid[0]), ['k2', 'k1']);
    assert.equal(await bridge.invoke('text', {}), 'Grüße');
    assert.match((await settle(bridge.invoke('broken', {}))).error, /^malformed answer from the native side: /);
    assert.equal((await settle(bridge.invoke('notText', {}))).error, 'malformed answer from the native side: not JSON text');
  });

  test('refuses what it cannot send without posting', async () => {
    const { bridge, posted } = page();
    const cyclic = {};
    cyclic.self = cyclic;
    assert.match((await settle(bridge.invoke('x', cyclic))).error, /^the call cannot be encoded as JSON: /);
    assert.equal((await settle(bridge.invoke('', {}))).error, 'invoke needs a command name');
    assert.deepEqual(posted, []);
  });
});

describe('shell commands', () => {
  test('the wrappers name the module, command and arguments of docs/page-bridge.md', async () => {
    const { bridge, posted } = page();
    await bridge.app.version();
    await bridge.opener.openUrl('https://example.com');
    await bridge.process.exit();
    await bridge.process.exit(2);
    await bridge.process.restart();
    await bridge.updater.check();
    await bridge.updater.downloadAndInstall();
    await bridge.credentials.store('key', 'secret');
    await bridge.credentials.read('key');
    await bridge.credentials.delete('key');
    await bridge.webview.hideTooltip();
    await bridge.close.answer('asking');
    await bridge.shell('window', 'set_size', null);
    assert.deepEqual(
      posted.map(({ kind, module, command, args }) => [kind, module, command, args]),
      [
        ['shell', 'app', 'version', {}],
        ['shell', 'opener', 'open_url', { url: 'https://example.com' }],
        ['shell', 'process', 'exit', { code: 0 }],
        ['shell', 'process', 'exit', { code: 2 }],
        ['shell', 'process', 'restart', {}],
        ['shell', 'updater', 'check', {}],
        ['shell', 'updater', 'download_and_install', {}],
        ['shell', 'credentials', 'store', { name: 'key', secret: 'secret' }],
        ['shell', 'credentials', 'read', { name: 'key' }],
        ['shell', 'credentials', 'delete', { name: 'key' }],
        ['shell', 'webview', 'hide_tooltip', {}],
        ['shell', 'close', 'answer', { answer: 'asking' }],
        ['shell', 'window', 'set_size', {}],
      ],
    );
  });

  test("downloadAndInstall hands this download's progress events to its callback, and only while it runs", async () => {
    const seen = [];
    let release;
    const { bridge, posted } = page((message) => {
      if (message.command !== 'download_and_install') return null;
      return new Promise((resolve) => {
        release = resolve;
      });
    });
    const done = bridge.updater.downloadAndInstall((event) => seen.push(plain(event)));
    while (!release) await new Promise((resolve) => setImmediate(resolve));
    dispatch(bridge, 'updater://download-progress', { event: 'Started', data: { contentLength: 10 } });
    dispatch(bridge, 'updater://download-progress', { event: 'Progress', data: { chunkLength: 10 } });
    dispatch(bridge, 'updater://download-progress', { event: 'Finished' });
    release(null);
    assert.equal(await done, null);
    dispatch(bridge, 'updater://download-progress', { event: 'Started', data: { contentLength: 1 } });
    assert.deepEqual(seen, [
      { event: 'Started', data: { contentLength: 10 } },
      { event: 'Progress', data: { chunkLength: 10 } },
      { event: 'Finished' },
    ]);
    assert.deepEqual(
      posted.map(({ module, command }) => `${module}.${command}`),
      ['event.listen', 'updater.download_and_install', 'event.unlisten'],
    );
  });

  test('refuses arguments that are not an object', async () => {
    const { bridge, posted } = page();
    assert.equal((await settle(bridge.shell('app', 'version', [1]))).error, 'shell command arguments must be an object');
    assert.equal((await settle(bridge.shell('app', '', {}))).error, 'shell needs a module and a command name');
    assert.deepEqual(posted, []);
  });
});

describe('events', () => {
  test('every listener of an event gets it until it unlistens', async () => {
    const { bridge, posted } = page();
    const seen = [];
    const unlistenA = await bridge.listen('status', (e) => seen.push(['a', e.event, e.payload]));
    await bridge.listen('status', (e) => seen.push(['b', e.payload]));
    await bridge.listen('other', (e) => seen.push(['other', e.payload]));

    dispatch(bridge, 'status', { level: 1 });
    await unlistenA();
    dispatch(bridge, 'status', 2);
    dispatch(bridge, 'nobody', 3);

    assert.deepEqual(plain(seen), [
      ['a', 'status', { level: 1 }],
      ['b', { level: 1 }],
      ['b', 2],
    ]);
    assert.deepEqual(
      posted.map((m) => [m.command, m.args.event]),
      [['listen', 'status'], ['listen', 'status'], ['listen', 'other'], ['unlisten', 'status']],
    );
  });

  test('a failing listener neither stops the others nor disappears silently', async () => {
    const { bridge, deferred } = page();
    const seen = [];
    await bridge.listen('e', () => {
      throw new Error('listener broke');
    });
    await bridge.listen('e', (e) => seen.push(e.payload));
    dispatch(bridge, 'e', 'still delivered');
    assert.deepEqual(seen, ['still delivered']);
    assert.equal(deferred.length, 1);
    assert.equal(deferred[0].message, 'listener broke');
  });

  test('a listener removed by an earlier one in the same round is not called', async () => {
    const { bridge } = page();
    const seen = [];
    let unlistenSecond;
    await bridge.listen('e', () => {
      seen.push('first');
      unlistenSecond();
    });
    unlistenSecond = await bridge.listen('e', () => seen.push('second'));
    dispatch(bridge, 'e', null);
    assert.deepEqual(seen, ['first']);
  });

  test('payloads keep their key order; text that is not an event is ignored', async () => {
    const { bridge } = page();
    const seen = [];
    await bridge.listen('e', (e) => seen.push(Object.keys(e.payload)));
    bridge._dispatch('{"event":"e","payload":{"state":1,"deviceId":2,"name":3}}');
    for (const junk of ['{"event":', '[]', '{"payload":{}}', { event: 'e', payload: { as: 'object' } }, undefined]) {
      bridge._dispatch(junk);
    }
    assert.deepEqual(seen, [['state', 'deviceId', 'name']]);
  });

  test('a refused listen registers nothing', async () => {
    const { bridge } = page(({ command }) => {
      if (command === 'listen') throw new Error('shell command event.listen is not allowed');
      return null;
    });
    const seen = [];
    assert.deepEqual(await settle(bridge.listen('e', () => seen.push(1))), {
      error: 'shell command event.listen is not allowed',
    });
    dispatch(bridge, 'e', null);
    assert.deepEqual(seen, []);
    assert.equal((await settle(bridge.listen('e', 'not a function'))).error, 'listen needs a handler function');
  });
});

describe('the global object', () => {
  test('is frozen, cannot be replaced, and survives a second injection', () => {
    const { bridge, context, inPage } = page();
    assert.ok(Object.isFrozen(bridge) && Object.isFrozen(bridge.credentials));
    inPage('window.__ZELVO__ = {}; try { window.__ZELVO__.invoke = null; } catch (e) {}');
    vm.runInContext(source, context);
    assert.equal(context.__ZELVO__, bridge);
    assert.equal(typeof bridge.invoke, 'function');
  });

  test('is not defined where the native channel is missing', () => {
    const context = vm.createContext({});
    context.window = context;
    vm.runInContext(source, context);
    assert.equal(context.__ZELVO__, undefined);
  });
});

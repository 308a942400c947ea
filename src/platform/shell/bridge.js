// The page side of the command bridge (docs/page-bridge.md). The window shell
// injects this into the top frame at document start, so it runs before the
// page's own scripts and keeps the native channel out of their reach: the page
// only ever sees the frozen object window.__ZELVO__.
//
// Every call travels to the native side as one JSON text:
//   {"kind":"invoke","name":…,"args":{…}}      application command
//   {"kind":"invoke","name":…,"bytes":true}    application command with a binary payload
//   {"kind":"shell","module":…,"command":…,"args":{…}}
// and comes back as the JSON text of the answer, parsed here into the resolved
// value (so objects keep the key order the native side built them in), or as a
// rejection whose reason is the plain error text (a string, never an Error
// object). Events arrive the same way, as the JSON text of {event, payload}.
(function () {
  'use strict';

  if (Object.prototype.hasOwnProperty.call(window, '__ZELVO__')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.zelvo;
  if (!channel || typeof channel.postMessage !== 'function') return;

  // Taken now, before any page script could replace them.
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const toTag = Function.prototype.call.bind(Object.prototype.toString);
  const defer = typeof setTimeout === 'function' ? setTimeout : (job) => Promise.resolve().then(job);

  // WebKit rejects with an Error carrying the native text; the front end expects
  // the text itself.
  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function readAnswer(value) {
    if (value === undefined || value === null) return null;
    if (typeof value !== 'string') throw 'malformed answer from the native side: not JSON text';
    try {
      return parse(value);
    } catch (error) {
      throw 'malformed answer from the native side: ' + errorText(error);
    }
  }

  function send(envelope) {
    let text;
    try {
      text = stringify(envelope);
    } catch (error) {
      return Promise.reject('the call cannot be encoded as JSON: ' + errorText(error));
    }
    let reply;
    try {
      reply = post(text);
    } catch (error) {
      return Promise.reject(errorText(error));
    }
    return Promise.resolve(reply).then(readAnswer, (error) => {
      throw errorText(error);
    });
  }

  // A JSON object in the sense of the command arguments: anything object-like
  // that is neither an array nor binary data.
  function isArgsObject(value) {
    if (value === null || typeof value !== 'object') return false;
    if (Array.isArray(value) || ArrayBuffer.isView(value)) return false;
    const tag = toTag(value);
    return tag !== '[object ArrayBuffer]' && tag !== '[object SharedArrayBuffer]';
  }

  function invoke(name, args) {
    if (typeof name !== 'string' || name === '') {
      return Promise.reject('invoke needs a command name');
    }
    if (args === undefined) return send({ kind: 'invoke', name, args: {} });
    if (isArgsObject(args)) return send({ kind: 'invoke', name, args });
    return send({ kind: 'invoke', name, bytes: true });
  }

  function shell(module, command, args) {
    if (typeof module !== 'string' || module === '' || typeof command !== 'string' || command === '') {
      return Promise.reject('shell needs a module and a command name');
    }
    if (args === undefined || args === null) args = {};
    if (!isArgsObject(args)) {
      return Promise.reject('shell command arguments must be an object');
    }
    return send({ kind: 'shell', module, command, args });
  }

  // event name -> Map(listener id -> handler)
  const listeners = new Map();
  let nextListenerId = 1;

  async function listen(event, handler) {
    if (typeof event !== 'string' || event === '') throw 'listen needs an event name';
    if (typeof handler !== 'function') throw 'listen needs a handler function';
    await shell('event', 'listen', { event });
    const id = nextListenerId++;
    let forEvent = listeners.get(event);
    if (!forEvent) {
      forEvent = new Map();
      listeners.set(event, forEvent);
    }
    forEvent.set(id, handler);
    return () => unlisten(event, id);
  }

  // Stops delivery at once; the promise reports the native side's answer.
  function unlisten(event, id) {
    const forEvent = listeners.get(event);
    if (forEvent) {
      forEvent.delete(id);
      if (forEvent.size === 0) listeners.delete(event);
    }
    return shell('event', 'unlisten', { event, id });
  }

  // Called by the native side for every emitted event, with its JSON text.
  function dispatch(text) {
    if (typeof text !== 'string') return;
    let message;
    try {
      message = parse(text);
    } catch {
      return;
    }
    if (!message || typeof message.event !== 'string') return;
    const forEvent = listeners.get(message.event);
    if (!forEvent) return;
    for (const [id, handler] of Array.from(forEvent)) {
      // A listener removed by an earlier one in this round is not called.
      if (!forEvent.has(id)) continue;
      try {
        handler({ event: message.event, id, payload: message.payload });
      } catch (error) {
        // Reported like any uncaught error, without starving the other listeners.
        defer(() => {
          throw error;
        });
      }
    }
  }

  const api = Object.freeze({
    invoke,
    listen,
    unlisten,
    shell,
    app: Object.freeze({
      version: () => shell('app', 'version'),
    }),
    opener: Object.freeze({
      openUrl: (url) => shell('opener', 'open_url', { url }),
    }),
    process: Object.freeze({
      exit: (code) => shell('process', 'exit', { code: code === undefined ? 0 : code }),
      restart: () => shell('process', 'restart'),
    }),
    updater: Object.freeze({
      check: () => shell('updater', 'check'),
      // `onEvent`, when given, receives each progress event of this download
      // ({event: 'Started'|'Progress'|'Finished', data}) while the call runs.
      downloadAndInstall: async (onEvent) => {
        let stop = null;
        if (typeof onEvent === 'function') {
          stop = await listen('updater://download-progress', (message) => onEvent(message.payload));
        }
        try {
          return await shell('updater', 'download_and_install');
        } finally {
          if (stop) stop().catch(() => {});
        }
      },
    }),
    settings: Object.freeze({
      read: () => shell('settings', 'read'),
    }),
    webview: Object.freeze({
      hideTooltip: () => shell('webview', 'hide_tooltip'),
    }),
    // The answer to a close request the shell holds (event "app://close-requested"):
    // "close", "asking" (the user is asked; no time limit then) or "keep".
    close: Object.freeze({
      answer: (answer) => shell('close', 'answer', { answer }),
    }),
    credentials: Object.freeze({
      store: (name, secret) => shell('credentials', 'store', { name, secret }),
      read: (name) => shell('credentials', 'read', { name }),
      delete: (name) => shell('credentials', 'delete', { name }),
    }),
    _dispatch: dispatch,
  });

  Object.defineProperty(window, '__ZELVO__', {
    value: api,
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();

// A small W3C WebDriver client over plain fetch: just what the end-to-end tests
// use against WebKitWebDriver.

const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

export class WebDriverError extends Error {
  constructor(method, path, status, value) {
    const detail = value && typeof value === 'object' ? `${value.error}: ${value.message}` : String(value);
    super(`${method} ${path} -> ${status} ${detail}`);
    this.status = status;
    this.code = value && value.error;
  }
}

async function request(baseUrl, method, path, body, timeoutMs, signal) {
  let response;
  const timeout = AbortSignal.timeout(timeoutMs);
  try {
    response = await fetch(baseUrl + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: signal ? AbortSignal.any([timeout, signal]) : timeout,
    });
  } catch (error) {
    if (signal && signal.aborted) throw new Error(`${method} ${path} given up: ${signal.reason}`);
    throw new Error(`${method} ${path} failed: ${timeout.aborted ? `no answer in ${timeoutMs} ms` : error.message}`);
  }
  const text = await response.text();
  let parsed;
  try {
    parsed = text ? JSON.parse(text) : {};
  } catch {
    throw new Error(`${method} ${path} -> ${response.status}: not JSON: ${text.slice(0, 200)}`);
  }
  if (!response.ok) throw new WebDriverError(method, path, response.status, parsed.value);
  return parsed.value;
}

export { ELEMENT_KEY };

export class Session {
  constructor(baseUrl, id, capabilities, { commandTimeoutMs }) {
    this.baseUrl = baseUrl;
    this.id = id;
    this.capabilities = capabilities;
    this.commandTimeoutMs = commandTimeoutMs;
  }

  command(method, path, body, timeoutMs = this.commandTimeoutMs) {
    return request(this.baseUrl, method, `/session/${this.id}${path}`, body, timeoutMs);
  }

  title() {
    return this.command('GET', '/title');
  }

  // Runs `script` as a function body in the page; `args` arrive as arguments[i].
  execute(script, args = []) {
    return this.command('POST', '/execute/sync', { script, args });
  }

  // As execute, with the completion callback as the last argument.
  executeAsync(script, args = []) {
    return this.command('POST', '/execute/async', { script, args });
  }

  setTimeouts(timeouts) {
    return this.command('POST', '/timeouts', timeouts);
  }

  async findElement(css) {
    const value = await this.command('POST', '/element', { using: 'css selector', value: css });
    return value[ELEMENT_KEY];
  }

  // A real pointer click in the element's centre, as the driver synthesises it.
  clickElement(element) {
    return this.command('POST', `/element/${element}/click`, {});
  }

  clearElement(element) {
    return this.command('POST', `/element/${element}/clear`, {});
  }

  // Types the text into the element as key presses.
  sendKeys(element, text) {
    return this.command('POST', `/element/${element}/value`, { text });
  }

  // W3C input actions: pointer and key sequences, held until released.
  performActions(actions) {
    return this.command('POST', '/actions', { actions });
  }

  releaseActions() {
    return this.command('DELETE', '/actions');
  }

  elementText(element) {
    return this.command('GET', `/element/${element}/text`);
  }

  windowRect() {
    return this.command('GET', '/window/rect');
  }

  setWindowRect(rect) {
    return this.command('POST', '/window/rect', rect);
  }

  // PNG bytes of the page.
  async screenshot() {
    return Buffer.from(await this.command('GET', '/screenshot'), 'base64');
  }

  async delete() {
    await request(this.baseUrl, 'DELETE', `/session/${this.id}`, undefined, this.commandTimeoutMs);
  }
}

// Starts a session. A failed start (the driver could not launch the application
// or the application never offered its view) is tried once more; nothing else is
// ever retried. `watch()`, when given, is called per attempt and returns
// { signal, stop }: the attempt is given up as soon as the signal aborts (the
// application died while starting, say) instead of waiting for the time-out.
export async function newSession(
  baseUrl,
  capabilities,
  { startTimeoutMs = 30000, commandTimeoutMs = 30000, log = () => {}, watch } = {},
) {
  let lastError;
  for (let attempt = 1; attempt <= 2; attempt++) {
    const watcher = watch ? watch() : null;
    try {
      const value = await request(
        baseUrl, 'POST', '/session', { capabilities: { alwaysMatch: capabilities } }, startTimeoutMs, watcher?.signal,
      );
      return new Session(baseUrl, value.sessionId, value.capabilities, { commandTimeoutMs });
    } catch (error) {
      lastError = error;
      log(`session start ${attempt} failed: ${error.message}`);
    } finally {
      watcher?.stop();
    }
  }
  throw lastError;
}

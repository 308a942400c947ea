// The application's window as a user gets it: title, size, the page under its
// content policy, and the command bridge with the shell's own commands.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  captureScreen,
  chooseAppMenuEntry,
  commandExists,
  env,
  invoke,
  readText,
  saveScreenshot,
  shellCall,
  startApp,
  topLevelWindowTitles,
  waitFor,
} from './lib/app.mjs';

const TITLE = 'Zelvo Control Voduro';

describe('smoke', () => {
  let session;

  before(async () => {
    session = await startApp();
  });

  after(async () => {
    if (session) await session.delete();
  });

  test('the window carries the product title', async () => {
    assert.ok((await topLevelWindowTitles()).includes(TITLE), 'no top-level window titled ' + TITLE);
    assert.equal(await session.title(), TITLE);
  });

  test('the page gets the configured inner size', async () => {
    assert.deepEqual(await session.execute('return [window.innerWidth, window.innerHeight];'), [1440, 920]);
  });

  test('the embedded front end loads and renders under its content policy', async () => {
    await session.findElement('#root');
    await waitFor('the front end to render', () =>
      session.execute("return document.getElementById('root').childElementCount > 0;"),
    );
  });

  test('the content policy is in force: an injected inline script does not run', async () => {
    const outcome = await session.executeAsync(`
      const done = arguments[arguments.length - 1];
      let violation = null;
      document.addEventListener('securitypolicyviolation', (e) => { violation = e.violatedDirective; });
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(script);
      setTimeout(() => done({ ran: window.__inlineRan === true, violation }), 100);`);
    assert.equal(outcome.ran, false);
    assert.match(String(outcome.violation), /^script-src/);
  });

  test('invoke reaches the application and its output', async () => {
    assert.deepEqual(await invoke(session, 'debug_log', { message: 'hello e2e' }), { ok: true, value: null });
    await waitFor('the line on the application output', async () => (await readText(env.appStdout)).includes('hello e2e'));
  });

  test('an unknown command is rejected with its plain text', async () => {
    assert.deepEqual(await invoke(session, 'NoSuchCommand', {}), {
      ok: false,
      error: 'Command NoSuchCommand not found',
      type: 'string',
    });
  });

  test('the shell answers the application version', async () => {
    assert.deepEqual(await shellCall(session, 'app', 'version'), { ok: true, value: env.version });
  });

  test('a shell command outside the permission table is refused', async () => {
    assert.deepEqual(await shellCall(session, 'window', 'set_size', { width: 10, height: 10 }), {
      ok: false,
      error: 'shell command window.set_size is not allowed',
      type: 'string',
    });
  });

  test('the opener passes allowed URLs on and refuses others', async () => {
    assert.deepEqual(await shellCall(session, 'opener', 'open_url', { url: 'https://example.com' }), { ok: true, value: null });
    const refused = await shellCall(session, 'opener', 'open_url', { url: 'file:///etc/passwd' });
    assert.equal(refused.ok, false);
    assert.equal(refused.error, 'the opener does not allow file:///etc/passwd');
    assert.deepEqual((await readText(env.openerRecord)).split('\n').filter(Boolean), ['https://example.com']);
  });

  test('the page can listen for the menu event', async (t) => {
    const listening = await session.executeAsync(`
      const done = arguments[arguments.length - 1];
      window.__menuEvents = [];
      window.__ZELVO__.listen('menu://check-for-updates', (e) => window.__menuEvents.push(e.event))
        .then((unlisten) => { window.__unlistenMenu = unlisten; done(typeof unlisten); }, (e) => done('failed: ' + e));`);
    assert.equal(listening, 'function');

    if (!(await commandExists('xdotool'))) {
      t.skip('xdotool is not installed (scripts/bootstrap installs it): the native menu is not clicked');
      return;
    }
    // The application menu: About, Check for Updates…, Quit.
    await chooseAppMenuEntry(1);
    await waitFor('the menu event in the page', () => session.execute('return window.__menuEvents.length > 0;'));
    assert.deepEqual(await session.execute('return window.__menuEvents;'), ['menu://check-for-updates']);
  });

  test('a screenshot of the window is saved', async () => {
    const png = await saveScreenshot(session, 'smoke-page.png');
    await captureScreen('smoke-screen.png');
    assert.ok((await readText(png)).length > 1000);
  });

  test('the window resizes, but not below its minimum size', async () => {
    await session.setWindowRect({ width: 1300, height: 900 });
    await waitFor('the new size', async () => (await session.execute('return window.innerWidth;')) === 1300);
    await session.setWindowRect({ width: 600, height: 400 });
    await new Promise((resolve) => setTimeout(resolve, 300));
    const [width, height] = await session.execute('return [window.innerWidth, window.innerHeight];');
    assert.deepEqual([width, height], [1100, 720]);
  });
});

// Closing the window while the Show Editor holds an unsaved edit asks first,
// as any other action that would discard it: the menu's Quit (Ctrl+Q) and the
// window manager's close request (WM_DELETE_WINDOW) both reach the page, which
// asks. "Keep editing" keeps the window and the edit, for longer than the
// shell's own limit for an answer; Discard closes the window and the
// application ends. Without unsaved edits the window closes at once.
//
// The driver's own window close goes around the question (it destroys the
// web view), so the requests here come from X: keys typed into the window and
// the client message a window manager sends (tests/e2e/lib/close-request.py).

import assert from 'node:assert/strict';
import { readFile, rm } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import {
  appPid,
  captureScreen,
  commandExists,
  env,
  execFile,
  processRunning,
  saveScreenshot,
  seedPairedController,
  startApp,
  waitFor,
  waitForDevice,
  windowIdByTitle,
} from './lib/app.mjs';
import { switchingOutputs, triggerFile } from './lib/fixtures.mjs';
import { doubleClickLane } from './lib/page.mjs';

const TITLE = 'Zelvo Control Voduro';
const KEY = '6e'.repeat(32);
const CONTROLLER = {
  kind: 'secure',
  id: 'sim-secure-close',
  name: 'ZELVO-C105',
  serial: 'ZV-000521',
  authModel: 3,
  pairingMode: false,
  rssi: -55,
  enrollmentSlots: 2,
  enrollmentKeys: [KEY],
  files: {
    '/controller.json': { id: 'controller-close', peripherals: { outputs: switchingOutputs(2), intputs: [{ id: 'input1' }] } },
    '/system.json': { serial: 'ZV-000521', model: 'zelvo-brava' },
    '/show.json': { shows: [{ id: 0, name: 'Ambient', isEnabled: true, triggerType: 'manual', outputs: [] }] },
    '/trigger1.json': triggerFile('Front door', 2),
    '/trigger2.json': triggerFile('Window', 2),
  },
};

const QUESTION = 'Discard unsaved changes to Front door?';
// The shell's limit for the page's answer (CloseGate::kDefaultAnswerLimit) and a margin past it.
const ANSWER_LIMIT_MS = 3000;
const closeRequestScript = fileURLToPath(new URL('./lib/close-request.py', import.meta.url));
// What the shell logs when the page left a close request unanswered.
const UNANSWERED = 'the page did not answer the close request in time';

const clipCount = (session) =>
  session.execute("return document.querySelectorAll('[data-lane-id=\"output-1\"] [data-timeline-clip]').length;");
const pill = (session) => session.execute("return document.querySelector('.se-pill')?.textContent ?? null;");
const question = (session) =>
  session.execute("const d = document.querySelector('[role=\"dialog\"] h2'); return d ? d.textContent : null;").catch(() => null);
const answer = (session, label) =>
  session.execute(
    `const b = Array.from(document.querySelectorAll('[role="dialog"] button')).find((x) => x.textContent.trim() === arguments[0]);
     if (!b) return false; b.click(); return true;`,
    [label],
  );

// Ctrl+Q as the user types it: the pointer over the window (there is no window
// manager, so the window under the pointer takes the keys), then the keys.
async function pressQuit() {
  await execFile('xdotool', ['mousemove', '700', '400']);
  await execFile('xdotool', ['key', 'ctrl+q']);
}

// The window manager's close request for the application's window.
async function requestClose() {
  const id = await windowIdByTitle(TITLE);
  assert.ok(id, `no window titled ${TITLE}`);
  await execFile('python3', [closeRequestScript, id]);
}

async function stderrSince(offset) {
  const text = await readFile(join(env.outDir, 'app.stderr'), 'utf8').catch(() => '');
  return text.slice(offset);
}
const stderrLength = async () => (await readFile(join(env.outDir, 'app.stderr'), 'utf8').catch(() => '')).length;

// The application's window, or null once it has gone. A window that goes while
// xwininfo walks the tree fails the walk: then it is not known yet.
const appWindow = () => windowIdByTitle(TITLE).catch(() => undefined);

// The application ended and took its window with it.
async function waitForExit(pid, what) {
  await waitFor(what, async () => !processRunning(pid) && (await appWindow()) === null, { timeoutMs: 20000, intervalMs: 100 });
}

describe('closing the window', () => {
  const dir = join(env.outDir, 'close-window');
  let tools = { xdotool: false, python3: false };
  let session;

  before(async () => {
    tools = { xdotool: await commandExists('xdotool'), python3: await commandExists('python3') };
    await rm(dir, { recursive: true, force: true });
  });

  after(async () => {
    // The application is gone when a test passed; the session then ends with it.
    if (session) await session.delete().catch(() => {});
    await rm(env.appEnv, { force: true });
  });

  test('with an unsaved edit asks first: Keep editing keeps the window and the edit, Discard closes it', async (t) => {
    if (!tools.xdotool) {
      t.skip('xdotool is not installed (scripts/bootstrap installs it): no key reaches the native window');
      return;
    }
    await seedPairedController({ dataHome: join(dir, 'data'), devicesFile: join(dir, 'controllers.json'), controllers: [CONTROLLER], paired: CONTROLLER, key: KEY });
    session = await startApp();
    const pid = appPid();
    await waitForDevice(session, CONTROLLER.id, 'the controller to connect', (s) => s.connectionState === 'connected', { timeoutMs: 40000, intervalMs: 200 });
    await session.execute('document.querySelector(arguments[0]).click();', [`.sidebar-device[data-device-id="${CONTROLLER.id}"]`]);
    await waitFor('the Show Editor', () => session.execute("return !!document.querySelector('[data-lane-id=\"output-2\"]');"), { timeoutMs: 60000 });

    // An event two seconds into the 8 s show, by a double click on the lane.
    await doubleClickLane(session, 2);
    await waitFor('the new event', async () => (await clipCount(session)) === 1);
    assert.equal(await pill(session), 'Unsaved changes');

    // Ctrl+Q: the question comes, and while it is open the window stays past the shell's answer limit.
    const logStart = await stderrLength();
    await pressQuit();
    await waitFor('the discard question after Ctrl+Q', async () => (await question(session)) === QUESTION, { timeoutMs: 15000 });
    await saveScreenshot(session, 'close-window-question.png');
    await captureScreen('close-window-question-screen.png');
    const asked = Date.now();
    await waitFor(
      'the question to stay open past the answer limit',
      async () => {
        assert.ok(processRunning(pid), 'the application ended while the user was being asked');
        assert.equal(await question(session), QUESTION);
        return Date.now() - asked > ANSWER_LIMIT_MS + 1500;
      },
      { timeoutMs: ANSWER_LIMIT_MS + 15000, intervalMs: 250 },
    );
    assert.ok(await answer(session, 'Keep editing'));
    await waitFor('the question to close', async () => (await question(session)) === null);
    // Kept: the window, the application, the edit; and nothing closed it behind the user's back meanwhile.
    await waitFor('the window after Keep editing, past the answer limit', async () => {
      assert.ok(processRunning(pid), 'the application ended after Keep editing');
      return Date.now() - asked > 2 * ANSWER_LIMIT_MS;
    }, { timeoutMs: 3 * ANSWER_LIMIT_MS + 15000, intervalMs: 250 });
    assert.ok(await appWindow(), 'the window went after Keep editing');
    assert.equal(await clipCount(session), 1);
    assert.equal(await pill(session), 'Unsaved changes');
    await saveScreenshot(session, 'close-window-kept.png');

    // The window manager's close request asks the same; Discard lets the window go and the application ends.
    if (tools.python3) {
      await requestClose();
    } else {
      t.diagnostic('python3 is not installed: the second close request is Ctrl+Q too');
      await pressQuit();
    }
    await waitFor('the discard question after the close request', async () => (await question(session)) === QUESTION, { timeoutMs: 15000 });
    await captureScreen('close-window-request-screen.png');
    await answer(session, 'Discard').catch(() => {});  // the page may go before the driver hears back
    await waitForExit(pid, 'the application to end after Discard');
    assert.doesNotMatch(await stderrSince(logStart), new RegExp(UNANSWERED), 'the page answered every close request itself');
    await session.delete().catch(() => {});
    session = null;
  });

  test('without unsaved edits the window closes at once', async (t) => {
    if (!tools.python3 && !tools.xdotool) {
      t.skip('neither python3 nor xdotool is installed: no close request reaches the native window');
      return;
    }
    await rm(env.appEnv, { force: true });
    session = await startApp();
    const pid = appPid();
    await waitFor('the front end to render', () => session.execute("return document.getElementById('root').childElementCount > 0;"));
    // The page answers the shell once its listeners are up; a request before that closes after the limit.
    await waitFor('the page listening for close requests', () =>
      session.execute("return !!document.querySelector('.app-shell .sidebar-device');").catch(() => false),
    { timeoutMs: 30000 });
    const logStart = await stderrLength();
    if (tools.python3) await requestClose();
    else await pressQuit();
    // From the moment the request was sent (starting the sender can take seconds on a busy machine).
    const sent = Date.now();
    await waitFor('the window to go', async () => (await appWindow()) === null, { timeoutMs: 20000, intervalMs: 50 });
    const took = Date.now() - sent;
    await waitForExit(pid, 'the application to end');
    // Not closed by the limit: the page answered "close" itself, with no question.
    assert.doesNotMatch(await stderrSince(logStart), new RegExp(UNANSWERED));
    t.diagnostic(`the window went ${took} ms after the request, the application ${Date.now() - sent} ms after it`);
    await session.delete().catch(() => {});
    session = null;
  });
});

// The window as the desktop shows it: the application's icon on the window and
// in the About dialog, and a page that survives the death of its web process.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  appPid,
  captureScreen,
  chooseAppMenuEntry,
  childProcesses,
  commandExists,
  env,
  execFile,
  processRunning,
  readText,
  saveScreenshot,
  startApp,
  waitFor,
  windowIdByTitle,
} from './lib/app.mjs';

const TITLE = 'Zelvo Control Voduro';
// The icon's tile and letter colours (scripts/draw-app-icons.py).
const TILE = '#1d2b45';
const LETTER = '#f4b942';

// How many pixels of `png` have `colour`, give or take a little rounding.
async function pixelsOf(png, colour) {
  const { stdout } = await execFile('convert', [
    png, '-alpha', 'off', '-fuzz', '3%', '-fill', 'black', '+opaque', colour,
    '-fill', 'white', '-opaque', colour, '-format', '%[fx:mean*w*h]', 'info:',
  ]);
  return Math.round(Number(stdout));
}

describe('window', () => {
  let session;

  before(async () => {
    session = await startApp();
  });

  after(async () => {
    if (session) await session.delete();
  });

  test('the window carries the application icon', async () => {
    const id = await windowIdByTitle(TITLE);
    assert.ok(id, 'no window titled ' + TITLE);
    const { stdout } = await execFile('xprop', ['-id', id, '-notype', '_NET_WM_ICON', 'WM_CLASS']);
    // GTK hands X the sizes that fit one property, from the smallest: 256 px may
    // be left out.
    const sizes = [...stdout.matchAll(/Icon \((\d+) x (\d+)\)/g)].map((m) => `${m[1]}x${m[2]}`);
    assert.deepEqual(sizes.slice(0, 2), ['32x32', '128x128']);
    // The launcher entry finds its window by this class.
    const desktop = await readText(new URL('../../resources/com.zelvo.controlcenter.desktop', import.meta.url));
    const wmClass = desktop.match(/^StartupWMClass=(.+)$/m)?.[1];
    assert.ok(wmClass, 'the .desktop file names no window class');
    assert.match(stdout, new RegExp(`WM_CLASS = "${wmClass.replace(/\./g, '\\.')}"`));
  });

  test('the About dialog shows the icon', async (t) => {
    if (!(await commandExists('xdotool'))) {
      t.skip('xdotool is not installed (scripts/bootstrap installs it)');
      return;
    }
    const aboutTitle = `About ${TITLE}`;
    await chooseAppMenuEntry(0);
    const id = await waitFor('the About dialog', () => windowIdByTitle(aboutTitle));
    const shot = join(env.outDir, 'window-about.png');
    // Mapped is not yet painted: wait until the logo shows (or give up and say so).
    let tile = 0;
    await waitFor('the dialog to be painted', async () => {
      await execFile('import', ['-window', id, shot]);
      tile = await pixelsOf(shot, TILE);
      return tile > 0;
    }).catch(() => {});
    await captureScreen('window-about-screen.png');
    // A 128 px logo is mostly tile; the letter is a good part of the rest.
    assert.ok(tile > 4000, `only ${tile} pixels of the icon's tile colour in ${shot}`);
    assert.ok((await pixelsOf(shot, LETTER)) > 800, `the icon's letter is missing in ${shot}`);

    // Escape closes it; the pointer must be over the dialog for it to get the key.
    const { stdout } = await execFile('xwininfo', ['-id', id]);
    const at = (name) => Number(stdout.match(new RegExp(`${name}:\\s+(-?\\d+)`))[1]);
    await execFile('xdotool', [
      'mousemove', String(at('Absolute upper-left X') + 20), String(at('Absolute upper-left Y') + 20),
    ]);
    await execFile('xdotool', ['key', 'Escape']);
    await waitFor('the dialog to close', async () => {
      const { stdout: state } = await execFile('xwininfo', ['-id', id]).catch(() => ({ stdout: 'IsUnMapped' }));
      return /IsUnMapped|IsUnviewable/.test(state);
    });
  });
});

// WebDriver ends its session when the page's web process dies, so from the first
// death on the test looks at the window as a person would: screen captures, the
// keyboard, and what the application writes on its standard error.
describe('a page whose web process dies', () => {
  let session;
  let pid;
  let windowId;
  let page;  // a capture of the front end before anything died
  const shot = (name) => join(env.outDir, name);
  const capture = async (name) => {
    await execFile('import', ['-window', windowId, shot(name)]);
    return shot(name);
  };
  // Pixels that differ between two captures of the window.
  const difference = async (a, b) => {
    const outcome = await execFile('compare', ['-metric', 'AE', '-fuzz', '2%', a, b, 'null:']).catch((e) => e);
    return Number(String(outcome.stderr).trim());
  };
  // The share of a capture that is plain white.
  const whiteShare = async (png) => {
    const { stdout } = await execFile('convert', [
      png, '-alpha', 'off', '-fill', 'black', '+opaque', 'white', '-format', '%[fx:mean]', 'info:',
    ]);
    return Number(stdout);
  };
  // Kills the page's web process the way a crash would; resolves with its successor.
  const killWebProcess = async () => {
    const before = childProcesses(pid, 'WebKitWebProcess');
    assert.ok(before.length > 0, 'no web process found');
    for (const p of before) process.kill(p, 'SIGKILL');
    return waitFor('a new web process', () => childProcesses(pid, 'WebKitWebProcess').find((p) => !before.includes(p)));
  };
  const stderrLines = async () => (await readText(join(env.outDir, 'app.stderr'))).split('\n');
  // The front end as it was: at most 1 % of the window differs (a status text may change).
  const looksLike = (reference, what) =>
    waitFor(what, async () => (await difference(reference, await capture('window-now.png'))) < 13600, {
      timeoutMs: 20000,
      intervalMs: 300,
    });

  before(async () => {
    session = await startApp();
    pid = appPid();
    windowId = await windowIdByTitle(TITLE);
    await waitFor('the front end to render', () =>
      session.execute("return document.getElementById('root').childElementCount > 0;"),
    );
    // The reference is the settled page: on a loaded machine the demo device can
    // still be connecting here, and the reloaded page, captured once settled,
    // then differs from it by more than the tolerance.
    await waitFor('the demo device to be connected', () =>
      session.execute("return document.body.textContent.includes('Connected via WiFi');"),
      { timeoutMs: 30000 },
    );
    await saveScreenshot(session, 'window-before-crash-page.png');
    page = await capture('window-before-crash.png');
  });

  after(async () => {
    // The driver has let go of the application: end it here, by its process id.
    if (pid && processRunning(pid)) {
      process.kill(pid, 'SIGTERM');
      await waitFor('the application to end', () => !processRunning(pid));
    }
  });

  test('the first death reloads the page', async () => {
    // A dead view keeps showing its last frame: cover the page with something a
    // reload takes away.
    await session.execute(`
      const cover = document.createElement('div');
      Object.assign(cover.style, { position: 'fixed', inset: '0', background: '#c03030', zIndex: '99999' });
      document.body.append(cover);`);
    await saveScreenshot(session, 'window-covered-page.png');
    assert.ok((await difference(page, await capture('window-covered.png'))) > 500000);

    const linesBefore = (await stderrLines()).length;
    await killWebProcess();
    await waitFor('the reload', async () =>
      (await stderrLines()).slice(linesBefore - 1).some((l) => l.endsWith('ended unexpectedly; reloading the page')),
    );
    await looksLike(page, 'the page to show again');
  });

  test('a second death soon after shows an error page whose Reload brings the page back', async (t) => {
    if (!(await commandExists('xdotool'))) {
      t.skip('xdotool is not installed (scripts/bootstrap installs it)');
      return;
    }
    const linesBefore = (await stderrLines()).length;
    await killWebProcess();
    await waitFor('the error page', async () =>
      (await stderrLines()).slice(linesBefore - 1).some((l) => l.endsWith('again soon after; showing the error page')),
    );
    // A plain page: nearly all white, where the front end is less than half.
    assert.ok((await whiteShare(page)) < 0.6);
    await waitFor('the error page to be painted', async () => (await whiteShare(await capture('window-error.png'))) > 0.9);

    // The Reload button has the focus: Return presses it.
    await execFile('xdotool', ['mousemove', '700', '400']);
    await execFile('xdotool', ['key', 'Return']);
    await looksLike(page, 'the page after Reload');
  });
});

// The window as the desktop shows it: the application's icon on the window and
// in the About dialog.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  captureScreen,
  chooseAppMenuEntry,
  commandExists,
  env,
  execFile,
  readText,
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

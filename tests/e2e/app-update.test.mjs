// The application updating itself in the real window, against a signed feed on
// 127.0.0.1 (tests/e2e/lib/update-feed.mjs) with the application running from
// a scratch install: the silent check at start offers the newer version, the
// menu's "Check for Updates…" offers it again, "Update" installs it into the
// scratch install and the dialog asks for the restart. A feed with nothing
// newer answers the menu with "You're Up to Date".

import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';

import { chooseAppMenuEntry, commandExists, env, saveScreenshot, startApp, waitFor } from './lib/app.mjs';
import { startUpdateFeed } from './lib/update-feed.mjs';

// The application menu: About, Check for Updates…, Quit.
const CHECK_FOR_UPDATES = 1;

function dialogOf(session) {
  const read = () =>
    session.execute(`const d = document.querySelector('.upd-dialog');
      return d ? { title: d.querySelector('h2').textContent, body: d.querySelector('.app-dialog-body').innerText.trim(),
        buttons: [...d.querySelectorAll('button')].map((b) => b.getAttribute('aria-label') || b.textContent) } : null;`);
  return {
    read,
    async titled(title, timeoutMs = 20000) {
      return waitFor(`the dialog "${title}"`, async () => {
        const shown = await read();
        return shown?.title === title ? shown : null;
      }, { timeoutMs, intervalMs: 50 });
    },
    press: (label) =>
      session.execute(
        `const b = [...document.querySelectorAll('.upd-dialog button')].find((x) => (x.getAttribute('aria-label') || x.textContent) === arguments[0]);
         if (!b) return false; b.click(); return true;`,
        [label],
      ),
  };
}

async function withFeed(options, body) {
  const dir = await mkdtemp(join(tmpdir(), 'zelvo-e2e-app-update-'));
  const feed = await startUpdateFeed({ dir, ...options });
  await writeFile(env.appEnv, feed.appEnv.join('\n') + '\n');
  let session;
  try {
    session = await startApp();
    await body(session, feed);
  } finally {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
    await feed.stop();
    await rm(dir, { recursive: true, force: true });
  }
}

describe('application updates', () => {
  let hasXdotool = false;
  before(async () => {
    hasXdotool = await commandExists('xdotool');
  });

  test('the start-up check and "Check for Updates…" offer the update, which installs and asks for the restart', async (t) => {
    await withFeed({}, async (session, feed) => {
      const dialog = dialogOf(session);
      // The silent check 3 s after start finds the newer version by itself.
      const offered = await dialog.titled('Update Available');
      assert.match(offered.body, /^Version 0\.1\.26 is available\. You're running 0\.1\.25\.( Released .+\.)?$/);
      assert.deepEqual(offered.buttons, ['Close', 'Release Notes', 'Later', 'Update']);
      assert.ok(await dialog.press('Later'));
      await waitFor('the dialog to close', async () => (await dialog.read()) === null);

      if (!hasXdotool) {
        t.diagnostic('xdotool is not installed: the update is started from the start-up check alone');
        await session.execute('location.reload();');
        await dialog.titled('Update Available');
      } else {
        await chooseAppMenuEntry(CHECK_FOR_UPDATES);
        await dialog.titled('Update Available');
      }
      assert.ok(await dialog.press('Release Notes'));
      await waitFor('the notes', async () => (await dialog.read())?.body.includes('Faster pairing.\nFixes a crash on start.'));
      await saveScreenshot(session, 'app-update-available.png');

      assert.ok(await dialog.press('Update'));
      const installed = await dialog.titled('Update Installed', 60000);
      assert.equal(installed.body, 'The update is installed. Restart to finish — any connected devices will disconnect.');
      assert.deepEqual(installed.buttons, ['Restart Now']);
      await saveScreenshot(session, 'app-update-installed.png');
      const manifest = JSON.parse(await readFile(join(feed.install, 'install.json'), 'utf8'));
      assert.equal(manifest.version, '0.1.26');
    });
  });

  test('"Check for Updates…" with nothing newer says so', async (t) => {
    if (!hasXdotool) {
      t.skip('xdotool is not installed (scripts/bootstrap installs it): the native menu is not clicked');
      return;
    }
    await withFeed({ noUpdate: true, install: false }, async (session) => {
      const dialog = dialogOf(session);
      // Past the silent check, which shows nothing when there is no update.
      await new Promise((resolve) => setTimeout(resolve, 3500));
      assert.equal(await dialog.read(), null);
      await chooseAppMenuEntry(CHECK_FOR_UPDATES);
      const shown = await dialog.titled("You're Up to Date");
      assert.equal(shown.body, "You're running the latest version.");
      await saveScreenshot(session, 'app-update-uptodate.png');
      assert.ok(await dialog.press('OK'));
      await waitFor('the dialog to close', async () => (await dialog.read()) === null);
    });
  });
});

// A reload that loses its link gives the editor back. The controller drops out
// of range while the Show Editor holds an unsaved edit, comes back, and drops
// again right after "Reading the controller's files again…" shows; it stays
// away 40 s. Meanwhile the editor is usable over the copy it showed, the bar
// says the files could not be read again and why, and Save Trigger As saves the
// edit to a file. Once the controller is back the reload ends by itself, on the
// same trigger with the edit kept. Then it reappears under a new Bluetooth id:
// the edit follows it, and it is listed once. The simulated radio takes
// controllers out of range through the link file beside its description and
// gives them new ids through the rotations file; the file dialog is answered
// from a script.

import assert from 'node:assert/strict';
import { appendFile, mkdir, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { env, seedPairedController, saveScreenshot, startApp, waitFor, waitForDevice } from './lib/app.mjs';
import { clips, clipsScript, connected, DIALOG, openSecondTriggerWithEdit, pill, selectedTab, statusScript, twoTriggerController } from './lib/unsaved-edit.mjs';

const KEY = '6d'.repeat(32);
const CONTROLLER = twoTriggerController({ id: 'sim-secure-away', key: KEY });

const AWAY_MS = 40000;
const FAILED = "Couldn't read the controller's files again. Your unsaved edits are still here.";
const givenBackScript = `
  const bar = document.querySelector('.se-reload');
  return {
    bar: bar ? bar.textContent : null,
    failed: !!bar?.classList.contains('failed'),
    inert: !!document.querySelector('.show-editor [inert]'),
    tabs: [...document.querySelectorAll('.se-tablist [role=tab]')].map((t) => t.textContent),
  };`;
const clickButton = (session, label) =>
  session.execute(
    "const b = [...document.querySelectorAll('.show-editor button')].find((x) => x.textContent.trim() === arguments[0] && !x.disabled); if (!b) return false; b.click(); return true;",
    [label],
  );

describe('a reload whose link drops again', () => {
  let session;
  const dir = join(env.outDir, 'reload-away');
  const devicesFile = join(dir, 'controllers.json');
  const links = `${devicesFile}.links`;
  const script = join(dir, 'dialog-script.txt');
  const saved = join(dir, 'Window while away.zvs');

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    await mkdir(dir, { recursive: true });
    await writeFile(script, `${saved}\n`);
    await seedPairedController({ dataHome: join(dir, 'data'), devicesFile, controllers: [CONTROLLER], paired: CONTROLLER, key: KEY });
    // Beside the simulated radio's settings the seeding wrote.
    await appendFile(env.appEnv, `ZELVO_DIALOG_SCRIPT='${script}'\n`);
    session = await startApp();
  });

  const probe = (script) => session.execute(script).catch(() => null);
  const linkGoneOnPage = () =>
    session.execute(
      'const dot = document.querySelector(arguments[0]); return !!dot && !dot.classList.contains("connected");',
      [`.sidebar-device[data-device-id="${CONTROLLER.id}"] .sidebar-device-dot`],
    );

  after(async () => {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
  });

  test('the editor is usable with the failure said, Save Trigger As works, and the reload ends by itself once the controller is back', async () => {
    await openSecondTriggerWithEdit(session, CONTROLLER.id);

    // Out of range and back: the reconnect's reload starts.
    await writeFile(links, `${CONTROLLER.id}\n`);
    await waitFor('the page to show the link gone', linkGoneOnPage, { timeoutMs: 20000 });
    await writeFile(links, '');
    await waitForDevice(session, CONTROLLER.id, 'the device to reconnect by itself', connected, { timeoutMs: 60000, intervalMs: 200 });
    await waitFor(
      'the reload running',
      async () => /Reading the controller's files again/.test((await probe(givenBackScript))?.bar ?? ''),
      { timeoutMs: 30000, intervalMs: 50 },
    );
    // The link drops again right after it started, and the controller stays away.
    await writeFile(links, `${CONTROLLER.id}\n`);
    const away = Date.now();
    try {
      const back = await waitFor(
        'the editor given back with the failure said',
        async () => {
          const state = await probe(givenBackScript);
          return state?.failed && !state.inert ? state : null;
        },
        { timeoutMs: 30000, intervalMs: 100 },
      );
      await saveScreenshot(session, 'reload-away-given-back.png');
      assert.ok(back.bar.startsWith(FAILED), back.bar);
      assert.match(back.bar, /The Bluetooth link to the controller dropped; the files are read again once it is back\./);
      assert.deepEqual(back.tabs, ['Front door', 'Window', 'Ambient Audio']);
      assert.equal(await probe(selectedTab), 'Window');
      assert.equal(await clips(session), 1, 'the edit is still there');

      // Save Trigger As works meanwhile.
      assert.ok(await clickButton(session, 'Save Trigger As ▾'));
      await waitFor('the save menu', () => clickButton(session, 'Local Filesystem'));
      await waitFor('the edit saved to a file', async () => (await probe(statusScript)) === `Saved show to: ${saved}`, { timeoutMs: 15000 });
      assert.ok((await stat(saved)).size > 0);
      await saveScreenshot(session, 'reload-away-saved.png');

      // Still away: the editor stays usable, nothing ended the reload as done.
      await new Promise((resolve) => setTimeout(resolve, Math.max(0, AWAY_MS - (Date.now() - away))));
      const still = await probe(givenBackScript);
      assert.ok(still?.failed && !still.inert, JSON.stringify(still));
      await writeFile(links, '');
      await waitForDevice(session, CONTROLLER.id, 'the controller back', connected, { timeoutMs: 60000, intervalMs: 200 });
      await waitFor(
        'the reload ended by itself, on the second trigger with the edit',
        async () =>
          (await probe("return !document.querySelector('.se-reload, .show-editor [inert]');")) &&
          (await probe(selectedTab)) === 'Window' &&
          (await probe(clipsScript)) === 1,
        { timeoutMs: 60000 },
      );
      await waitFor('the word that the edits were kept', async () => (await probe(statusScript)) === 'Your unsaved edits were kept.', { timeoutMs: 15000 });
      await saveScreenshot(session, 'reload-away-back.png');
    } catch (error) {
      await saveScreenshot(session, 'reload-away-failure.png');
      throw error;
    }
    assert.equal(await pill(session), 'Unsaved changes');
    assert.equal(await session.execute(DIALOG), null);

    // Clear Triggers over a lane with an event asks first; Cancel keeps it.
    assert.ok(await clickButton(session, 'Clear Triggers'));
    await waitFor('the Clear Triggers question', async () => /Clear the 1 event of this trigger\?/.test((await probe(DIALOG)) ?? ''));
    await saveScreenshot(session, 'reload-away-clear-question.png');
    assert.ok(
      await session.execute(
        "const b = [...document.querySelectorAll('[role=dialog] button')].find((x) => x.textContent.trim() === 'Cancel'); if (!b) return false; b.click(); return true;",
      ),
    );
    await waitFor('the question closed', async () => (await probe(DIALOG)) === null);
    assert.equal(await clips(session), 1);

    // A duration shorter than the events says that the show follows its last event.
    assert.ok(
      await session.execute(
        `const el = [...document.querySelectorAll('.se-field')].find((f) => f.textContent.startsWith('Duration (s)'))?.querySelector('input');
         if (!el) return false;
         Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, '1');
         el.dispatchEvent(new Event('input', { bubbles: true }));
         el.dispatchEvent(new FocusEvent('focusout', { bubbles: true }));
         el.blur();
         return true;`,
      ),
    );
    await waitFor('the duration note', async () => /so the show lasts until its last event ends/.test((await probe("return document.getElementById('se-duration-follows')?.textContent ?? '';")) ?? ''));
    await saveScreenshot(session, 'reload-away-duration-note.png');
  });

  test('reappearing under a new Bluetooth id, it keeps the edit, says so, and is listed once', async () => {
    const renewed = `${CONTROLLER.id}-renewed`;
    await writeFile(`${devicesFile}.rotations`, `${CONTROLLER.id} ${renewed}\n`);
    const said = `${CONTROLLER.name} reappeared under a new Bluetooth id; your unsaved edits were kept.`;
    await waitFor('the word that the edits followed', async () => (await probe(statusScript)) === said, { timeoutMs: 60000 }).catch(async (error) => {
      await saveScreenshot(session, 'reload-away-migration-failure.png');
      throw new Error(`${error.message}: ${await probe(statusScript)}`);
    });
    await saveScreenshot(session, 'reload-away-migrated.png');
    assert.equal(await probe(selectedTab), 'Window');
    assert.equal(await probe(clipsScript), 1);
    assert.equal(await pill(session), 'Unsaved changes');
    const rows = await session.execute("return [...document.querySelectorAll('.app-sidebar [data-device-id]')].map((r) => r.dataset.deviceId);");
    assert.deepEqual(rows.filter((id) => id.startsWith(CONTROLLER.id)), [renewed]);
  });
});

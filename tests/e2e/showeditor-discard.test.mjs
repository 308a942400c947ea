// Unsaved edits in the Show Editor survive opening another trigger's tab or
// another controller unless the user agrees to discard them: an event added on
// a simulated secure controller, then the other trigger's tab or the demo
// opened from the sidebar, asks first. Keep editing stays with the edit;
// Discard opens the other tab or the demo, and coming back shows the
// controller's own copy of the trigger.

import assert from 'node:assert/strict';
import { rm } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { env, seedPairedController, saveScreenshot, startApp, waitFor, waitForDevice } from './lib/app.mjs';
import { switchingOutputs, triggerFile } from './lib/fixtures.mjs';
import { doubleClickLane } from './lib/page.mjs';

const KEY = '4d'.repeat(32);
const DEMO = 'demo-zelvo-brava';
const outputs = switchingOutputs;
const trigger = (name) => triggerFile(name, 2);

const CONTROLLER = {
  kind: 'secure',
  id: 'sim-secure-discard',
  name: 'ZELVO-5E02',
  serial: 'ZV-000502',
  authModel: 3,
  pairingMode: false,
  rssi: -58,
  enrollmentSlots: 2,
  enrollmentKeys: [KEY],
  files: {
    '/controller.json': { id: 'controller-brava', peripherals: { outputs: outputs(2), intputs: [{ id: 'input1' }, { id: 'input2' }] } },
    '/system.json': { serial: 'ZV-000502', model: 'zelvo-brava' },
    '/show.json': { shows: [{ id: 0, name: 'Ambient', isEnabled: true, triggerType: 'manual', outputs: [] }] },
    '/trigger1.json': trigger('Front door'),
    '/trigger2.json': trigger('Window'),
  },
};

const QUESTION = 'Discard unsaved changes to Front door?';
const sidebarRow = (id) => `.sidebar-device[data-device-id="${id}"]`;
const clipCount = (session) =>
  session.execute("return document.querySelectorAll('[data-lane-id=\"output-1\"] [data-timeline-clip]').length;");
const pill = (session) => session.execute("return document.querySelector('.se-pill')?.textContent ?? null;");
const question = (session) =>
  session.execute("const d = document.querySelector('[role=\"dialog\"] h2'); return d ? d.textContent : null;");
const answer = (session, label) =>
  session.execute(
    `const b = Array.from(document.querySelectorAll('[role="dialog"] button')).find((x) => x.textContent.trim() === arguments[0]);
     if (!b) return false; b.click(); return true;`,
    [label],
  );
const selectedTab = (session) => session.execute("return document.querySelector('.se-tablist [aria-selected=true]')?.textContent ?? null;");
const clickTab = (session, name) =>
  session.execute(
    "const t = [...document.querySelectorAll('.se-tablist [role=tab]')].find((b) => b.textContent === arguments[0]); if (!t) return false; t.click(); return true;",
    [name],
  );
const workspaceTitle = (session) => session.execute("return document.querySelector('.workspace h1')?.textContent ?? null;");

describe('unsaved Show Editor edits and another trigger or controller', () => {
  let session;
  const dir = join(env.outDir, 'showeditor-discard');

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    await seedPairedController({
      dataHome: join(dir, 'data'),
      devicesFile: join(dir, 'controllers.json'),
      controllers: [CONTROLLER],
      paired: CONTROLLER,
      key: KEY,
    });
    session = await startApp();
  });

  after(async () => {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
  });

  async function openController() {
    await session.execute('document.querySelector(arguments[0]).click();', [sidebarRow(CONTROLLER.id)]);
    await waitFor('the controller’s Show Editor', () => session.execute("return !!document.querySelector('[data-lane-id=\"output-2\"]');"), {
      timeoutMs: 60000,
    });
  }

  test('asks before discarding; Keep editing keeps the edit, Discard shows the device’s copy', async () => {
    await waitForDevice(session, CONTROLLER.id, 'the controller to connect', (s) => s.connectionState === 'connected', {
      timeoutMs: 40000,
      intervalMs: 200,
    });
    try {
      await openController();
    } catch (error) {
      await saveScreenshot(session, 'showeditor-discard-not-loaded.png');
      throw error;
    }
    assert.equal(await clipCount(session), 0);

    // An event a few seconds into the 8 s show.
    // Each time at another spot: the driver counts presses at one spot as one run of clicks.
    const addEvent = async (seconds) => {
      await doubleClickLane(session, seconds);
      await waitFor('the new event', async () => (await clipCount(session)) === 1);
      assert.equal(await pill(session), 'Unsaved changes');
    };
    await addEvent(2);

    // The other trigger's tab asks too; Discard shows that trigger, and the first comes back as the device holds it.
    assert.equal(await selectedTab(session), 'Front door');
    await waitFor('the Window tab to click', () => clickTab(session, 'Window'), { timeoutMs: 20000 });
    await waitFor('the discard question for the tab', async () => (await question(session)) === QUESTION);
    assert.ok(await answer(session, 'Keep editing'));
    await waitFor('the question to close', async () => (await question(session)) === null);
    assert.equal(await selectedTab(session), 'Front door');
    assert.equal(await clipCount(session), 1);
    assert.ok(await clickTab(session, 'Window'));
    await waitFor('the discard question for the tab again', async () => (await question(session)) === QUESTION);
    assert.ok(await answer(session, 'Discard'));
    await waitFor('the Window tab', async () => (await selectedTab(session)) === 'Window' && (await pill(session)) === 'Saved');
    assert.ok(await clickTab(session, 'Front door'));
    await waitFor('the device’s Front door', async () => (await selectedTab(session)) === 'Front door' && (await clipCount(session)) === 0);
    assert.equal(await question(session), null);
    await addEvent(3);

    await waitFor('the demo in the sidebar', () => session.execute('return !!document.querySelector(arguments[0]);', [sidebarRow(DEMO)]), {
      timeoutMs: 15000,
    });
    await session.execute('document.querySelector(arguments[0]).click();', [sidebarRow(DEMO)]);
    await waitFor('the discard question', async () => (await question(session)) === QUESTION);
    await saveScreenshot(session, 'showeditor-discard-question.png');
    assert.ok(await answer(session, 'Keep editing'));
    await waitFor('the question to close', async () => (await question(session)) === null);
    assert.equal(await clipCount(session), 1);
    assert.equal(await pill(session), 'Unsaved changes');
    assert.notEqual(await workspaceTitle(session), 'Demo Controller (Brava)');

    await session.execute('document.querySelector(arguments[0]).click();', [sidebarRow(DEMO)]);
    await waitFor('the discard question again', async () => (await question(session)) === QUESTION);
    assert.ok(await answer(session, 'Discard'));
    await waitFor('the demo workspace', async () => (await workspaceTitle(session)) === 'Demo Controller (Brava)', { timeoutMs: 15000 });

    await openController();
    await waitFor('the device’s copy, with no unsaved edits', async () => (await clipCount(session)) === 0 && (await pill(session)) === 'Saved', {
      timeoutMs: 20000,
    });
    // Back on the device's copy, switching again asks nothing.
    await session.execute('document.querySelector(arguments[0]).click();', [sidebarRow(DEMO)]);
    await waitFor('the demo workspace without a question', async () => (await workspaceTitle(session)) === 'Demo Controller (Brava)');
    assert.equal(await question(session), null);
  });
});

// A controller that goes out of range while the Show Editor holds unsaved
// edits on its second trigger: the application reconnects by itself once it is
// back and reads its files again, and the editor stays on that trigger with the
// edits kept, and says so. While the files are read again the editor keeps its
// tabs and timeline in view, greyed and out of reach (the controller answers
// slowly, so the reload lasts long enough to be seen). The device's copy did
// not change, so there is no notice of a new version and no question. The
// simulated radio takes controllers out of range through the link file beside
// its description.

import assert from 'node:assert/strict';
import { readFile, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { env, seedPairedController, saveScreenshot, startApp, waitFor, waitForDevice } from './lib/app.mjs';
import { clipsScript, connected, DIALOG, lanesShown, openSecondTriggerWithEdit, pill, selectedTab, statusScript, twoTriggerController } from './lib/unsaved-edit.mjs';

const KEY = '5d'.repeat(32);
const CONTROLLER = twoTriggerController({ id: 'sim-secure-drop', key: KEY });

const noticeScript = "return document.querySelector('.se-notice span')?.textContent ?? null;";
const notice = (session) => session.execute(noticeScript);
// The editor as a reload shows it: the reload's line, the trigger tabs and the timeline greyed and inert.
const frozenScript = `
  const bar = document.querySelector('.se-reload');
  const tabs = [...document.querySelectorAll('.se-tablist [role=tab]')].map((t) => t.textContent);
  const timeline = document.querySelector('[data-lane-id="output-1"]');
  return {
    bar: bar ? bar.textContent : null,
    tabs,
    tabsInert: !!document.querySelector('.se-tabs')?.closest('[inert]'),
    timelineInert: !!timeline?.closest('.se-frozen[inert]'),
    sendInert: !!document.querySelector('.se-footer')?.closest('[inert]'),
    opacity: Number(getComputedStyle(document.querySelector('.se-tabs')).opacity),
  };`;

describe('a link that drops and comes back', () => {
  let session;
  const dir = join(env.outDir, 'link-drop');
  const devicesFile = join(dir, 'controllers.json');
  const links = `${devicesFile}.links`;

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    await seedPairedController({ dataHome: join(dir, 'data'), devicesFile, controllers: [CONTROLLER], paired: CONTROLLER, key: KEY });
    session = await startApp();
  });

  // A script can fail to run while the web view is busy: for a probe that only means not yet.
  const probe = (script) => session.execute(script).catch(() => null);
  // How often the controller was asked for its trigger file, from the simulated controllers' record file.
  const triggerReads = async () => {
    const record = JSON.parse((await readFile(join(dir, 'controllers.record.json'), 'utf8').catch(() => '')) || '{}');
    return (record[CONTROLLER.id] ?? []).filter((entry) => entry.command === 'GET_TRIGGER' && entry.argument.includes('/trigger2.json')).length;
  };

  after(async () => {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
  });

  // The native side reconnects the device before the page's own cycle is due:
  // the page still reads its files again.
  test('keeps the unsaved edit and its trigger tab after the device reconnects, and says nothing the device did not do', async () => {
    await openSecondTriggerWithEdit(session, CONTROLLER.id);
    assert.equal(await pill(session), 'Unsaved changes');

    const readsBefore = await triggerReads();
    await writeFile(links, `${CONTROLLER.id}\n`);
    await waitForDevice(session, CONTROLLER.id, 'the link to drop', (s) => !connected(s), { timeoutMs: 20000, intervalMs: 200 });
    // Back only once the page has seen it gone: a drop shorter than one of its
    // polls is one the page never sees, and nothing of the device changed.
    await waitFor('the page to show the link gone', () =>
      session.execute(
        'const dot = document.querySelector(arguments[0]); return !!dot && !dot.classList.contains("connected");',
        [`.sidebar-device[data-device-id="${CONTROLLER.id}"] .sidebar-device-dot`],
      ),
    );
    await writeFile(links, '');
    try {
      await waitForDevice(session, CONTROLLER.id, 'the device to reconnect by itself', connected, { timeoutMs: 60000, intervalMs: 200 });
      // The reload reads the files again under the tabs and timeline that were shown.
      const frozen = await waitFor(
        'the reload running over the greyed editor',
        async () => {
          const state = await probe(frozenScript);
          return state?.bar ? state : null;
        },
        { timeoutMs: 30000, intervalMs: 50 },
      );
      await saveScreenshot(session, 'link-drop-mid-reload.png');
      assert.match(frozen.bar, /Reading the controller's files again/);
      assert.deepEqual(frozen.tabs, ['Front door', 'Window', 'Ambient Audio']);
      assert.ok(frozen.tabsInert && frozen.timelineInert && frozen.sendInert, `greyed and out of reach: ${JSON.stringify(frozen)}`);
      assert.ok(frozen.opacity < 1, 'the tabs are greyed');
      assert.equal(await probe(selectedTab), 'Window');
      assert.equal(await probe(clipsScript), 1, 'the edit is shown while the files are read again');
      await waitFor('the trigger file read again', async () => (await triggerReads()) > readsBefore, { timeoutMs: 30000 });
      await waitFor(
        'the Show Editor back on the second trigger, with the edit',
        async () =>
          (await probe("return !document.querySelector('.se-reload, .show-editor [inert]');")) &&
          (await probe(lanesShown)) &&
          (await probe(selectedTab)) === 'Window' &&
          (await probe(clipsScript)) === 1,
        { timeoutMs: 30000 },
      );
      await waitFor('the word that the edits were kept', async () => (await probe(statusScript)) === 'Your unsaved edits were kept.', { timeoutMs: 10000 });
    } catch (error) {
      await saveScreenshot(session, 'link-drop-after-reconnect.png');
      throw error;
    }
    assert.equal(await pill(session), 'Unsaved changes');
    assert.equal(await session.execute(DIALOG), null, 'a refresh after a reconnect asks nothing');
    assert.equal(await notice(session), null, 'the device filed no new version');
    await saveScreenshot(session, 'link-drop-after-reconnect.png');
  });
});

// Replies matched to their requests, in the real window against a simulated
// secure controller: a Send to Device followed at once by a switch to the other
// trigger tab (discarding the edits in the editor) writes the first trigger's
// show into its own file only, and each tab keeps its own show; listing the
// unchanged device library twice gives the full list both times.

import assert from 'node:assert/strict';
import { readFile, rm } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { env, seedPairedController, saveScreenshot, startApp, waitFor, waitForDevice } from './lib/app.mjs';
import { switchingOutputs, triggerFile } from './lib/fixtures.mjs';
import { doubleClickLane } from './lib/page.mjs';

const KEY = '5d'.repeat(32);
const outputs = switchingOutputs;
const trigger = (name) => triggerFile(name, 4);

const CONTROLLER = {
  kind: 'secure',
  id: 'sim-secure-replies',
  name: 'ZELVO-5E02',
  serial: 'ZV-000502',
  authModel: 3,
  pairingMode: false,
  rssi: -55,
  enrollmentSlots: 2,
  enrollmentKeys: [KEY],
  files: {
    '/controller.json': { id: 'controller-brava', peripherals: { outputs: outputs(4), intputs: [{ id: 'input1' }, { id: 'input2' }] } },
    '/system.json': { serial: 'ZV-000502', model: 'zelvo-brava' },
    '/show.json': { shows: [{ id: 0, name: 'Ambient', isEnabled: true, triggerType: 'manual', outputs: [] }] },
    '/trigger1.json': trigger('Front door'),
    '/trigger2.json': trigger('Window'),
    '/trigger/Spooky.json': trigger('Spooky'),
    '/trigger/Attic.json': trigger('Attic'),
  },
};

const click = (session, selector, label) =>
  session.execute(
    `const b = Array.from(document.querySelectorAll(arguments[0])).find((x) => x.textContent.trim() === arguments[1]);
     if (!b || b.disabled) return false; b.click(); return true;`,
    [selector, label],
  );
// The trigger tabs, without the Ambient Audio tab beside them.
const tabNames = (session) =>
  session.execute("return [...document.querySelectorAll('.se-tablist [role=tab]')].map((b) => b.textContent).filter((t) => t !== 'Ambient Audio');");
const clipsOn = (session, lane) => session.execute('return document.querySelectorAll(`[data-lane-id="${arguments[0]}"] [data-timeline-clip]`).length;', [lane]);

describe('replies matched to their requests', () => {
  let session;
  const dir = join(env.outDir, 'replies');
  const devicesFile = join(dir, 'controllers.json');
  const stateFile = join(dir, 'controllers.state.json');

  async function controllerFile(path) {
    try {
      const state = JSON.parse(await readFile(stateFile, 'utf8'));
      return JSON.parse(state[CONTROLLER.id].files[path]);
    } catch {
      return undefined;
    }
  }

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    await seedPairedController({ dataHome: join(dir, 'data'), devicesFile, controllers: [CONTROLLER], paired: CONTROLLER, key: KEY });
    session = await startApp();
    await waitForDevice(session, CONTROLLER.id, 'the controller to connect', (s) => s.connectionState === 'connected', {
      timeoutMs: 40000,
      intervalMs: 200,
    });
    await session.execute('document.querySelector(arguments[0]).click();', [`.sidebar-device[data-device-id="${CONTROLLER.id}"]`]);
    try {
      await waitFor('the Show Editor with four output lanes', () => session.execute("return !!document.querySelector('[data-lane-id=\"output-4\"]');"), {
        timeoutMs: 60000,
      });
    } catch (error) {
      await saveScreenshot(session, 'replies-not-loaded.png');
      throw error;
    }
  });

  after(async () => {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
  });

  test('Send to Device and an immediate switch to the other tab: each file and each tab keeps its own show', async () => {
    assert.deepEqual(await tabNames(session), ['Front door', 'Window']);
    await doubleClickLane(session, 2);
    await waitFor('the new event', async () => (await clipsOn(session, 'output-1')) === 1);

    assert.ok(await click(session, '.show-editor button', 'Send to Device'));
    assert.ok(await click(session, '.se-tablist [role=tab]', 'Window'));
    // While the write runs the edit is not the device's yet, so the switch asks first (unless the write was quicker).
    await waitFor(
      'the Window tab, the discard question answered',
      async () =>
        (await click(session, '[role="dialog"] button', 'Discard')) ||
        (await session.execute("return document.querySelector('.se-tablist [aria-selected=true]')?.textContent === 'Window';")),
    );
    await waitFor(
      'the save to complete',
      () => session.execute("return document.querySelector('.se-status')?.textContent === arguments[0];", [`SAVE_FILE (trigger1.json) completed on ${CONTROLLER.name}.`]),
      { timeoutMs: 30000 },
    );
    // The Window tab still shows its own show.
    assert.deepEqual(await tabNames(session), ['Front door', 'Window']);
    assert.equal(await session.execute("return document.querySelector('.se-tablist [aria-selected=true]').textContent;"), 'Window');
    assert.equal(await clipsOn(session, 'output-1'), 0);
    assert.notEqual(await session.execute("return document.querySelector('.se-pill')?.textContent;"), 'Unsaved changes');

    // The controller holds the new event in trigger1.json only.
    await waitFor('the controller to keep trigger1.json', async () => {
      const file = await controllerFile('/trigger1.json');
      return file?.triggers?.[0]?.outputs?.[0]?.activationSequences?.length === 1;
    });
    const first = await controllerFile('/trigger1.json');
    const second = await controllerFile('/trigger2.json');
    assert.equal(first.triggers[0].name, 'Front door');
    assert.equal(second.triggers[0].name, 'Window');
    assert.equal(second.triggers[0].outputs[0].activationSequences.length, 0);

    // And the first tab shows what was sent.
    assert.ok(await click(session, '.se-tablist [role=tab]', 'Front door'));
    await waitFor('the Front door tab', async () => (await clipsOn(session, 'output-1')) === 1);
  });

  test('the unchanged device library listed twice is full both times', async () => {
    await session.execute("document.querySelector('[role=tab][data-tab=\"storage\"]').click();");
    await waitFor('the Storage sections', () => session.execute("const b = document.querySelector('#storage-tab-triggers'); if (!b) return false; b.click(); return true;"));
    const listed = () => session.execute("return [...document.querySelectorAll('.tp-list .tp-row-name')].map((n) => n.textContent);");
    const idle = () => session.execute("return [...document.querySelectorAll('.tp-triggers button')].some((b) => b.textContent === 'Refresh' && !b.disabled);");
    for (const round of [1, 2]) {
      // The section lists by itself when it opens, so Refresh can turn busy between a look and a click.
      await waitFor(`Refresh ${round}`, () => click(session, '.tp-triggers button', 'Refresh'), { timeoutMs: 20000 });
      await waitFor(`listing ${round}`, async () => (await idle()) && (await listed()).length > 0, { timeoutMs: 20000 });
      assert.deepEqual((await listed()).sort(), ['Attic', 'Spooky'], `listing ${round}`);
    }
  });
});

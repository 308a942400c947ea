// A controller that goes out of range while the Show Editor holds unsaved
// edits: the application reconnects by itself once it is back, reads its files
// again, keeps the edits with its notice, and the notice's button loads the
// device's copy. The simulated radio takes controllers out of range through
// the link file beside its description.

import assert from 'node:assert/strict';
import { readFile, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { env, seedPairedController, saveScreenshot, startApp, waitFor, waitForDevice } from './lib/app.mjs';
import { switchingOutputs, triggerFile } from './lib/fixtures.mjs';
import { ELEMENT_KEY } from './lib/webdriver.mjs';

const KEY = '5d'.repeat(32);
const outputs = switchingOutputs;
const trigger = (name) => triggerFile(name, 2);

const CONTROLLER = {
  kind: 'secure',
  id: 'sim-secure-drop',
  name: 'ZELVO-5E02',
  serial: 'ZV-000502',
  authModel: 3,
  pairingMode: false,
  rssi: -58,
  enrollmentSlots: 2,
  enrollmentKeys: [KEY],
  files: {
    '/controller.json': { id: 'controller-brava', peripherals: { outputs: outputs(2), intputs: [{ id: 'input1' }] } },
    '/system.json': { serial: 'ZV-000502', model: 'zelvo-brava' },
    '/show.json': { shows: [{ id: 0, name: 'Ambient', isEnabled: true, triggerType: 'manual', outputs: [] }] },
    '/trigger1.json': trigger('Front door'),
  },
};

const clipsScript = "return document.querySelectorAll('[data-lane-id=\"output-1\"] [data-timeline-clip]').length;";
const noticeScript = "return document.querySelector('.se-notice span')?.textContent ?? null;";
const lanesShown = "return !!document.querySelector('[data-lane-id=\"output-2\"]');";
const DIALOG = "return document.querySelector('[role=\"dialog\"], [role=\"alertdialog\"]')?.textContent ?? null;";
const NOTICE = 'The device filed a new version of this trigger while you have unsaved edits. Your edits are kept.';
const clips = (session) => session.execute(clipsScript);
const pill = (session) => session.execute("return document.querySelector('.se-pill')?.textContent ?? null;");
const notice = (session) => session.execute(noticeScript);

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
    return (record[CONTROLLER.id] ?? []).filter((entry) => entry.command === 'GET_TRIGGER' && entry.argument.includes('/trigger1.json')).length;
  };

  after(async () => {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
  });

  // The native side reconnects the device before the page's own cycle is due:
  // the page still reads its files again.
  test('keeps the unsaved edit with its notice after the device reconnects, and loads the device copy on request', async () => {
    const connected = (s) => s.connectionState === 'connected';
    await waitForDevice(session, CONTROLLER.id, 'the controller to connect', connected, { timeoutMs: 40000, intervalMs: 200 });
    await session.execute('document.querySelector(arguments[0]).click();', [`.sidebar-device[data-device-id="${CONTROLLER.id}"]`]);
    await waitFor('the Show Editor', () => session.execute(lanesShown), { timeoutMs: 60000 });

    const track = await session.findElement('[data-lane-id="output-1"] [data-timeline-track]');
    const width = await session.execute("return document.querySelector('[data-lane-id=\"output-1\"] [data-timeline-track]').getBoundingClientRect().width;");
    const at = { type: 'pointerMove', origin: { [ELEMENT_KEY]: track }, x: Math.round((2 / 8 - 0.5) * width), y: 0, duration: 0 };
    const click = [{ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }];
    await session.performActions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [at, ...click, ...click] }]);
    await waitFor('the new event', async () => (await clips(session)) === 1);
    assert.equal(await pill(session), 'Unsaved changes');

    const readsBefore = await triggerReads();
    await writeFile(links, `${CONTROLLER.id}\n`);
    await waitForDevice(session, CONTROLLER.id, 'the link to drop', (s) => !connected(s), { timeoutMs: 20000, intervalMs: 200 });
    await writeFile(links, '');
    try {
      await waitForDevice(session, CONTROLLER.id, 'the device to reconnect by itself', connected, { timeoutMs: 60000, intervalMs: 200 });
      await waitFor('the trigger file read again', async () => (await triggerReads()) > readsBefore, { timeoutMs: 30000 });
      await waitFor(
        'the Show Editor back, with the edit and the notice that it is kept',
        async () => (await probe(lanesShown)) && (await probe(clipsScript)) === 1 && (await probe(noticeScript)) === NOTICE,
        { timeoutMs: 30000 },
      );
    } catch (error) {
      await saveScreenshot(session, 'link-drop-after-reconnect.png');
      throw error;
    }
    assert.equal(await pill(session), 'Unsaved changes');
    assert.equal(await session.execute(DIALOG), null, 'a refresh after a reconnect asks nothing');

    await session.execute(
      "Array.from(document.querySelectorAll('.se-notice button')).find((b) => b.textContent.trim() === \"Load the device's version\").click();",
    );
    await waitFor("the device's copy", async () => (await clips(session)) === 0);
    assert.equal(await notice(session), null);
    assert.notEqual(await pill(session), 'Unsaved changes');
  });
});

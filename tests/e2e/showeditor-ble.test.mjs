// The Show Editor over Bluetooth, against a secure controller on the simulated
// radio that holds its files: an event added on the timeline is sent with
// SAVE_FILE, Play sends RUN_TRIGGER for trigger 0 and Stop sends STOP_ALL, as
// the native side's log of the controller exchange shows.

import assert from 'node:assert/strict';
import { readFile, rm } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { env, seedPairedController, invoke, saveScreenshot, startApp, waitFor, waitForDevice } from './lib/app.mjs';
import { pairedSecureController, switchingOutputs, triggerFile } from './lib/fixtures.mjs';
import { doubleClickLane } from './lib/page.mjs';

const KEY = '3c'.repeat(32);
const CONTROLLER = pairedSecureController({
  id: 'sim-secure-editor',
  name: 'ZELVO-5E01',
  serial: 'ZV-000501',
  key: KEY,
  rssi: -58,
  files: {
    '/controller.json': { id: 'controller-brava', peripherals: { outputs: switchingOutputs(4), intputs: [{ id: 'input1' }, { id: 'input2' }] } },
    '/show.json': { shows: [{ id: 0, name: 'Ambient', isEnabled: true, triggerType: 'manual', outputs: [] }] },
    '/trigger1.json': triggerFile('Front door', 4),
    '/trigger2.json': triggerFile('Window', 4),
  },
});

const clickButton = (session, label, scope = 'body') =>
  session.execute(
    `const b = Array.from(document.querySelector(arguments[0]).querySelectorAll('button')).find((x) => x.textContent.trim() === arguments[1]);
     if (!b || b.disabled) return false; b.click(); return true;`,
    [scope, label],
  );
const statusIs = (session, text) => session.execute("return document.querySelector('.se-status')?.textContent === arguments[0];", [text]);

describe('Show Editor over Bluetooth', () => {
  let session;
  const dir = join(env.outDir, 'showeditor-ble');
  const dataHome = join(dir, 'data');

  // The native side's log since the mark was written (debug_log flushes it).
  async function nativeLog(mark) {
    await invoke(session, 'debug_log', { message: `[e2e] ${mark}.` });
  }
  async function logSince(mark) {
    await invoke(session, 'debug_log', { message: '[e2e] reading the log.' });
    const log = await readFile(env.appStdout, 'utf8');
    return log.slice(log.lastIndexOf(`[e2e] ${mark}.`));
  }
  const sent = (log) => log.split('\n').filter((line) => line.startsWith('[v1] → '));

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    await seedPairedController({ dataHome: dataHome, devicesFile: join(dir, 'controllers.json'), controllers: [CONTROLLER], paired: CONTROLLER, key: KEY });
    session = await startApp();
  });

  after(async () => {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
  });

  test('edit, Send to Device, Play and Stop on a simulated secure controller', async () => {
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
      await saveScreenshot(session, 'showeditor-ble-not-loaded.png');
      throw error;
    }
    // The lanes can come before the trigger file does (the show's own, padded to
    // the controller's outputs); the first trigger is opened once it is read.
    const labels = () => session.execute("return [...document.querySelectorAll('.se-outputs .tl-name-button')].map((b) => b.textContent);");
    try {
      await waitFor("the first trigger's lanes", async () => (await labels()).join() === 'Lamp 1,Lamp 2,Lamp 3,Lamp 4', { timeoutMs: 20000 });
    } catch (error) {
      assert.deepEqual(await labels(), ['Lamp 1', 'Lamp 2', 'Lamp 3', 'Lamp 4']);
      throw error;
    }

    // Double-click two seconds into the 8 s show.
    await doubleClickLane(session, 2);
    await waitFor('the new event', () => session.execute("return document.querySelectorAll('[data-lane-id=\"output-1\"] [data-timeline-clip]').length === 1;"));
    assert.equal(await session.execute("return document.querySelector('.se-pill').textContent;"), 'Unsaved changes');

    await nativeLog('send');
    assert.ok(await clickButton(session, 'Send to Device', '.show-editor'));
    await waitFor('the save to complete', () => statusIs(session, `SAVE_FILE (trigger1.json) completed on ${CONTROLLER.name}.`), { timeoutMs: 20000 });
    assert.equal(await session.execute("return document.querySelector('.se-pill').textContent;"), 'Saved');
    // A staged upload: begin, chunks, end; the file cache then keeps the new trigger1.json.
    const afterSend = await logSince('send');
    assert.deepEqual(
      sent(afterSend).map((line) => line.split(' ').slice(2, 4).join(' ')).filter((step) => step.startsWith('SAVE_FILE')).filter((s, i, all) => all.indexOf(s) === i).map((s) => s.split(' ')[1]),
      ['begin', 'chunk', 'end'],
    );
    assert.match(afterSend, new RegExp(`\\[ble-cache\\] save: ${CONTROLLER.id} key=trigger1\\.json`));

    await nativeLog('play');
    await waitFor('Play to be available', () => clickButton(session, '▶ Play', '.show-editor'), { timeoutMs: 10000 });
    await waitFor('playback to start', () => statusIs(session, `Started show playback on ${CONTROLLER.name}.`), { timeoutMs: 10000 });
    await saveScreenshot(session, 'showeditor-ble-playing.png');
    const runs = sent(await logSince('play')).filter((line) => /RUN_TRIGGER/.test(line));
    assert.equal(runs.length, 1);
    assert.match(runs[0], /body=Some\("\{\\"trigger_id\\":0\}"\)/);

    await nativeLog('stop');
    await waitFor('Stop to be available', () => clickButton(session, '■ Stop', '.show-editor'), { timeoutMs: 10000 });
    await waitFor('playback to stop', () => statusIs(session, `Stopped playback and outputs on ${CONTROLLER.name}.`), { timeoutMs: 10000 });
    assert.equal(sent(await logSince('stop')).filter((line) => /STOP_ALL/.test(line)).length, 1);
  });
});

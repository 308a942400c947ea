// A live recording on the sample show (the shipped simulated controllers'
// first trigger, with events on every lane) starts by emptying the enabled
// lanes, as its arm prompt says: afterwards they hold only the presses
// recorded, and a lane that is switched off keeps its events. The copy here
// turns the last lane off and pairs a serial of its own.

import assert from 'node:assert/strict';
import { readFile, rm } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { env, saveScreenshot, seedPairedController, startApp, waitFor, waitForDevice } from './lib/app.mjs';

const KEY = '7f'.repeat(32);
const OFF_LANE = 'output-8';

// The driver hands objects over with their keys in an order of its own.
const inLaneOrder = (lanes) =>
  lanes && Object.fromEntries(Object.entries(lanes).sort(([a], [b]) => a.localeCompare(b, 'en', { numeric: true })));

describe('recording on the sample show', () => {
  const dir = join(env.outDir, 'showeditor-record');
  let session;
  let controller;
  let sampleShow;

  const js = (script, args = []) => session.execute(script, args);
  const probe = (script, args = []) => session.execute(script, args).catch(() => null);
  const keys = (...actions) => session.performActions([{ type: 'key', id: 'keyboard', actions }]);
  const click = (text, scope = 'document') =>
    waitFor(
      `the button "${text}"`,
      () =>
        js(
          `const b = [...${scope}.querySelectorAll('button')].find((e) => e.textContent === arguments[0]);
           if (!b || b.disabled) return false; b.click(); return true;`,
          [text],
        ),
      { timeoutMs: 15000 },
    );
  // Each lane's event ids, as the timeline shows them (a clip is named "output:<lane>:<event id>").
  const laneClips = () =>
    js(`const lanes = {};
        for (const row of document.querySelectorAll('.se-outputs [data-lane-id^="output-"]')) {
          const lane = row.getAttribute('data-lane-id');
          lanes[lane] = [...row.querySelectorAll('[data-timeline-clip]')].map((c) => c.getAttribute('data-timeline-clip').replace('output:' + lane + ':', ''));
        }
        return lanes;`).then(inLaneOrder);
  const pill = () => probe("return document.querySelector('.se-pill')?.textContent ?? null;");
  const footerButton = (text) => probe("return [...document.querySelectorAll('.se-footer button')].some((b) => b.textContent === arguments[0]);", [text]);

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    const sample = JSON.parse(await readFile(fileURLToPath(new URL('../../resources/sim/controllers.json', import.meta.url)), 'utf8'));
    const shipped = sample.find((entry) => entry.id === 'sim-secure-1');
    const files = structuredClone(shipped.files);
    sampleShow = files['/trigger1.json'].triggers[0];
    for (const output of sampleShow.outputs) {
      assert.ok(output.activationSequences.length > 0, `the sample show has events on ${output.outputId}`);
      if (output.outputId === OFF_LANE) output.enabled = false;
    }
    controller = {
      ...shipped,
      id: 'sim-secure-record',
      name: 'ZELVO-REC1',
      serial: 'ZV-000531',
      pairingMode: false,
      enrollmentSlots: 2,
      enrollmentKeys: [KEY],
      files: { ...files, '/system.json': { ...files['/system.json'], serial: 'ZV-000531' } },
    };
    await seedPairedController({ dataHome: join(dir, 'data'), devicesFile: join(dir, 'controllers.json'), controllers: [controller], paired: controller, key: KEY });
    session = await startApp();
  });

  after(async () => {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
  });

  test('the enabled lanes hold only the recorded presses afterwards; the lane switched off keeps its events', async () => {
    await waitForDevice(session, controller.id, 'the controller to connect', (s) => s.connectionState === 'connected', { timeoutMs: 40000, intervalMs: 200 });
    await js('document.querySelector(arguments[0]).click();', [`.sidebar-device[data-device-id="${controller.id}"]`]);
    const sampleIds = inLaneOrder(Object.fromEntries(sampleShow.outputs.map((o) => [o.outputId, o.activationSequences.map((s) => s.id)])));
    try {
      await waitFor(
        'the sample show in the Show Editor',
        async () => JSON.stringify(await probe("return document.querySelector('.se-outputs') ? 1 : null;").then((ok) => (ok ? laneClips() : null))) === JSON.stringify(sampleIds),
        { timeoutMs: 60000, intervalMs: 200 },
      );
    } catch (error) {
      await saveScreenshot(session, 'showeditor-record-not-loaded.png');
      throw new Error(`${error.message}: the lanes show ${JSON.stringify(await laneClips().catch(() => null))}`);
    }
    assert.equal(await pill(), 'Saved');
    await saveScreenshot(session, 'showeditor-record-before.png');

    await click('Record', "document.querySelector('.show-editor')");
    await waitFor('the record prompt', () => probe("return !!document.querySelector('.record-arm-prompt');"));
    await js('document.activeElement && document.activeElement.blur && document.activeElement.blur();');
    // Any key starts it; then output 1 held for about a second and output 3 for less. Output 8's key
    // holds nothing: its lane is off. The pauses are the lengths of the presses, not waits.
    await keys(
      { type: 'keyDown', value: 'a' },
      { type: 'keyUp', value: 'a' },
      { type: 'pause', duration: 300 },
      { type: 'keyDown', value: '1' },
      { type: 'pause', duration: 1000 },
      { type: 'keyUp', value: '1' },
      { type: 'pause', duration: 200 },
      { type: 'keyDown', value: '3' },
      { type: 'pause', duration: 700 },
      { type: 'keyUp', value: '3' },
      { type: 'keyDown', value: '8' },
      { type: 'pause', duration: 300 },
      { type: 'keyUp', value: '8' },
    );
    await saveScreenshot(session, 'showeditor-record-recording.png');
    // Stop, unless the recording already stopped by itself at the end of the show (a slow machine).
    if (await footerButton('Stop Recording')) await click('Stop Recording', "document.querySelector('.se-footer')");
    await waitFor('the recording to end', async () => (await footerButton('Record')) && !(await footerButton('Stop Recording')), { timeoutMs: 20000, intervalMs: 200 });

    const lanes = await laneClips();
    await saveScreenshot(session, 'showeditor-record-after.png');
    assert.deepEqual(Object.keys(lanes).sort(), Object.keys(sampleIds).sort());
    for (const [lane, ids] of Object.entries(lanes)) {
      if (lane === OFF_LANE) {
        assert.deepEqual(ids, sampleIds[lane], 'the lane switched off keeps its events');
      } else if (lane === 'output-1' || lane === 'output-3') {
        assert.equal(ids.length, 1, `${lane} holds its one recorded press: ${ids}`);
        assert.ok(!sampleIds[lane].includes(ids[0]), `${lane}'s event is the recorded one, not the sample's`);
      } else {
        assert.deepEqual(ids, [], `${lane} is emptied by the recording`);
      }
    }
    assert.equal(await pill(), 'Unsaved changes');
  });
});

// Sound from the SD card and overcurrent thresholds over Bluetooth, on a
// simulated secure controller with eight outputs (already paired with this
// computer): the Ambient Audio tab's Play, the Trigger Audio dialog's Play,
// a recording's trigger sound and Manual Testing's Play each make the controller
// play the file from its SD card, as the controller's record shows, and a
// threshold applied in the output options, whose list is too long for one
// sealed command, is written as the controller's settings file and read back.
// The sample controllers shipped for trying the application name the storage
// of each sound as a real controller's files do.

import assert from 'node:assert/strict';
import { readFile, rm } from 'node:fs/promises';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { env, saveScreenshot, seedPairedController, startApp, waitFor, waitForDevice } from './lib/app.mjs';

const KEY = '5d'.repeat(32);
const outputs = Array.from({ length: 8 }, (_, i) => ({ id: String(i + 1), type: 'switching' }));
const CONTROLLER = {
  kind: 'secure',
  id: 'sim-secure-sound',
  name: 'ZELVO-50D1',
  serial: 'ZV-000611',
  authModel: 3,
  pairingMode: false,
  rssi: -57,
  enrollmentSlots: 2,
  enrollmentKeys: [KEY],
  sdFiles: { '/ambient/wind.mp3': 482133, '/triggers/scream.mp3': 120448 },
  files: {
    '/system.json': { serial: 'ZV-000611', model: 'zelvo-brava' },
    '/controller.json': { id: 'controller-brava', peripherals: { outputs, audio: [{ id: 'audio1' }] } },
    '/show.json': {
      shows: [{ id: 0, name: 'Ambient', isEnabled: true, triggerType: 'manual', outputs: [], sounds: { ambient: { enabled: true, source: 'external', file: '/ambient/wind.mp3', mode: 'loop', volume: 45 } } }],
    },
    '/trigger1.json': {
      enabled: true,
      triggers: [
        {
          id: 1,
          name: 'Trigger1',
          duration: '8000',
          outputs: outputs.map((o) => ({ outputId: `output-${o.id}`, name: `Lamp ${o.id}`, enabled: true, activationSequences: [] })),
          sounds: { trigger: { enabled: true, source: 'external', file: '/triggers/scream.mp3', volume: 70 } },
        },
      ],
    },
    '/output_settings.json': { outputs: outputs.map((o) => ({ id: o.id, amp_threshold: 4.0 })) },
  },
};

test('the shipped sample controllers name the storage of every sound on their SD card', async () => {
  const shipped = JSON.parse(await readFile(fileURLToPath(new URL('../../resources/sim/controllers.json', import.meta.url)), 'utf8'));
  const sounds = [];
  for (const controller of shipped) {
    for (const [name, file] of Object.entries(controller.files ?? {})) {
      for (const show of [...(file.shows ?? []), ...(file.triggers ?? [])]) {
        for (const sound of Object.values(show.sounds ?? {})) {
          if (sound?.file) sounds.push({ at: `${controller.id}${name}`, file: sound.file, source: sound.source ?? null, onSd: sound.file in (controller.sdFiles ?? {}) });
        }
      }
    }
  }
  assert.ok(sounds.length >= 9, JSON.stringify(sounds));
  // Internal flash is what a sound without a source is written as: a file on the SD card must say so.
  assert.deepEqual(sounds.filter((s) => s.onSd && s.source !== 'external'), []);
});

describe('SD sound and thresholds over Bluetooth', () => {
  let session;
  const dir = join(env.outDir, 'sound-thresholds-ble');
  const js = (script, args = []) => session.execute(script, args);
  const textOf = (selector) => js('return document.querySelector(arguments[0])?.textContent ?? null;', [selector]);
  const click = (label, scope = 'body', timeoutMs = 20000) =>
    waitFor(`the button "${label}" in ${scope}`, () =>
      js(
        `const root = document.querySelector(arguments[0]);
         const b = root && [...root.querySelectorAll('button')].find((x) => x.textContent.trim() === arguments[1] || x.getAttribute('aria-label') === arguments[1]);
         if (!b || b.disabled) return false; b.click(); return true;`,
        [scope, label],
      ).catch(() => false),
    { timeoutMs, intervalMs: 100 });

  // Every text a status line shows from now on (a listing that finishes may write over a result at once).
  const recordTexts = (selector) =>
    js(
      `window.__e2eTexts = [];
       new MutationObserver(() => {
         const text = document.querySelector(arguments[0])?.textContent;
         if (text && window.__e2eTexts[window.__e2eTexts.length - 1] !== text) window.__e2eTexts.push(text);
       }).observe(document.body, { subtree: true, childList: true, characterData: true });`,
      [selector],
    );
  const shown = (text) => waitFor(`"${text}" on the status line`, () => js('return window.__e2eTexts.includes(arguments[0]);', [text]));
  const readJson = async (name) => JSON.parse((await readFile(join(dir, name), 'utf8').catch(() => '')) || '{}');
  // What the controller received since the application started.
  const received = async () => (await readJson('controllers.record.json'))[CONTROLLER.id] ?? [];
  const plays = async () => (await received()).filter((entry) => entry.command === 'PLAY_AUDIO');
  async function nextPlay(before, what) {
    const entry = await waitFor(what, async () => (await plays())[before] ?? null, { timeoutMs: 20000, intervalMs: 200 });
    return { ...entry, argument: JSON.parse(entry.argument) };
  }

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    await seedPairedController({ dataHome: join(dir, 'data'), devicesFile: join(dir, 'controllers.json'), controllers: [CONTROLLER], paired: CONTROLLER, key: KEY });
    session = await startApp();
    await waitForDevice(session, CONTROLLER.id, 'the controller to connect', (s) => s.connectionState === 'connected', { timeoutMs: 40000, intervalMs: 200 });
    await js('document.querySelector(arguments[0]).click();', [`.sidebar-device[data-device-id="${CONTROLLER.id}"]`]);
    await waitFor('the eight output lanes', () => js("return !!document.querySelector('[data-lane-id=\"output-8\"]');"), { timeoutMs: 60000 }).catch(async (error) => {
      await saveScreenshot(session, 'sound-ble-not-loaded.png');
      throw error;
    });
  });

  after(async () => {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
  });

  // First: the page's audio browser waits out a listing reply identical to one it
  // already took (the Show Editor's views list the same folder).
  test('Manual Testing plays a file picked from the SD card', async () => {
    const before = (await plays()).length;
    await js("document.querySelector('[data-tab=\"manual-testing\"]').click();");
    await click('Audio Controls', '.ws-panel');
    await click('Refresh', '.mt-browser');
    const entry = (name) => js("const b = [...document.querySelectorAll('.mt-browser-list button')].find((x) => x.querySelector('.mt-entry-name')?.textContent === arguments[0]); if (!b || b.disabled) return false; b.click(); return true;", [name]);
    await waitFor('the SD card listing', () => entry('ambient'), { timeoutMs: 20000, intervalMs: 200 });
    // The folder is listed once the browser says where it is.
    await waitFor('the ambient folder', async () => (await textOf('.mt-browser-where .muted'))?.trim() === '/ambient' && entry('wind.mp3'),
    { timeoutMs: 20000, intervalMs: 200 }).catch(async (error) => {
      await saveScreenshot(session, 'sound-ble-manual-listing.png');
      throw new Error(`${error.message}: ${await textOf('.ws-panel')}`);
    });
    await recordTexts('.mt-status');
    await click('▶ Play', '.mt-play-row');
    const play = await nextPlay(before, 'the controller to play the picked file');
    assert.deepEqual(play.argument, { path: '/ambient/wind.mp3', storage: 'external' });
    assert.equal(play.ok, true);
    await shown('Playing wind.mp3.');
    await js("document.querySelector('[data-tab=\"show-editor\"]').click();");
  });

  test('the Ambient Audio tab plays the ambient file from the SD card and says so beside Play', async () => {
    const before = (await plays()).length;
    await click('Ambient Audio', '.show-editor .se-tablist');
    await recordTexts('.se-ambient .tp-status');
    await click('▶ Play', '.se-ambient');
    const play = await nextPlay(before, 'the controller to play the ambient file');
    assert.deepEqual(play.argument, { path: '/ambient/wind.mp3', storage: 'external' });
    assert.equal(play.ok, true);
    await shown(`Playing wind.mp3 on ${CONTROLLER.name}.`);
    await saveScreenshot(session, 'sound-ble-ambient-play.png');
  });

  test('the Trigger Audio dialog previews the trigger file from the SD card', async () => {
    const before = (await plays()).length;
    await click('Trigger1', '.show-editor .se-tablist');
    await click('Edit', '.show-editor');
    await waitFor('the Trigger Audio dialog', async () => (await textOf('.se-audio-dialog h2')) === 'Trigger Audio');
    // The label names the storage that Play (and a recording) take the file from.
    assert.equal(await textOf('.se-audio-dialog .se-card .muted'), 'SD Card · /triggers/scream.mp3');
    await recordTexts('.se-audio-dialog .tp-status');
    await click('▶ Play', '.se-audio-dialog');
    const play = await nextPlay(before, 'the controller to play the trigger file');
    assert.deepEqual(play.argument, { path: '/triggers/scream.mp3', storage: 'external' });
    assert.equal(play.ok, true);
    await shown(`Playing scream.mp3 on ${CONTROLLER.name}.`);
    await saveScreenshot(session, 'sound-ble-trigger-play.png');
    const stops = async () => (await received()).filter((entry) => entry.command === 'STOP_AUDIO').length;
    const stopsBefore = await stops();
    await click('Close', '.se-audio-dialog');
    // Closing the dialog ends the preview it started.
    await waitFor('the preview stopped with the dialog', async () => (await stops()) > stopsBefore, { timeoutMs: 20000, intervalMs: 200 });
  });

  test('a recording plays the trigger sound from the storage the dialog names', async () => {
    const before = (await plays()).length;
    const keys = (...actions) => session.performActions([{ type: 'key', id: 'keyboard', actions }]);
    await click('Record', '.show-editor');
    await waitFor('the record prompt', () => js("return !!document.querySelector('.record-arm-prompt');"));
    await keys({ type: 'keyDown', value: 'a' }, { type: 'keyUp', value: 'a' });
    const play = await nextPlay(before, 'the recording to play the trigger sound');
    assert.deepEqual(play.argument, { path: '/triggers/scream.mp3', storage: 'external' });
    assert.equal(play.ok, true);
    await click('Stop Recording', '.show-editor');
  });

  test('a threshold of an eight-output controller is saved as its settings file and read back', async () => {
    await js("document.querySelector('[data-tab=\"show-editor\"]').click();");
    await click('Trigger1', '.show-editor .se-tablist');
    await click('Options for Lamp 3', '.show-editor');
    await waitFor('the threshold the controller holds', () => js("return document.querySelector('#se-threshold-field')?.value === '4.00';"), { timeoutMs: 20000 });
    await js(
      `const el = document.querySelector('#se-threshold-field');
       Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, '2.5');
       el.dispatchEvent(new Event('input', { bubbles: true }));`,
    );
    await click('Apply', '.se-options-dialog');
    await waitFor('the restart note and the value read back', () =>
      js(`return [...document.querySelectorAll('.se-options-dialog [role=status]')].some((e) => e.textContent === 'Saved. This takes effect after the device restarts.')
                 && document.querySelector('#se-threshold-field')?.value === '2.50';`),
    { timeoutMs: 20000, intervalMs: 200 }).catch(async (error) => {
      await saveScreenshot(session, 'thresholds-ble-failed.png');
      throw new Error(`${error.message}: ${await textOf('.se-options-dialog')}`);
    });
    assert.equal(await js("return document.querySelector('.se-options-dialog [role=alert]');"), null, 'no failure is shown');
    await saveScreenshot(session, 'thresholds-ble-saved.png');

    // The controller keeps the file in flash: the same settings JSON, keys in order.
    const kept = await waitFor('the state file to hold the settings', async () => {
      const text = (await readJson('controllers.state.json'))[CONTROLLER.id]?.files?.['/output_settings.json'];
      return text && JSON.parse(text).outputs[2].amp_threshold === 2.5 ? text : null;
    });
    const expected = outputs.map((o) => `{"id":"${o.id}","amp_threshold":${o.id === '3' ? 2.5 : 4}}`).join(',');
    assert.equal(kept, `{"outputs":[${expected}]}`);
    const commands = (await received()).map((entry) => entry.command);
    assert.ok(commands.includes('SAVE_FILE'), JSON.stringify(commands));
    assert.ok(!commands.includes('SET_OUTPUT_SETTINGS'), 'the command that cannot carry eight outputs is not sent');
    await click('Done', '.se-options-dialog');
  });
});

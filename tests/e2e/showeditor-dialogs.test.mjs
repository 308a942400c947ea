// The Show Editor's dialogs and the show's ambient sound in the real window.
// On a simulated secure controller the output options dialog reads the
// overcurrent thresholds with GET_OUTPUT_SETTINGS, writes the padded list with
// SET_OUTPUT_SETTINGS (the controller keeps it, the next read shows it), and
// switches the live-tested output off when it closes. On the demo controller
// the Ambient Audio tab browses a local folder, builds a custom order and
// Apply writes it into show.json.

import assert from 'node:assert/strict';
import { rm } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { env, invoke, logMarks, saveScreenshot, seedPairedController, startApp, waitFor, waitForDevice } from './lib/app.mjs';
import { pairedSecureController, switchingOutputs, triggerFile } from './lib/fixtures.mjs';

const KEY = '5d'.repeat(32);
const CONTROLLER = pairedSecureController({
  id: 'sim-secure-dialogs',
  name: 'ZELVO-5D01',
  serial: 'ZV-000561',
  key: KEY,
  rssi: -55,
  files: {
    '/controller.json': { id: 'controller-brava', peripherals: { outputs: switchingOutputs(4), intputs: [{ id: 'input1' }] } },
    '/show.json': { shows: [{ id: 0, name: 'Ambient', isEnabled: true, triggerType: 'manual', outputs: [] }] },
    '/trigger1.json': triggerFile('Front door', 4),
    // Thresholds for the first two outputs only.
    '/output_settings.json': { outputs: [{ id: '1', amp_threshold: 2 }, { id: '2', amp_threshold: 3 }] },
  },
});

const DEMO = 'demo-zelvo-brava';

function silentMp3(seconds) {
  const frame = Buffer.alloc(576);
  frame.set([0xff, 0xfb, 0x98, 0xc0]);
  return Buffer.concat(Array.from({ length: Math.ceil(seconds / 0.036) }, () => frame));
}

const clickButton = (session, label, scope = 'body') =>
  session.execute(
    `const b = Array.from(document.querySelectorAll(arguments[0] + ' button')).find((x) => x.textContent.trim() === arguments[1] || x.getAttribute('aria-label') === arguments[1] || x.title === arguments[1]);
     if (!b || b.disabled) return false; b.click(); return true;`,
    [scope, label],
  );
const textOf = (session, selector) => session.execute('return document.querySelector(arguments[0])?.textContent ?? null;', [selector]);
const setInput = (session, selector, value) =>
  session.execute(
    `const el = document.querySelector(arguments[0]); if (!el) return false;
     Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, arguments[1]);
     el.dispatchEvent(new Event('input', { bubbles: true })); return true;`,
    [selector, value],
  );
const statusIs = (session, text) => session.execute("return document.querySelector('.se-status, [role=status]')?.textContent === arguments[0] || [...document.querySelectorAll('[role=status]')].some((e) => e.textContent === arguments[0]);", [text]);

describe('Show Editor dialogs and show audio', () => {
  let session;
  const dir = join(env.outDir, 'showeditor-dialogs');

  const mark = (name) => logMarks(session).mark(name);
  const sentSince = (name) => logMarks(session).sentSince(name);

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    await seedPairedController({ dataHome: join(dir, 'data'), devicesFile: join(dir, 'controllers.json'), controllers: [CONTROLLER], paired: CONTROLLER, key: KEY });
    session = await startApp();
  });

  after(async () => {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
  });

  test('output options read and write the thresholds and switch the live test off on close', async () => {
    await waitForDevice(session, CONTROLLER.id, 'the controller to connect', (s) => s.connectionState === 'connected', { timeoutMs: 40000, intervalMs: 200 });
    await session.execute('document.querySelector(arguments[0]).click();', [`.sidebar-device[data-device-id="${CONTROLLER.id}"]`]);
    try {
      await waitFor('the four output lanes', () => session.execute("return !!document.querySelector('[data-lane-id=\"output-4\"]');"), { timeoutMs: 60000 });
    } catch (error) {
      await saveScreenshot(session, 'showeditor-dialogs-not-loaded.png');
      throw error;
    }

    await mark('options');
    await waitFor('the options of output 3 to open', () => clickButton(session, 'Options for Lamp 3', '.show-editor'), { timeoutMs: 20000 });
    await waitFor('the threshold beyond the device list', () =>
      session.execute("return document.querySelector('#se-threshold-field')?.value === '1.40';"),
      { timeoutMs: 20000 },
    );
    assert.equal(await textOf(session, '.se-options-dialog h2'), 'Lamp 3');
    assert.ok((await sentSince('options')).some((line) => / GET_OUTPUT_SETTINGS/.test(line)));

    // Apply 2.5 for output 3: the written list keeps the two read values.
    assert.ok(await setInput(session, '#se-threshold-field', '2.5'));
    await mark('apply');
    assert.ok(await clickButton(session, 'Apply', '.se-options-dialog'));
    await waitFor('the threshold read back', async () => {
      const sent = await sentSince('apply');
      const read = sent.findIndex((line) => / SET_OUTPUT_SETTINGS/.test(line));
      return read >= 0 && sent.slice(read).some((line) => / GET_OUTPUT_SETTINGS/.test(line)) &&
        (await session.execute("return document.querySelector('#se-threshold-field')?.value === '2.50' && !document.querySelector('.se-options-dialog [role=alert]');"));
    }, { timeoutMs: 20000 });
    const write = (await sentSince('apply')).find((line) => / SET_OUTPUT_SETTINGS/.test(line));
    assert.match(write, /\\"amp_threshold\\":2\}.*\\"amp_threshold\\":3\}.*\\"id\\":\\"3\\",\\"amp_threshold\\":2\.5/);

    // A bad value is refused in the dialog and nothing is written.
    assert.ok(await setInput(session, '#se-threshold-field', '10.01'));
    assert.ok(await clickButton(session, 'Apply', '.se-options-dialog'));
    await waitFor('the range error', async () => (await textOf(session, '.se-options-dialog [role=alert]')) === 'Must be 0–10 A (0 = disabled).');

    // Live test: on, read the draw the controller reports for an energised output.
    assert.ok(await clickButton(session, 'Turn ON', '.se-options-dialog'));
    await waitFor('the output on', async () => (await textOf(session, '.se-live-state')) === 'ON', { timeoutMs: 15000 });
    await waitFor('the current reading', async () => {
      await clickButton(session, '⚡ Get Current', '.se-options-dialog');
      return (await textOf(session, '.se-live-amps')) === '0.42 A';
    }, { timeoutMs: 15000, intervalMs: 500 });
    await saveScreenshot(session, 'showeditor-output-options.png');

    await mark('close');
    assert.ok(await clickButton(session, 'Done', '.se-options-dialog'));
    await waitFor('the output switched off on close', async () => (await logMarks(session).offsSince('close', 'OUTPUT_OFF')).length > 0, { timeoutMs: 15000 });

    // The controller agrees: reopened, the output draws nothing and keeps 2.50.
    assert.ok(await clickButton(session, 'Options for Lamp 3', '.show-editor'));
    await waitFor('the kept threshold', () => session.execute("return document.querySelector('#se-threshold-field')?.value === '2.50';"), { timeoutMs: 20000 });
    await waitFor('no current drawn', async () => {
      await clickButton(session, '⚡ Get Current', '.se-options-dialog');
      return (await textOf(session, '.se-live-amps')) === '0.00 A';
    }, { timeoutMs: 15000, intervalMs: 500 });
    assert.equal(await textOf(session, '.se-live-state'), 'OFF');
    assert.ok(await clickButton(session, 'Close', '.se-options-dialog'));

    // The library dialogs open from the footer menus.
    assert.ok(await clickButton(session, 'Save Trigger As ▾', '.show-editor'));
    assert.ok(await clickButton(session, 'To Device Library', '.show-editor'));
    await waitFor('the save prompt', async () => (await textOf(session, '.se-library-dialog h2')) === 'Save to Device Library');
    assert.ok(await setInput(session, '.se-library-dialog input', 'abcdefghijklmnopqr'));
    await waitFor('the length check', async () => (await textOf(session, '.se-library-dialog [role=alert]')) === '23 characters; the device allows 22.');
    assert.ok(await setInput(session, '.se-library-dialog input', 'porch'));
    await waitFor('Save enabled', () => session.execute("return [...document.querySelectorAll('.se-library-dialog button')].some((b) => b.textContent === 'Save' && !b.disabled);"), { timeoutMs: 15000 });
    await saveScreenshot(session, 'showeditor-save-library.png');
    assert.ok(await clickButton(session, 'Save', '.se-library-dialog'));
    await waitFor('the library save', async () => (await textOf(session, '.se-status'))?.startsWith('Saved /trigger/porch.json'), { timeoutMs: 30000 });

    assert.ok(await clickButton(session, 'Open Trigger From ▾', '.show-editor'));
    await waitFor('From Device Library', () => clickButton(session, 'From Device Library', '.show-editor'));
    await waitFor('the saved trigger in the library', () =>
      session.execute("return [...document.querySelectorAll('.se-library-list button')].map((b) => b.textContent).includes('porch');"),
      { timeoutMs: 20000 },
    );
    await saveScreenshot(session, 'showeditor-device-library.png');
    assert.ok(await clickButton(session, 'Close', '.se-library-dialog'));
  });

  test('the demo ambient panel plays a custom order from a local folder, written by Apply', async () => {
    await session.execute('document.querySelector(arguments[0]).click();', [`.sidebar-device[data-device-id="${DEMO}"]`]);
    await waitFor('the demo Show Editor', () => clickButton(session, 'Ambient Audio', '.show-editor .se-tablist'), { timeoutMs: 30000 });
    await waitFor('the local folder chooser', () => session.execute("return !!document.querySelector('input[data-local-folder-input]');"), { timeoutMs: 15000 });
    const picked = await session.execute('return window.__zelvoAutomation.pickLocalFolder(arguments[0]);', [
      [
        { relativePath: 'Porch/rain.mp3', base64: silentMp3(2).toString('base64') },
        { relativePath: 'Porch/wind.mp3', base64: silentMp3(2).toString('base64') },
        { relativePath: 'Porch/fx/howl.mp3', base64: silentMp3(1).toString('base64') },
      ],
    ]);
    assert.ok(picked);
    await waitFor('the folder listed', async () => (await textOf(session, '.se-folder-name')) === 'Porch' && (await clickButton(session, 'Directory', '.se-ambient')));
    assert.ok(await clickButton(session, 'Custom order', '.se-ambient'));
    assert.equal(await textOf(session, '.se-playlist .se-hint'), 'Click files on the left to add them.');

    await waitFor('wind in the browser', () => clickButton(session, 'Add wind.mp3 to playlist', '.se-playlist-split'));
    assert.ok(await clickButton(session, 'Add rain.mp3 to playlist', '.se-playlist-split'));
    assert.ok(await clickButton(session, 'Open /fx', '.se-playlist-split'));
    await waitFor('the sub-folder', () => clickButton(session, 'Add howl.mp3 to playlist', '.se-playlist-split'));
    // rain first, then wind, then howl.
    assert.ok(await session.execute("const b = document.querySelectorAll('.se-playlist li')[1].querySelector('button[aria-label=\"Move up\"]'); b.click(); return true;"));
    const order = await session.execute("return [...document.querySelectorAll('.se-playlist li .se-entry-meta')].map((e) => e.textContent);");
    assert.deepEqual(order, ['/rain.mp3', '/wind.mp3', '/fx/howl.mp3']);
    assert.equal(await textOf(session, '.se-playlist-head .muted'), '3 tracks');
    await saveScreenshot(session, 'showeditor-ambient-custom.png');

    assert.ok(await clickButton(session, 'Apply', '.se-ambient'));
    await waitFor('show.json written', async () => {
      const reply = await session.executeAsync(
        'const done = arguments[arguments.length - 1]; window.__zelvoAutomation.demo("read_file", { file: "show.json" }).then(done, (e) => done({ failed: String(e) }));',
        [],
      );
      if (reply.status !== 'ok') return false;
      const ambient = JSON.parse(typeof reply.data === 'string' ? reply.data : JSON.stringify(reply.data)).shows[0].sounds?.ambient;
      return ambient?.mode === 'custom' ? ambient : false;
    }, { timeoutMs: 15000 }).then((ambient) => {
      assert.deepEqual(ambient.order, ['/rain.mp3', '/wind.mp3', '/fx/howl.mp3']);
      assert.equal(ambient.directory, '/');
      assert.equal(ambient.file, null);
    });

    // The trigger audio dialog of a trigger tab, on the same folder.
    await session.execute("document.querySelector('.show-editor .se-tablist button').click();");
    await waitFor('the trigger audio Edit button', () => clickButton(session, 'Edit', '.show-editor'), { timeoutMs: 15000 });
    await waitFor('the trigger audio dialog', async () => (await textOf(session, '.se-audio-dialog h2')) === 'Trigger Audio');
    await saveScreenshot(session, 'showeditor-trigger-audio.png');
    assert.ok(await clickButton(session, 'Close', '.se-audio-dialog'));
  });
});

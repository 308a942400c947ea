// Show files and sound in the real window: a show saved as an encrypted show
// file opens again (the file dialogs answered from a script), and the demo
// controller sounds a trigger from a local folder of two MP3 files through the
// web view's media elements.

import assert from 'node:assert/strict';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { env, invoke, startApp, waitFor } from './lib/app.mjs';

// Silent MPEG-1 Layer III at 32 kHz, 128 kbit/s, mono: every frame is a header,
// empty side information and no main data, 576 bytes and 36 ms long.
function silentMp3(seconds) {
  const frame = Buffer.alloc(576);
  frame.set([0xff, 0xfb, 0x98, 0xc0]);
  return Buffer.concat(Array.from({ length: Math.ceil(seconds / 0.036) }, () => frame));
}

// Media elements keep their volume as a single-precision float.
const assertNear = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 1e-6, `${what}: ${actual}, not ${expected}`);

const SHOW = {
  shows: [{ id: 0, name: 'Haunted Porch', duration: '4000', isEnabled: true, triggerType: 'manual', sounds: { ambient: { file: 'ambient.mp3' } } }],
};

describe('show files and sound', () => {
  let session;
  const dir = join(env.outDir, 'showfiles');
  const script = join(dir, 'dialog-script.txt');
  const saved = join(dir, 'Haunted Porch.zvs');

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    await mkdir(dir, { recursive: true });
    // Save, open, then a dismissed save and a dismissed open.
    await writeFile(script, [saved, saved, '', ''].join('\n') + '\n');
    await writeFile(env.appEnv, `ZELVO_DIALOG_SCRIPT='${script}'\n`);
    session = await startApp();
  });

  after(async () => {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
  });

  test('a show saved to a .zvs file opens again, sealed on disk; dismissed dialogs answer null', async () => {
    const contents = JSON.stringify(SHOW);
    const save = await invoke(session, 'save_show_container_to_disk', { defaultName: 'trigger1.zvs', contents });
    assert.deepEqual(save, { ok: true, value: saved });
    const bytes = await readFile(saved);
    assert.ok(bytes.length > contents.length / 2, 'the file holds the show');
    assert.ok(!bytes.includes('Haunted Porch'), 'the show is not readable on disk');

    const open = await invoke(session, 'open_show_file_from_disk', {});
    assert.deepEqual(open, { ok: true, value: { name: 'Haunted Porch.zvs', json: contents } });

    assert.deepEqual(await invoke(session, 'save_show_container_to_disk', { defaultName: 'x.zvs', contents }), { ok: true, value: null });
    assert.deepEqual(await invoke(session, 'open_show_file_from_disk', {}), { ok: true, value: null });
  });

  test('the demo controller plays a trigger sound from the local folder, pausing the ambient meanwhile', async () => {
    const port = await session.execute('return typeof window.__zelvoAutomation === "object";');
    assert.ok(port, 'the page offers its automation port under WebDriver');
    const folder = await session.execute('return window.__zelvoAutomation.loadLocalMusicFolder(arguments[0]);', [
      [
        { relativePath: 'Props/ambient.mp3', base64: silentMp3(8).toString('base64') },
        { relativePath: 'Props/fx/scream.mp3', base64: silentMp3(3).toString('base64') },
      ],
    ]);
    assert.deepEqual(folder, { folder: 'Props', trackCount: 2 });

    const demo = (command, args = {}) =>
      session.executeAsync(
        'const done = arguments[arguments.length - 1]; window.__zelvoAutomation.demo(arguments[0], arguments[1]).then(done, (e) => done({ failed: String(e) }));',
        [command, args],
      );
    const audio = () => session.execute('return window.__zelvoAutomation.audio();');

    const showJson = { shows: [{ ...SHOW.shows[0], sounds: { ambient: { enabled: true, file: 'ambient.mp3', volume: 40 } } }] };
    assert.equal((await demo('write_file', { file: 'show.json', content: JSON.stringify(showJson) })).status, 'ok');
    assert.equal((await demo('run_show')).status, 'ok');
    const ambient = await waitFor('the ambient sound to play', async () => {
      const { ambient: a } = await audio();
      return !a.paused && a.currentTime > 0.2 ? a : null;
    });
    assert.match(ambient.src, /^blob:/);
    assert.equal(ambient.loop, true);
    assertNear(ambient.volume, 0.4, 'the ambient volume');

    const trigger = {
      triggers: [
        {
          id: 1,
          name: 'Trigger1',
          isEnabled: true,
          triggerType: 'manual',
          duration: '3000',
          showDuration: '3000',
          outputs: [{ outputId: 'output-1', name: '', enabled: true, activationSequences: [{ id: 's', start: 0.3, duration: 2 }] }],
          sounds: { trigger: { enabled: true, file: 'fx/scream.mp3', volume: 70, activationSequences: [{ id: 't', start: 0.3, duration: 1.5 }] } },
        },
      ],
    };
    assert.equal((await demo('write_file', { file: 'trigger1.json', content: JSON.stringify(trigger) })).status, 'ok');
    assert.equal((await demo('run_trigger', { trigger: 0 })).status, 'ok');

    const during = await waitFor('the trigger sound to play', async () => {
      const state = await audio();
      return !state.trigger.paused && state.trigger.currentTime > 0.3 ? state : null;
    });
    assert.match(during.trigger.src, /^blob:/);
    assert.notEqual(during.trigger.src, ambient.src);
    assertNear(during.trigger.volume, 0.7, 'the trigger volume');
    assert.ok(during.trigger.readyState >= 2, `the trigger sound has data (readyState ${during.trigger.readyState})`);
    assert.equal(during.trigger.error, null);
    assert.equal(during.ambient.paused, true, 'the ambient waits while the trigger sounds');

    const afterwards = await waitFor('the ambient sound to resume', async () => {
      const state = await audio();
      return state.trigger.paused && !state.ambient.paused ? state : null;
    });
    assert.ok(afterwards.trigger.currentTime < 0.1, 'the trigger sound was rewound');

    assert.equal((await demo('stop_all')).status, 'ok');
    const stopped = await audio();
    assert.equal(stopped.ambient.paused, true);
    assert.equal(stopped.trigger.paused, true);

    // A screen's preview plays the track of that path here, follows the volume
    // and stops on a stop; a path the folder lacks is refused, not "played".
    assert.equal((await demo('play_audio', { file: '/fx/scream.mp3', storage: 'local' })).status, 'ok');
    const previewing = await waitFor('the preview to play', async () => {
      const state = await audio();
      return !state.trigger.paused && state.trigger.currentTime > 0.1 ? state : null;
    });
    assert.equal(previewing.trigger.src, during.trigger.src);
    assert.equal((await demo('audio_control', { action: 'volume', value: 25 })).status, 'ok');
    assertNear((await audio()).trigger.volume, 0.25, 'the preview volume');
    assert.equal((await demo('audio_control', { action: 'stop' })).status, 'ok');
    assert.equal((await audio()).trigger.paused, true, 'a stop stops the preview');
    const missing = await demo('play_audio', { file: '/triggers/thunder.mp3', storage: 'external' });
    assert.deepEqual([missing.status, missing.detail], ['error', '/triggers/thunder.mp3 is not in the music folder chosen on this computer']);
  });
});

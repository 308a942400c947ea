// The demo controller in the real window: always among the managed devices, on
// WiFi from the start, answered inside the page, and it opens like any other.
// Its Demo Device tab takes an MP3 from this computer for the ambient track,
// and the ambient program plays it.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { saveScreenshot, startApp, waitFor } from './lib/app.mjs';
import { pageOf } from './lib/page.mjs';

const DEMO = 'demo-zelvo-brava';
// Silent MPEG-1 Layer III frames (header only), 576 bytes each, about 36 ms apiece.
const silentMp3 = (seconds) => {
  const frame = Buffer.alloc(576);
  frame.set([0xff, 0xfb, 0x98, 0xc0]);
  return Buffer.concat(Array.from({ length: Math.ceil(seconds / 0.036) }, () => frame));
};
const row = (list) => `ul[aria-label="${list}"] [data-device-id="${DEMO}"]`;

describe('demo controller', () => {
  let session;

  before(async () => {
    session = await startApp();
  });

  after(async () => {
    if (session) await session.delete();
  });

  test('is listed online over WiFi with the signal its simulator reports', async () => {
    await waitFor(
      'the demo controller online with its WiFi signal',
      () =>
        session.execute(
          'const r = document.querySelector(arguments[0]); const s = r && r.querySelector(".dm-signal"); return s ? s.getAttribute("title") : null;',
          [row('Online devices')],
        ),
      { timeoutMs: 15000 },
    ).then((title) => assert.match(title, /^Signal: \w+ \(-52 dBm\) via WiFi$/));
    const badge = await session.execute('return document.querySelector(arguments[0] + " .sidebar-device-badge").textContent;', [
      row('Online devices'),
    ]);
    assert.equal(badge, 'Demo');
  });

  test('opens in the workspace', async () => {
    await session.execute('document.querySelector(arguments[0]).click();', [row('Online devices')]);
    await waitFor('the workspace of the demo controller', () =>
      session.execute("const h = document.querySelector('.workspace h1'); return h && h.textContent === 'Demo Controller (Brava)';"),
    );
    await waitFor('its WiFi route to be shown as connected', () =>
      session.execute("return document.querySelector('.workspace-state').textContent === 'connected · WiFi';"),
    );
    const pressed = await session.execute('return document.querySelector(arguments[0]).getAttribute("aria-pressed");', [
      row('Online devices'),
    ]);
    assert.equal(pressed, 'true');
    await saveScreenshot(session, 'demo-open.png');
  });

  test('the Demo Device tab sets an ambient track that the ambient program plays', async () => {
    const page = pageOf(session);
    await page.openTab('Demo Device');
    const slot = '.demo-audio [data-audio-slot="ambient"]';
    await waitFor('the audio rows', () => session.execute('return document.querySelector(arguments[0])?.textContent.includes("No file set");', [slot]));
    // The picker's button would open the desktop's chooser; the test answers its input instead.
    assert.ok(await session.execute('return [...document.querySelectorAll(arguments[0] + " button")].some((b) => b.textContent === "Set MP3…");', [slot]));
    const picked = await session.execute('return window.__zelvoAutomation.pickFiles(arguments[0], arguments[1]);', [
      `${slot} input[type=file]`,
      [{ relativePath: 'Crypt Wind.mp3', base64: silentMp3(6).toString('base64') }],
    ]);
    assert.ok(picked, 'the ambient row has a file input');
    await waitFor('the chosen file in its row', () =>
      session.execute('const r = document.querySelector(arguments[0]); return r.textContent.includes("Crypt Wind.mp3") && r.textContent.includes("Change…");', [slot]),
    );
    await saveScreenshot(session, 'demo-audio-set.png');

    await page.click('Ambient on', '.demo-actions');
    const ambient = await waitFor('the ambient track to play', async () => {
      const { ambient: a } = await session.execute('return window.__zelvoAutomation.audio();');
      return !a.paused && a.currentTime > 0.2 ? a : null;
    });
    assert.match(ambient.src, /^blob:/);
    assert.equal(ambient.loop, true);
    assert.equal(ambient.error, null);

    await page.click('Ambient off', '.demo-actions');
    await waitFor('the ambient track to stop', async () => (await session.execute('return window.__zelvoAutomation.audio();')).ambient.paused);
    await page.click('Clear', slot);
    await waitFor('the row emptied', () => session.execute('return document.querySelector(arguments[0]).textContent.includes("No file set");', [slot]));
  });
});

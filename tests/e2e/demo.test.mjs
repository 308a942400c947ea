// The demo controller in the real window: always among the managed devices, on
// WiFi from the start, answered inside the page, and it opens like any other.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { saveScreenshot, startApp, waitFor } from './lib/app.mjs';

const DEMO = 'demo-zelvo-brava';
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
});

// The window at its minimum size (1100 × 720) on the demo controller: the access
// point's password field shows its whole placeholder, Manual Testing shows no
// empty status box, and a device row cut by the sidebar names the whole device
// in its tooltip.

import assert from 'node:assert/strict';
import { rm } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';

import { env, saveScreenshot, startApp, waitFor } from './lib/app.mjs';

const DEMO_ROW = '.sidebar-device[data-device-id="demo-zelvo-brava"]';

describe('the window at its minimum size', () => {
  let session;
  const js = (script, args = []) => session.execute(script, args);
  // The tabs come back once the workspace has loaded the controller's files.
  const openTab = (tab) =>
    waitFor(`the ${tab} tab`, () =>
      js(
        `const b = document.querySelector(arguments[0]); if (!b) return false;
         if (b.getAttribute('aria-selected') !== 'true') b.click();
         return b.getAttribute('aria-selected') === 'true';`,
        [`[data-tab="${tab}"]`],
      ),
    { timeoutMs: 30000, intervalMs: 100 });

  before(async () => {
    session = await startApp();
    await session.setWindowRect({ width: 1100, height: 720 });
    // The window manager applies the size when it gets to it: on a loaded
    // machine the page may still be laid out at the default size.
    await waitFor('the window at its minimum size', () => js('return window.innerWidth <= 1100 && window.innerHeight <= 720;'), { timeoutMs: 20000 });
    await waitFor('the demo controller', () => js('return !!document.querySelector(arguments[0]);', [DEMO_ROW]), { timeoutMs: 20000 });
    await js('document.querySelector(arguments[0]).click();', [DEMO_ROW]);
    await waitFor('the workspace', () => js("return !!document.querySelector('[data-tab=\"wifi-settings\"]');"), { timeoutMs: 30000 });
  });

  after(async () => {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
  });

  test('the sidebar names the whole device in the tooltip of a row it cuts', async () => {
    // The name has what the row's signal reading leaves it. Before the first
    // probe of the demo's route has answered, and while a probe runs again, the
    // row shows no reading and the whole name fits: the cut is measured in the
    // same script that sees the reading (reading the widths lays the page out).
    const [shown, whole, title] = await waitFor(
      'the demo row with its signal reading',
      () =>
        js(
          `const row = document.querySelector(arguments[0]);
           if (!row || !row.querySelector('.dm-signal')) return null;
           const name = row.querySelector('.sidebar-device-name');
           return [name.clientWidth, name.scrollWidth, name.title];`,
          [DEMO_ROW],
        ),
      { timeoutMs: 30000, intervalMs: 100 },
    );
    assert.ok(whole > shown, `the row cuts the name (${whole} > ${shown} px)`);
    assert.equal(title, 'Demo Controller (Brava)');
  });

  test('the access point password field shows its whole placeholder', async () => {
    await openTab('wifi-settings');
    await waitFor('the access point mode', () =>
      js("const l = [...document.querySelectorAll('label')].find((x) => x.textContent.trim() === 'Access Point'); if (!l) return false; l.click(); return !!document.querySelector('#wifi-ap-password');"),
    );
    const [text, room] = await js(
      `const input = document.querySelector('#wifi-ap-password');
       const style = getComputedStyle(input);
       const context = document.createElement('canvas').getContext('2d');
       context.font = style.font;
       const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
       return [context.measureText(input.placeholder).width, room];`,
    );
    await saveScreenshot(session, 'min-size-access-point.png');
    assert.ok(text <= room, `the placeholder (${text} px) fits the field (${room} px)`);
  });

  test('Manual Testing shows no status box while it has nothing to say', async () => {
    await openTab('manual-testing');
    // The line may hold a text of the whole device by now: an empty copy beside it shows the empty look.
    const [filled, empty] = await waitFor('the status line', () =>
      js(`const s = document.querySelector('.mt-status'); if (!s) return null;
          const copy = s.cloneNode(false); s.after(copy);
          const looks = [s.textContent === '' ? null : getComputedStyle(s).backgroundColor, getComputedStyle(copy).backgroundColor];
          copy.remove(); return looks;`),
    );
    await saveScreenshot(session, 'min-size-manual-testing.png');
    assert.match(empty, /^rgba\(0, 0, 0, 0\)$|^transparent$/, 'an empty line draws no box');
    if (filled !== null) assert.doesNotMatch(filled, /^rgba\(0, 0, 0, 0\)$/, 'a line with a text keeps its box');
  });
});

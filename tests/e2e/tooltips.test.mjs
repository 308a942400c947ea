// A dialog that opens under a resting pointer takes down the tooltip of the
// control it covers. The window's tooltips are the page's title attributes,
// drawn by GTK at the X pointer; WebDriver's pointer moves do not move that
// pointer, so xdotool does. The demo's ↺ Refresh after an unsaved edit asks
// "Discard unsaved changes to …?" while the pointer rests on Reboot; a tab opened
// while the pointer rests there takes the tooltip down too.

import assert from 'node:assert/strict';
import { rm } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';

import { captureScreen, env, execFile, startApp, waitFor } from './lib/app.mjs';

const DEMO = 'demo-zelvo-brava';
const REBOOT_TIP = 'Send REBOOT command to device';

// The X ids of the mapped tooltip windows (GTK marks their type for the window
// manager), or null when there is none.
async function mappedTooltips() {
  const { stdout } = await execFile('xwininfo', ['-root', '-children']);
  const ids = [...stdout.matchAll(/^\s+(0x[0-9a-f]+) /gm)].map((m) => m[1]);
  const found = [];
  for (const id of ids) {
    const [type, state] = await Promise.all([
      execFile('xprop', ['-id', id, '_NET_WM_WINDOW_TYPE']).then((r) => r.stdout, () => ''),
      execFile('xwininfo', ['-id', id]).then((r) => r.stdout, () => ''),
    ]);
    if (type.includes('_NET_WM_WINDOW_TYPE_TOOLTIP') && state.includes('IsViewable')) found.push(id);
  }
  return found.length ? found : null;
}

describe('tooltips and dialogs', () => {
  let session;
  before(async () => {
    session = await startApp();
  });
  after(async () => {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
  });

  // Moves the X pointer onto the middle of the element `selector` names; the
  // window has no manager, so it sits at the screen's origin.
  const pointAt = async (selector) => {
    const [x, y, offset] = await session.execute(
      `const r = document.querySelector(arguments[0]).getBoundingClientRect();
       return [r.x + r.width / 2, r.y + r.height / 2, window.outerHeight - window.innerHeight];`,
      [selector],
    );
    await execFile('xdotool', ['mousemove', String(Math.round(x)), String(Math.round(y + offset))]);
  };
  const clickButton = (scope, label) =>
    session.execute(
      `const b = [...document.querySelectorAll(arguments[0] + ' button')].find((x) => x.textContent.trim() === arguments[1]);
       if (!b) return false; b.click(); return true;`,
      [scope, label],
    );

  test('a dialog opened under the pointer hides the tooltip, and the next hover shows it again', async () => {
    const row = `ul[aria-label="Online devices"] [data-device-id="${DEMO}"]`;
    await waitFor('the demo controller', () => session.execute('return !!document.querySelector(arguments[0]);', [row]), {
      timeoutMs: 15000,
    });
    await session.execute('document.querySelector(arguments[0]).click();', [row]);
    await waitFor('the lanes', () => session.execute('return !!document.querySelector(\'[data-lane-id="output-8"]\');'), {
      timeoutMs: 20000,
    });
    assert.equal(await session.execute("return document.querySelector('.ws-reboot').title;"), REBOOT_TIP);
    assert.ok(await clickButton('.show-editor', 'Clear Triggers'), 'no Clear Triggers button');
    // The lanes hold events, so clearing them asks first.
    await waitFor('the clear question', () => session.execute('return !!document.querySelector(\'[role="dialog"]\');'));
    assert.ok(await clickButton('[role="dialog"]', 'Clear'), 'no Clear button');
    await waitFor('the question gone', () => session.execute('return !document.querySelector(\'[role="dialog"]\');'));

    await execFile('xdotool', ['mousemove', '5', '5']);
    await pointAt('.ws-reboot');
    const [tip] = await waitFor('the Reboot tooltip', mappedTooltips);

    assert.ok(await clickButton('.show-editor', '↺ Refresh'), 'no ↺ Refresh button');
    await waitFor('the discard question', () => session.execute('return !!document.querySelector(\'[role="dialog"]\');'));
    await waitFor('the tooltip to go', async () => !(await mappedTooltips())?.includes(tip)).catch(async (error) => {
      await captureScreen('tooltip-over-dialog.png');
      throw error;
    });

    assert.ok(await clickButton('[role="dialog"]', 'Keep editing'), 'no Keep editing button');
    await execFile('xdotool', ['mousemove', '5', '5']);
    await pointAt('.ws-reboot');
    await waitFor('the Reboot tooltip once more', mappedTooltips);
  });

  test('a control activated while the pointer rests takes the tooltip down', async () => {
    await execFile('xdotool', ['mousemove', '5', '5']);
    await pointAt('.ws-reboot');
    const [tip] = await waitFor('the Reboot tooltip', mappedTooltips);
    // Another tab opens (as Enter on a focused tab would) while the pointer stays put.
    await session.execute('document.querySelector(\'[data-tab="storage"]\').click();');
    await waitFor('the Storage panel', () => session.execute("return !!document.querySelector('#storage-title');"));
    await waitFor('the tooltip to go', async () => !(await mappedTooltips())?.includes(tip)).catch(async (error) => {
      await captureScreen('tooltip-after-activation.png');
      throw error;
    });
    await execFile('xdotool', ['mousemove', '5', '5']);
    await pointAt('.ws-reboot');
    await waitFor('the Reboot tooltip once more', mappedTooltips);
  });
});

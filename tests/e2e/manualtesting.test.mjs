// Manual Testing in the real window on the demo controller (eight outputs,
// answered inside the page): outputs switched and held, held outputs let go
// whenever the release could be missed, and the audio panel's volume.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { saveScreenshot, startApp, waitFor } from './lib/app.mjs';

const DEMO = 'demo-zelvo-brava';

describe('manual testing on the demo controller', () => {
  let session;
  const js = (script, args = []) => session.execute(script, args);
  const live = () => js('return window.__zelvoAutomation.demoLiveOutputs();');
  const status = () => js("const s = document.querySelector('.mt-status'); return s ? s.textContent : null;");
  const waitLive = (what, holds) => waitFor(what, async () => holds(await live()), { timeoutMs: 5000 });
  const clickButton = (text, scope = 'document') =>
    js(
      `const root = ${scope}; const b = [...root.querySelectorAll('button')].find((e) => e.textContent === arguments[0]);
       if (!b) return false; b.click(); return true;`,
      [text],
    );
  const row = (n) => `document.querySelector('[data-output-id="${n}"]')`;

  before(async () => {
    session = await startApp();
    await waitFor('the demo controller online', () =>
      js('return !!document.querySelector(arguments[0]);', [`ul[aria-label="Online devices"] [data-device-id="${DEMO}"]`]),
      { timeoutMs: 15000 },
    );
    await js('document.querySelector(arguments[0]).click();', [`[data-device-id="${DEMO}"]`]);
    await waitFor('the Manual Testing tab', () => js("const t = document.querySelector('[data-tab=\"manual-testing\"]'); if (!t) return false; t.click(); return true;"));
    await waitFor('the outputs of the demo controller', async () => (await js("return document.querySelectorAll('.mt-output-table tbody tr').length;")) === 8, {
      timeoutMs: 15000,
    });
  });

  after(async () => {
    if (session) await session.delete();
  });

  test('Turn ON and Turn OFF switch the controller output and its row', async () => {
    assert.deepEqual(await live(), []);
    assert.ok(await clickButton('Turn ON', row(1)));
    await waitLive('output 1 on', (active) => active.includes('output-1'));
    await waitFor('the row to read ON', async () => (await js(`return ${row(1)}.querySelector('.mt-state').textContent;`)) === 'ON');
    await waitFor('the status line', async () => (await status()) === 'Output 1 ON.');
    await saveScreenshot(session, 'manual-testing-outputs.png');
    assert.ok(await clickButton('Turn OFF', row(1)));
    await waitLive('output 1 off', (active) => !active.includes('output-1'));
    assert.equal(await status(), 'Output 1 OFF.');
  });

  test('a Momentary button holds its output while the pointer is down', async () => {
    const { x, y } = await js(
      `const r = document.querySelector('[data-output-id="3"] .mt-momentary').getBoundingClientRect();
       return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`,
    );
    await session.performActions([
      {
        type: 'pointer',
        id: 'mouse',
        parameters: { pointerType: 'mouse' },
        actions: [
          { type: 'pointerMove', origin: 'viewport', x, y },
          { type: 'pointerDown', button: 0 },
        ],
      },
    ]);
    await waitLive('output 3 held on', (active) => active.includes('output-3'));
    await session.performActions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerUp', button: 0 }] }]);
    await waitLive('output 3 released', (active) => !active.includes('output-3'));
    await session.releaseActions();
  });

  test('number keys hold outputs; losing the window or switching the sub-tab lets them go', async () => {
    const keys = (...actions) => session.performActions([{ type: 'key', id: 'keyboard', actions }]);
    await js('document.activeElement && document.activeElement.blur();');
    await keys({ type: 'keyDown', value: '2' });
    await waitLive('output 2 held by its key', (active) => active.includes('output-2'));
    await keys({ type: 'keyUp', value: '2' });
    await waitLive('output 2 released with its key', (active) => !active.includes('output-2'));

    await keys({ type: 'keyDown', value: '5' });
    await waitLive('output 5 held', (active) => active.includes('output-5'));
    await js("window.dispatchEvent(new Event('blur'));");
    await waitLive('output 5 let go when the window lost focus', (active) => !active.includes('output-5'));
    await keys({ type: 'keyUp', value: '5' });

    await keys({ type: 'keyDown', value: '8' });
    await waitLive('output 8 held', (active) => active.includes('output-8'));
    assert.ok(await clickButton('Audio Controls'));
    await waitLive('output 8 let go when the sub-tab changed', (active) => !active.includes('output-8'));
    await keys({ type: 'keyUp', value: '8' });
    await session.releaseActions();
    assert.deepEqual(await live(), []);
  });

  test('the audio panel sends the volume when the slider is let go', async () => {
    await waitFor('the audio controls', () => js("return !!document.querySelector('input[aria-label=\"Volume\"]');"));
    await js(
      `const slider = document.querySelector('input[aria-label="Volume"]');
       const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
       set.call(slider, '70');
       slider.dispatchEvent(new Event('input', { bubbles: true }));
       slider.dispatchEvent(new PointerEvent('pointerup', { bubbles: true }));`,
    );
    await waitFor('the volume sent', async () => (await status()) === 'Volume set to 70.');
    assert.match(await js("return document.querySelector('.mt-audio').textContent;"), /🔊 Volume70%/);
    await saveScreenshot(session, 'manual-testing-audio.png');
  });

  test('the DMX sub-tab says it needs Bluetooth on the WiFi demo', async () => {
    assert.ok(await clickButton('DMX'));
    await waitFor('the DMX controls', () => js("return !!document.querySelector('.mt-dmx');"));
    await js(
      `const slider = document.querySelector('.mt-dmx input[type="range"]');
       const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
       set.call(slider, '90');
       slider.dispatchEvent(new Event('input', { bubbles: true }));`,
    );
    await waitFor('the refusal', async () => (await status()) === 'DMX / lighting control is only available over Bluetooth.');
    await saveScreenshot(session, 'manual-testing-dmx.png');
  });
});

// Manual Testing over Bluetooth on a simulated secure controller (already paired
// with this computer) with an LED strip and DMX: an output switched on shows in
// the controller's current reading, the LED strip reads and changes its state,
// and DMX texts reach it.

import assert from 'node:assert/strict';
import { rm } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { env, saveScreenshot, seedPairedController, startApp, waitFor } from './lib/app.mjs';
import { openManualTesting } from './lib/page.mjs';

const KEY = '3c'.repeat(32);
const DEVICE = {
  kind: 'secure',
  id: 'sim-secure-lights',
  name: 'ZELVO-L1GH',
  serial: 'ZV-000321',
  authModel: 3,
  pairingMode: false,
  rssi: -55,
  enrollmentSlots: 2,
  enrollmentKeys: [KEY],
  files: {
    '/system.json': { serial: 'ZV-000321', model: 'zelvo-brava' },
    '/controller.json': {
      id: 'controller-lights',
      peripherals: {
        outputs: [1, 2, 3].map((n) => ({ id: String(n), type: 'switching' })),
        audio: [{ id: 'audio1' }],
        led: { pin: 5 },
        dmx: { channels: 512 },
      },
    },
    '/show.json': { shows: [{ id: 0, name: 'Ambient', isEnabled: true, triggerType: 'manual', outputs: [] }] },
  },
};

describe('manual testing over Bluetooth', () => {
  let session;
  const dir = join(env.outDir, 'manualtesting-ble');
  const js = (script, args = []) => session.execute(script, args);
  const status = () => js("const s = document.querySelector('.mt-status'); return s ? s.textContent : null;");
  const click = (text, scope = 'document') =>
    waitFor(`the button "${text}"`, () =>
      js(
        `const b = [...${scope}.querySelectorAll('button')].find((e) => e.textContent === arguments[0]);
         if (!b || b.disabled) return false; b.click(); return true;`,
        [text],
      ),
    { timeoutMs: 10000 });

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    await seedPairedController({ dataHome: join(dir, 'data'), devicesFile: join(dir, 'controllers.json'), controllers: [DEVICE], paired: DEVICE, key: KEY });
    session = await startApp();
    await openManualTesting(session, DEVICE.id, 3, 'manual-testing-ble-failed.png');
  });

  after(async () => {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
  });

  test('an output switched on draws current in the controller reading', async () => {
    await click('Turn ON', `document.querySelector('[data-output-id="2"]')`);
    await waitFor('the status', async () => (await status()) === 'Output 2 ON.');
    await click('⚡ Refresh Amperage');
    const amps = await waitFor(
      'the reading',
      async () => {
        const cells = await js("return [...document.querySelectorAll('.mt-amps')].map((c) => c.textContent);");
        return cells[1] === '0.42 A' ? cells : null;
      },
      { timeoutMs: 15000, intervalMs: 200 },
    );
    assert.deepEqual(amps, ['0.00 A', '0.42 A', '0.00 A']);
    await saveScreenshot(session, 'manual-testing-ble-outputs.png');
  });

  test('the LED strip reads its state and follows a pattern and a fill', async () => {
    await click('LED Strip');
    const stateText = () => js("const s = document.querySelector('.mt-led-state'); return s ? s.textContent : null;");
    await waitFor('the strip state', async () => (await stateText()) === 'Off · builtin', { timeoutMs: 15000, intervalMs: 200 });
    assert.ok(await js("return document.body.textContent.includes('Current: 60 px');"));
    await js(
      `const select = document.querySelector('select[aria-label="Pattern"]');
       select.value = '4';
       select.dispatchEvent(new Event('change', { bubbles: true }));`,
    );
    await click('↺ Refresh');
    await waitFor('the pattern to be on', async () => (await stateText()) === 'On · builtin', { timeoutMs: 15000, intervalMs: 200 });
    await js("document.querySelector('button[aria-label=\"Fill strip — Teal\"]').click();");
    await waitFor('the fill', async () => (await status()) === 'Filled strip with rgb(0,128,128).', { timeoutMs: 15000, intervalMs: 200 });
    await click('↺ Refresh');
    await waitFor('the solid colour shown', () => js("return !!document.querySelector('[title=\"Active: rgb(0,128,128)\"]');"), { timeoutMs: 15000, intervalMs: 200 });
    await saveScreenshot(session, 'manual-testing-ble-led.png');
  });

  test('DMX strobe and dimmer go out over Bluetooth', async () => {
    await click('DMX');
    await click('Strobe OFF');
    await waitFor('the strobe', async () => (await status()) === 'DMX white strobe 5s @ 33Hz', { timeoutMs: 15000, intervalMs: 200 });
    await js(
      `const slider = document.querySelector('.mt-dmx input[type="range"]');
       const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
       set.call(slider, '90');
       slider.dispatchEvent(new Event('input', { bubbles: true }));`,
    );
    await waitFor('the dimmer', async () => (await status()) === 'DMX dimmer set to 90', { timeoutMs: 15000, intervalMs: 200 });
    await saveScreenshot(session, 'manual-testing-ble-dmx.png');
  });
});

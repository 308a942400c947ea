// The motor over Bluetooth on a simulated secure controller with a motor
// driver: a curve drawn on the Show Editor's motor lane is sent with the
// trigger file, the Manual Testing motor panel runs the motor and stops it, and
// leaving the panel leaves the controller with the motor stopped, off its dial
// and disabled.

import assert from 'node:assert/strict';
import { rm } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { env, invoke, logMarks, saveScreenshot, seedPairedController, startApp, waitFor } from './lib/app.mjs';
import { ELEMENT_KEY } from './lib/webdriver.mjs';

const KEY = '3c'.repeat(32);
const DEVICE = {
  kind: 'secure',
  id: 'sim-secure-motor',
  name: 'ZELVO-M0T0',
  serial: 'ZV-000731',
  authModel: 3,
  pairingMode: false,
  rssi: -52,
  enrollmentSlots: 2,
  enrollmentKeys: [KEY],
  files: {
    '/system.json': { serial: 'ZV-000731', model: 'zelvo-torvi' },
    '/controller.json': {
      id: 'controller-torvi',
      peripherals: {
        outputs: [
          { id: '1', type: 'switching' },
          { id: '2', type: 'switching' },
          { id: 'm1', type: 'motor' },
        ],
        intputs: [{ id: 'input1' }],
      },
      modules: { motor: true },
    },
    '/show.json': { shows: [{ id: 0, name: 'Ambient', isEnabled: true, triggerType: 'manual', outputs: [] }] },
    '/trigger1.json': {
      triggers: [
        {
          id: 1,
          name: 'Crank',
          duration: '5000',
          outputs: [1, 2].map((n) => ({ outputId: `output-${n}`, name: `Lamp ${n}`, enabled: true, activationSequences: [] })),
        },
      ],
    },
  },
};

describe('the motor over Bluetooth', () => {
  let session;
  const dir = join(env.outDir, 'motor');
  const js = (script, args = []) => session.execute(script, args);
  const click = (text, scope = 'document') =>
    waitFor(
      `the button "${text}"`,
      () =>
        js(
          `const b = [...${scope}.querySelectorAll('button')].find((e) => e.textContent.trim() === arguments[0]);
           if (!b || b.disabled) return false; b.click(); return true;`,
          [text],
        ),
      { timeoutMs: 15000 },
    );
  const motorStatus = () => js("const s = document.querySelector('.motor-status'); return s ? s.textContent : null;");
  const waitForMotor = (text) => waitFor(`the motor status "${text}"`, async () => (await motorStatus()) === text, { timeoutMs: 15000, intervalMs: 200 });

  const mark = (name) => logMarks(session).mark(name);
  const sentSince = (name) => logMarks(session).sentSince(name);

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    await seedPairedController({ dataHome: join(dir, 'data'), devicesFile: join(dir, 'controllers.json'), controllers: [DEVICE], paired: DEVICE, key: KEY });
    session = await startApp();
    await waitFor('the controller online', () => js('return !!document.querySelector(arguments[0]);', [`ul[aria-label="Online devices"] [data-device-id="${DEVICE.id}"]`]), {
      timeoutMs: 40000,
      intervalMs: 200,
    });
    await js('document.querySelector(arguments[0]).click();', [`[data-device-id="${DEVICE.id}"]`]);
    await waitFor('the motor lane', () => js("return !!document.querySelector('[data-lane-id=\"motor\"] [data-motor-curve]');"), {
      timeoutMs: 60000,
      intervalMs: 200,
    }).catch(async (error) => {
      await saveScreenshot(session, 'motor-lane-missing.png');
      throw new Error(`${error.message}: ${await js("return document.querySelector('main').innerText;")}`);
    });
  });

  after(async () => {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
  });

  test('a curve drawn on the motor lane goes to the device with the trigger', async () => {
    const surface = await session.findElement('[data-lane-id="motor"] [data-motor-curve]');
    const box = await js("const r = document.querySelector('[data-lane-id=\"motor\"] [data-motor-curve]').getBoundingClientRect(); return { w: r.width, h: r.height };");
    // From a quarter of the way in at the zero line up to full forward, then down to half reverse.
    const at = (fx, fy, duration = 0) => ({ type: 'pointerMove', origin: { [ELEMENT_KEY]: surface }, x: Math.round((fx - 0.5) * box.w), y: Math.round((fy - 0.5) * box.h), duration });
    await session.performActions([
      {
        type: 'pointer',
        id: 'mouse',
        parameters: { pointerType: 'mouse' },
        actions: [at(0.25, 0.5), { type: 'pointerDown', button: 0 }, at(0.5, 0), at(0.75, 0.75, 100), { type: 'pointerUp', button: 0 }],
      },
    ]);
    const points = await waitFor('the drawn curve', async () => {
      const text = await js("return document.querySelector('[data-lane-id=\"motor\"] polyline').getAttribute('points');");
      const ys = text.split(' ').map((p) => Number(p.split(',')[1]));
      return ys.some((y) => y < 100) ? ys : null;
    });
    // 5 s: 50 points; the stroke reached full forward and then reverse.
    assert.equal(points.length, 50);
    assert.equal(Math.min(...points), 0);
    assert.ok(Math.max(...points) > 100);
    assert.equal(points[0], 100);
    assert.ok(await js("return [...document.querySelectorAll('[data-lane-id=\"motor\"] button')].some((b) => b.textContent === 'Clear');"));
    assert.equal(await js("return document.querySelector('.se-pill').textContent;"), 'Unsaved changes');
    await saveScreenshot(session, 'motor-lane.png');

    await click('Options', "document.querySelector('[data-lane-id=\"motor\"]')");
    await waitFor('the overload panel to read the motor', () => js("return document.body.textContent.includes('A now / limit off');"), { timeoutMs: 15000, intervalMs: 200 });
    await saveScreenshot(session, 'motor-options.png');
    await click('Done');

    await mark('send');
    await click('Send to Device', "document.querySelector('.show-editor')");
    await waitFor('the save', () => js("return document.querySelector('.se-status')?.textContent === arguments[0];", [`SAVE_FILE (trigger1.json) completed on ${DEVICE.name}.`]), {
      timeoutMs: 20000,
    });
    assert.ok((await sentSince('send')).some((line) => /SAVE_FILE/.test(line)));
  });

  test('the motor panel runs the motor and stops it, and leaving it leaves the motor stopped', async () => {
    await js("document.querySelector('[data-tab=\"manual-testing\"]').click();");
    await click('Motor', "document.querySelector('.mt-subtabs')");
    await waitForMotor('Stopped · 0% · forward · 0.00 A');
    await mark('motor');

    await click('Enable');
    await waitForMotor('Running · 0% · forward · 0.00 A');
    // Dragged to 60 and let go: only the release sends the speed.
    await js(
      `const slider = document.querySelector('.motor-panel input[type="range"]');
       const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
       set.call(slider, '60');
       slider.dispatchEvent(new Event('input', { bubbles: true }));
       slider.dispatchEvent(new PointerEvent('pointerup', { bubbles: true }));`,
    );
    await waitForMotor('Running · 60% · forward · 1.20 A');
    await click('reverse');
    await waitForMotor('Running · 60% · reverse · 1.20 A');
    await saveScreenshot(session, 'motor-panel-running.png');

    await click('Disable');
    await waitForMotor('Stopped · 60% · reverse · 0.00 A');
    // Leaving the sub-tab closes the panel.
    await click('Output Controls', "document.querySelector('.mt-subtabs')");
    // A disable is the motor's off: it goes at once beside whatever runs, as a full
    // request or (while an exchange runs) as a quick write, so it is read from the
    // controller's own status below; the closing speed and dial follow in order.
    const described = (line) => line.match(/^\[v1\] → (\S+).*body=Some\("(.*)"\)/).slice(1).join(' ').replaceAll('\\"', '"');
    const texts = await waitFor('the closing commands', async () => {
      const motor = (await sentSince('motor'))
        .filter((line) => / MOTOR_SET_/.test(line))
        .map(described)
        .filter((text) => text !== 'MOTOR_SET_ENABLE {"enable":false}');
      return motor.length >= 5 ? motor : null;
    });
    assert.deepEqual(texts, [
      'MOTOR_SET_ENABLE {"enable":true}',
      'MOTOR_SET_SPEED {"speed":60}',
      'MOTOR_SET_DIRECTION {"direction":"reverse"}',
      'MOTOR_SET_SPEED {"speed":0}',
      'MOTOR_SET_POT_MODE {"enable":false}',
    ]);

    // The controller's own word: stopped, off its dial, disabled.
    const answer = await invoke(session, 'send_ble_command', { deviceId: DEVICE.id, commandText: 'MOTOR_GET_STATUS' });
    assert.ok(answer.ok, answer.error);
    const mine = answer.value.discoveredDevices.find((d) => d.deviceId === DEVICE.id);
    assert.equal(mine.lastResponseCommand, 'MOTOR_GET_STATUS');
    const status = JSON.parse(mine.lastResponsePayload);
    assert.deepEqual([status.enabled, status.speed, status.pot_mode], [false, 0, false]);
  });

  test('a recording takes a held key as an event and the motor from its dial, then stops the motor', async () => {
    await js("document.querySelector('[data-tab=\"show-editor\"]').click();");
    await click('Record', "document.querySelector('.show-editor')");
    await waitFor('the record prompt', () => js("return !!document.querySelector('.record-arm-prompt');"));
    await saveScreenshot(session, 'motor-record-armed.png');
    await mark('record');
    const keys = (...actions) => session.performActions([{ type: 'key', id: 'keyboard', actions }]);
    await keys({ type: 'keyDown', value: 'a' }, { type: 'keyUp', value: 'a' });
    await waitFor('the recording', () => js("return [...document.querySelectorAll('.se-footer button')].some((b) => b.textContent === 'Stop Recording');"));
    await keys({ type: 'keyDown', value: '1' }, { type: 'pause', duration: 400 }, { type: 'keyUp', value: '1' });
    await new Promise((resolve) => setTimeout(resolve, 600));
    await click('Stop Recording', "document.querySelector('.show-editor')");
    await waitFor('the recorded event', () => js("return document.querySelectorAll('[data-lane-id=\"output-1\"] [data-timeline-clip]').length === 1;"));
    // The dial sat half way and the motor was left in reverse: the curve is 0 before the first
    // sample (arming the dial comes first) and reverse 50 % (y 150) from it to the end.
    const points = await js("return document.querySelector('[data-lane-id=\"motor\"] polyline').getAttribute('points').split(' ').map((p) => Number(p.split(',')[1]));");
    const first = points.indexOf(150);
    assert.ok(first > 0, points.join(' '));
    assert.ok(points.slice(0, first).every((y) => y === 100) && points.slice(first).every((y) => y === 150), points.join(' '));
    await saveScreenshot(session, 'motor-recorded.png');

    const sent = await waitFor('the end of the capture', async () => {
      const lines = (await sentSince('record')).filter((line) => / (MOTOR_SET_|OUTPUT_|STOP_ALL)/.test(line));
      return lines.some((line) => / STOP_ALL/.test(line)) ? lines.map((line) => line.split(' ')[2]) : null;
    });
    assert.deepEqual(sent.slice(0, 2), ['MOTOR_SET_ENABLE', 'MOTOR_SET_POT_MODE']);
    assert.deepEqual(sent.slice(-4), ['MOTOR_SET_SPEED', 'MOTOR_SET_POT_MODE', 'MOTOR_SET_ENABLE', 'STOP_ALL']);
    const answer = await invoke(session, 'send_ble_command', { deviceId: DEVICE.id, commandText: 'MOTOR_GET_STATUS' });
    const status = JSON.parse(answer.value.discoveredDevices.find((d) => d.deviceId === DEVICE.id).lastResponsePayload);
    assert.deepEqual([status.enabled, status.pot_mode], [false, false]);
  });
});

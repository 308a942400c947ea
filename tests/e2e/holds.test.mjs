// Nothing is left switched on on a simulated secure controller: a number key
// held in Manual Testing is let go after Shift went down (its text changes,
// the key does not), and a recording whose key is still held when the demo
// controller is opened from the sidebar. The controller's own record and its
// current reading say what it was told.

import assert from 'node:assert/strict';
import { readFile, rm } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { env, invoke, saveScreenshot, seedPairedController, startApp, waitFor } from './lib/app.mjs';
import { openManualTesting } from './lib/page.mjs';

const KEY = '3c'.repeat(32);
const DEMO = 'demo-zelvo-brava';
const DEVICE = {
  kind: 'secure',
  id: 'sim-secure-holds',
  name: 'ZELVO-H0LD',
  serial: 'ZV-000452',
  authModel: 3,
  pairingMode: false,
  rssi: -50,
  enrollmentSlots: 2,
  enrollmentKeys: [KEY],
  files: {
    '/system.json': { serial: 'ZV-000452', model: 'zelvo-brava' },
    '/controller.json': {
      id: 'controller-holds',
      peripherals: { outputs: [1, 2, 3].map((n) => ({ id: String(n), type: 'switching' })), audio: [{ id: 'audio1' }] },
    },
    '/show.json': { shows: [{ id: 0, name: 'Ambient', isEnabled: true, triggerType: 'manual', outputs: [] }] },
    '/trigger1.json': {
      triggers: [
        {
          id: 1,
          name: 'Porch',
          duration: '20000',
          outputs: [1, 2, 3].map((n) => ({ outputId: `output-${n}`, name: `Lamp ${n}`, enabled: true, activationSequences: [] })),
        },
      ],
    },
  },
};

const SHIFT = '\uE008';
const row = (id) => `ul[aria-label="Online devices"] [data-device-id="${id}"]`;

describe('nothing left on', () => {
  let session;
  const dir = join(env.outDir, 'holds');
  const recordFile = join(dir, 'controllers.record.json');
  const js = (script, args = []) => session.execute(script, args);
  const keys = (...actions) => session.performActions([{ type: 'key', id: 'keyboard', actions }]);
  const click = (text, scope = 'document') =>
    waitFor(
      `the button "${text}"`,
      () =>
        js(
          `const b = [...${scope}.querySelectorAll('button')].find((e) => e.textContent === arguments[0]);
           if (!b || b.disabled) return false; b.click(); return true;`,
          [text],
        ),
      { timeoutMs: 15000 },
    );
  /** What the controller received, from its record file: "COMMAND argument" lines. */
  const received = async () => {
    const record = JSON.parse((await readFile(recordFile, 'utf8').catch(() => '')) || '{}');
    return (record[DEVICE.id] ?? []).map((entry) => `${entry.command} ${entry.argument}`.trim());
  };
  const outputLines = (lines) => lines.filter((line) => /^OUTPUT_(ON|OFF)\b/.test(line));
  /** The controller's own reading of output 1's current: 0 when it is off. */
  const output1Amps = async () => {
    const answer = await invoke(session, 'send_ble_command', { deviceId: DEVICE.id, commandText: 'GET_OUTPUT_AMPERAGE' });
    assert.ok(answer.ok, answer.error);
    const mine = answer.value.discoveredDevices.find((d) => d.deviceId === DEVICE.id);
    assert.equal(mine.lastResponseCommand, 'GET_OUTPUT_AMPERAGE');
    const payload = JSON.parse(mine.lastResponsePayload);
    const list = payload.outputs ?? payload.relays ?? [];
    return list.find((entry) => String(entry.id) === '1')?.amps ?? payload.output1 ?? payload['1'];
  };

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    await seedPairedController({ dataHome: join(dir, 'data'), devicesFile: join(dir, 'controllers.json'), controllers: [DEVICE], paired: DEVICE, key: KEY });
    session = await startApp();
    await openManualTesting(session, DEVICE.id, 3, 'holds-failed.png');
  });

  after(async () => {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
  });

  test('a key held in Manual Testing switches its output off when let go after Shift', async () => {
    const before = (await received()).length;
    await js('document.activeElement && document.activeElement.blur && document.activeElement.blur();');
    await keys({ type: 'keyDown', value: '1' }, { type: 'pause', duration: 300 }, { type: 'keyDown', value: SHIFT }, { type: 'keyUp', value: '1' }, { type: 'keyUp', value: SHIFT });
    const lines = await waitFor(
      'the off in the record',
      async () => {
        const sent = outputLines((await received()).slice(before));
        return sent.length >= 2 ? sent : null;
      },
      { timeoutMs: 15000, intervalMs: 200 },
    );
    assert.match(lines[0], /^OUTPUT_ON\b.*1/);
    assert.match(lines[1], /^OUTPUT_OFF\b.*1/);
    assert.equal(await output1Amps(), 0);
  });

  test('a recording ends on its own controller when the demo is opened mid-hold', async () => {
    await js("document.querySelector('[data-tab=\"show-editor\"]').click();");
    await waitFor('the output lanes', () => js("return !!document.querySelector('[data-lane-id=\"output-1\"]');"), { timeoutMs: 30000, intervalMs: 200 });
    await click('Record', "document.querySelector('.show-editor')");
    await waitFor('the record prompt', () => js("return !!document.querySelector('.record-arm-prompt');"));
    const before = (await received()).length;
    await keys({ type: 'keyDown', value: 'a' }, { type: 'keyUp', value: 'a' });
    await waitFor('the recording', () => js("return [...document.querySelectorAll('.se-footer button')].some((b) => b.textContent === 'Stop Recording');"));
    await keys({ type: 'keyDown', value: '1' });
    await waitFor('the output on', async () => outputLines((await received()).slice(before)).length >= 1, { timeoutMs: 15000, intervalMs: 200 });

    await js('document.querySelector(arguments[0]).click();', [row(DEMO)]);
    await waitFor('the workspace of the demo controller', () => js("return !!document.querySelector('.ws-tabbar');"), { timeoutMs: 30000, intervalMs: 200 });
    await keys({ type: 'keyUp', value: '1' });
    const sent = await waitFor(
      'the off and Stop in the record',
      async () => {
        const lines = (await received()).slice(before);
        return lines.some((line) => line.startsWith('STOP_ALL')) && outputLines(lines).length >= 2 ? lines : null;
      },
      { timeoutMs: 20000, intervalMs: 200 },
    );
    assert.deepEqual(
      outputLines(sent).map((line) => line.split(' ')[0]),
      ['OUTPUT_ON', 'OUTPUT_OFF'],
    );
    // Nothing was written to the controller: its show is as it was.
    assert.deepEqual(sent.filter((line) => /SAVE|WRITE|UPLOAD|STAGE/i.test(line)), []);
    assert.equal(await output1Amps(), 0);
    await saveScreenshot(session, 'holds-recording-switched.png');
  });
});

// Output faults in the real window: a simulated controller on the LAN trips an
// output and reports it over the sealed status channel; the sidebar badges the
// device, Manual Testing shows the notice, and Dismiss acknowledges it on the
// controller.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { appendFile } from 'node:fs/promises';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';

import { env, invoke, saveScreenshot, startApp, vouchedKeySerials, waitFor } from './lib/app.mjs';

const DEVICE = 'lan-sim-porch';
const KEY = randomBytes(32).toString('base64');
const STATUS_PORT = 5888;

const CONTROLLER = {
  id: 'controller-sim',
  peripherals: { outputs: [1, 2, 3, 4].map((n) => ({ id: String(n), type: 'switching' })), audio: [{ id: 'audio1' }] },
};

// One trigger over the four outputs, so the Show Editor draws their lanes.
const TRIGGER = {
  triggers: [
    {
      id: 1,
      name: 'Porch',
      duration: '4000',
      outputs: [1, 2, 3, 4].map((n) => ({ outputId: `output-${n}`, name: `Lamp ${n}`, enabled: true, activationSequences: [] })),
    },
  ],
};

// The simulated controller, answering one JSON line per line it is given.
async function startLanSim() {
  const child = spawn(join(env.buildDir, 'tests', 'support', 'zelvo-lan-sim'), ['--key', KEY, '--serial', 'SIM-PORCH'], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  await appendFile(env.helperPids, `${child.pid}\n`);
  const log = join(env.outDir, 'lan-sim.log');
  child.stderr.on('data', (chunk) => appendFile(log, chunk).catch(() => {}));
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(JSON.parse(line)));
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const ports = await next();
  return {
    ports,
    ask(line) {
      const answer = next();
      child.stdin.write(`${line}\n`);
      return answer;
    },
    stop() {
      child.stdin.end();
      return new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on('exit', resolve)));
    },
  };
}

describe('output faults from a simulated LAN controller', () => {
  let session;
  let sim;
  const js = (script, args = []) => session.execute(script, args);
  const badge = () => js('const b = document.querySelector(arguments[0]); return b ? b.getAttribute("aria-label") : null;', [
    `[data-device-id="${DEVICE}"] .sidebar-device-fault`,
  ]);

  before(async () => {
    sim = await startLanSim();
    session = await startApp();
    // The controller's files, written through the application's own LAN client.
    for (const [file, content] of [
      ['system.json', { serial: 'SIM-PORCH', model: 'zelvo-brava' }],
      ['controller.json', CONTROLLER],
      ['show.json', { shows: [] }],
      ['trigger1.json', TRIGGER],
    ]) {
      const written = await invoke(session, 'lan_send_command', {
        ip: '127.0.0.1', tcpPort: sim.ports.tcp, keyB64: KEY, id: null, command: 'write_file', args: { file, content: JSON.stringify(content) },
      });
      assert.equal(written.ok && written.value.status, 'ok', JSON.stringify(written));
    }
    // A device the application already knows on WiFi: its entry, route, endpoint and key.
    await js(
      `localStorage.setItem('zelvo_managed_devices', JSON.stringify([{ deviceId: arguments[0], name: 'Porch (LAN)' }]));
       localStorage.setItem('zelvo_connection_routes', JSON.stringify({ [arguments[0]]: 'wifi' }));
       localStorage.setItem('zelvo_lan_endpoints', JSON.stringify({ [arguments[0]]: { ip: '127.0.0.1', tcpPort: arguments[1], udpPort: arguments[2], serial: 'SIM-PORCH' } }));
       localStorage.setItem('zelvo_lan_key_serials', JSON.stringify(arguments[3]));`,
      [DEVICE, sim.ports.tcp, sim.ports.udp, vouchedKeySerials(DEVICE, KEY, 'SIM-PORCH')],
    );
    const stored = await session.executeAsync(
      'const done = arguments[arguments.length - 1]; window.__ZELVO__.credentials.store("lan-keys", arguments[0]).then(() => done(true), (e) => done(String(e)));',
      [JSON.stringify({ [DEVICE]: KEY })],
    );
    assert.equal(stored, true);
    await js('location.reload();');
    await waitFor('the page again', () =>
      js("return document.readyState === 'complete' && !!document.querySelector(arguments[0]);", [`[data-device-id="${DEVICE}"]`]).catch(() => false),
    { timeoutMs: 15000 });
  });

  after(async () => {
    if (session) await session.delete();
    if (sim) await sim.stop();
  });

  test('a status report with a tripped output badges the device in the sidebar', async () => {
    assert.deepEqual(await sim.ask('trip 2 OUTPUT_OVERCURRENT 4.2 3 1'), { ok: true });
    // The listener starts once the page has told it the peers; reports sent before that are lost, as on a real network.
    const label = await waitFor(
      'the fault badge',
      async () => {
        assert.deepEqual(await sim.ask(`status ${STATUS_PORT}`), { ok: true });
        return badge();
      },
      { timeoutMs: 15000, intervalMs: 300 },
    );
    assert.match(label, /^1 output fault\. Output 2 over current — 4\.20 A against a 3\.00 A limit/);
    assert.equal(await js(`return document.querySelector('[data-device-id="${DEVICE}"] .sidebar-device-fault').className;`), 'sidebar-device-fault active tone-high');
    await saveScreenshot(session, 'faults-sidebar.png');
  });

  test('Manual Testing shows the notice, and Dismiss acknowledges it on the controller', async () => {
    await js('document.querySelector(arguments[0]).click();', [`[data-device-id="${DEVICE}"]`]);
    await waitFor('the Manual Testing tab', () => js("const t = document.querySelector('[data-tab=\"manual-testing\"]'); if (!t) return false; t.click(); return true;"), {
      timeoutMs: 20000,
    });
    await waitFor('the fault notice', () => js("const n = document.querySelector('.output-fault-notice'); return n ? n.textContent : null;"), { timeoutMs: 20000 }).then(
      (text) => assert.match(text, /^Output fault.*High current.*Output 2 — 4\.20 A against a 3\.00 A limit/),
    );
    await saveScreenshot(session, 'faults-notice.png');

    await js("[...document.querySelectorAll('.output-fault-notice button')].find((b) => b.textContent === 'Dismiss').click();");
    await waitFor('the notice to turn into history', () =>
      js("const h = document.querySelector('.output-fault-notice h3'); return h && h.textContent === 'Output fault history';"),
    );
    const received = await sim.ask('requests');
    assert.ok(received.includes('ack_faults'), `the controller was asked to acknowledge: ${received}`);
    assert.equal(received.lastIndexOf('get_output_amperage') > received.indexOf('ack_faults'), true, 'a confirming read followed');
    await waitFor('the badge to go', async () => (await badge()) === null);
    await saveScreenshot(session, 'faults-dismissed.png');
  });

  test('the Show Editor marks the tripped output, and its options read and write the thresholds over WiFi', async () => {
    await js("document.querySelector('[data-tab=\"show-editor\"]').click();");
    const lane = '[data-lane-id="output-2"]';
    const title = await waitFor('the alert button on output 2', () => js('return document.querySelector(arguments[0])?.title ?? null;', [`${lane} .tl-alert`]), {
      timeoutMs: 30000,
    });
    assert.equal(title, '1 trip this session — click for detail');
    assert.equal(await js('return document.querySelector(arguments[0]).textContent;', [`${lane} .tl-alert`]), '⚠');
    await js('document.querySelector(arguments[0]).click();', [`${lane} .tl-alert`]);
    await waitFor('the alerts dialog', () => js("return document.querySelector('.se-alerts-dialog h3')?.textContent === 'High current';"));
    const facts = await js("return [...document.querySelectorAll('.se-alerts-dialog dd')].map((d) => d.textContent);");
    assert.deepEqual(facts.slice(0, 3), ['Cleared', '4.20 A against a 3.00 A limit', '1']);
    await saveScreenshot(session, 'showeditor-output-alerts.png');
    await js("[...document.querySelectorAll('.se-alerts-dialog button')].find((b) => b.textContent === 'Close').click();");

    // No /output_settings.json on the controller: every output shows the default.
    await js("document.querySelector(arguments[0] + ' button[aria-label^=\"Options for\"]').click();", [lane]);
    await waitFor('the default threshold', () => js("return document.querySelector('#se-threshold-field')?.value === '1.40';"), { timeoutMs: 15000 });
    await js(
      `const el = document.querySelector('#se-threshold-field');
       Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, '2');
       el.dispatchEvent(new Event('input', { bubbles: true }));
       [...document.querySelectorAll('.se-options-dialog button')].find((b) => b.textContent === 'Apply').click();`,
    );
    await waitFor('the WiFi note and the value read back', () =>
      js("return [...document.querySelectorAll('.se-options-dialog [role=status]')].some((e) => e.textContent === 'Saved. Over WiFi this takes effect after the device restarts.') && document.querySelector('#se-threshold-field')?.value === '2.00';"),
      { timeoutMs: 15000 },
    );
    const settings = await invoke(session, 'lan_send_command', {
      ip: '127.0.0.1', tcpPort: sim.ports.tcp, keyB64: KEY, id: null, command: 'read_file', args: { file: '/output_settings.json' },
    });
    assert.deepEqual(JSON.parse(settings.value.data), { outputs: [{ id: '1', amp_threshold: 1.4 }, { id: '2', amp_threshold: 2 }] });

    await js("[...document.querySelectorAll('.se-options-dialog button')].find((b) => b.textContent === 'Turn ON').click();");
    await waitFor('the draw of output 2', async () => {
      await js("[...document.querySelectorAll('.se-options-dialog button')].find((b) => b.textContent === '⚡ Get Current')?.click();");
      return js("return document.querySelector('.se-live-amps')?.textContent === '0.42 A';");
    }, { timeoutMs: 15000, intervalMs: 500 });
    await js("[...document.querySelectorAll('.se-options-dialog button')].find((b) => b.textContent === 'Done').click();");
    await waitFor('output 2 switched off on close', async () => {
      const reading = await invoke(session, 'lan_send_command', {
        ip: '127.0.0.1', tcpPort: sim.ports.tcp, keyB64: KEY, id: null, command: 'get_output_amperage', args: {},
      });
      return reading.ok && reading.value.data.outputs[1].amps === 0;
    });
  });
});

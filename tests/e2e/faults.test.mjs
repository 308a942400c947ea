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

import { env, invoke, saveScreenshot, startApp, waitFor } from './lib/app.mjs';

const DEVICE = 'lan-sim-porch';
const KEY = randomBytes(32).toString('base64');
const STATUS_PORT = 5888;

const CONTROLLER = {
  id: 'controller-sim',
  peripherals: { outputs: [1, 2, 3, 4].map((n) => ({ id: String(n), type: 'switching' })), audio: [{ id: 'audio1' }] },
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
       localStorage.setItem('zelvo_lan_endpoints', JSON.stringify({ [arguments[0]]: { ip: '127.0.0.1', tcpPort: arguments[1], udpPort: arguments[2], serial: 'SIM-PORCH' } }));`,
      [DEVICE, sim.ports.tcp, sim.ports.udp],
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
});

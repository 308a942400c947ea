// The device workspace in the real window. A secure controller on the simulated
// radio, holding its files and already paired with this computer (the same
// enrollment key on both sides), is opened: the loading screen shows the load's
// steps until the tabs unlock. After the application is closed and
// started again, the second opening is served from the file cache: the
// controller is asked for its MD5s and transfers no file (its record of what it
// received says so, and so does the application's own log). The demo controller
// opens over WiFi and its Demo Device tab lights the outputs of a trigger.

import assert from 'node:assert/strict';
import { readFile, readdir, rm } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { env, invoke, seedPairedController, saveScreenshot, startApp, waitFor, waitForDevice } from './lib/app.mjs';

const KEY = '5a'.repeat(32);
const outputs = (n) => Array.from({ length: n }, (_, i) => ({ id: String(i + 1), type: 'switching' }));
const trigger = (name) => ({
  enabled: true,
  triggers: [{ id: 1, name, outputs: outputs(4).map((o) => ({ outputId: `output-${o.id}`, name: `Lamp ${o.id}`, activationSequences: [] })) }],
});

const CONTROLLER = {
  kind: 'secure',
  id: 'sim-secure-files',
  name: 'ZELVO-7A31',
  serial: 'ZV-000777',
  authModel: 3,
  pairingMode: false,
  rssi: -60,
  enrollmentSlots: 2,
  enrollmentKeys: [KEY],
  // Small reply frames make the load take long enough to be seen.
  chunkSize: 16,
  files: {
    '/controller.json': { id: 'controller-brava', peripherals: { outputs: outputs(4), intputs: [{ id: 'input1' }, { id: 'input2' }] } },
    '/system.json': { serial: 'ZV-000777', model: 'zelvo-brava' },
    '/show.json': { shows: [{ id: 0, name: 'Ambient', isEnabled: true, triggerType: 'manual', outputs: [] }] },
    '/trigger1.json': trigger('Front door'),
    '/trigger2.json': trigger('Window'),
  },
};
const DEMO = 'demo-zelvo-brava';
const row = (id) => `.sidebar-device[data-device-id="${id}"]`;
const FILE_READS = /\b(GET_SHOW|GET_CONTROLLER|GET_SYSTEM|GET_TRIGGER|READ_FILE)\b/;

describe('device workspace', () => {
  let session;
  const dir = join(env.outDir, 'workspace');
  const dataHome = join(dir, 'data');

  async function start() {
    session = await startApp();
  }

  // The loading screen's texts, recorded inside the page: the load over the
  // simulated radio is quicker than polling from here.
  const RECORDER = `
    if (!window.__e2eLoading) {
      const seen = [];
      window.__e2eLoading = seen;
      new MutationObserver(() => {
        const title = document.querySelector('.ws-loading-title');
        const text = title && title.textContent;
        if (text && seen[seen.length - 1] !== text) seen.push(text);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    }
    window.__e2eLoading.length = 0;`;

  // The native side's log, with everything written so far (debug_log flushes it).
  async function nativeLog(mark) {
    await invoke(session, 'debug_log', { message: `[e2e] ${mark}.` });
    return readFile(env.appStdout, 'utf8');
  }
  const since = (log, mark) => log.slice(log.lastIndexOf(`[e2e] ${mark}.`));
  // What the controller received since the application started, from the simulated controllers' record file.
  const recordFile = join(dir, 'controllers.record.json');
  const received = async () => {
    const record = JSON.parse((await readFile(recordFile, 'utf8').catch(() => '')) || '{}');
    return (record[CONTROLLER.id] ?? []).map((entry) => entry.command);
  };
  const fileReads = (log) => log.split('\n').filter((line) => line.startsWith('[v1] → ') && FILE_READS.test(line));

  // A script can fail to run while the web view is busy ("unknown error", seen
  // under load): for a probe that only means not yet.
  const probe = (script, args = []) => session.execute(script, args).catch(() => null);

  /**
   * Clicks the sidebar row, waits for the loading screen to come and go (taking
   * a screenshot while it shows) and for the tab bar; answers the loading texts.
   */
  async function openAndLoad(id, screenshot = null) {
    await waitFor(`the sidebar row of ${id}`, () => probe('return !!document.querySelector(arguments[0]);', [row(id)]), {
      timeoutMs: 20000,
    });
    await session.execute(RECORDER);
    await session.execute('document.querySelector(arguments[0]).click();', [row(id)]);
    let shot = screenshot === null;
    await waitFor(
      'the loading screen to give way to the tabs',
      async () => {
        const state = await probe(
          "return { loading: !!document.querySelector('.ws-loading'), seen: window.__e2eLoading.length, tabs: !!document.querySelector('.ws-tabbar') };",
        );
        if (!state) return false;
        if (state.loading && !shot) {
          await saveScreenshot(session, screenshot);
          shot = true;
        }
        return state.seen > 0 && !state.loading && state.tabs;
      },
      { timeoutMs: 60000, intervalMs: 20 },
    );
    return session.execute('return [...window.__e2eLoading];');
  }

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    await seedPairedController({ dataHome, devicesFile: join(dir, 'controllers.json'), controllers: [CONTROLLER], paired: CONTROLLER, key: KEY });
    await start();
  });

  after(async () => {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
  });

  test('an opened secure controller loads its files behind the loading screen', async () => {
    await waitForDevice(session, CONTROLLER.id, 'the managed controller to connect', (s) => s.connectionState === 'connected', {
      timeoutMs: 40000,
      intervalMs: 200,
    });
    await nativeLog('first opening');
    const loading = await openAndLoad(CONTROLLER.id, 'workspace-loading.png');
    assert.ok(loading.includes('Loading device files — Checking cache (0/7)…'), JSON.stringify(loading));
    for (const step of ['Getting Show Settings (0/6)', 'Getting Trigger 1 (4/6)', 'Getting Trigger 2 (5/6)']) {
      assert.ok(loading.includes(`Loading device files — ${step}…`), `${step} among ${JSON.stringify(loading)}`);
    }
    const tabs = await session.execute("return [...document.querySelectorAll('.ws-tabbar [role=tab]')].map((t) => t.textContent);");
    assert.deepEqual(tabs, ['Show Editor', 'Manual Testing', 'WiFi Settings', 'Storage', 'About']);
    await saveScreenshot(session, 'workspace-tabs.png');

    const log = since(await nativeLog('first opening loaded'), 'first opening');
    assert.match(log, new RegExp(`\\[cache\\] ${CONTROLLER.id}: GET_MD5S keys=\\[controller, show, system, trigger1, trigger2\\]`));
    assert.match(log, /\[cache\] MISS show\.json \(sim-secure-files\) — not in local cache → will download/);
    const commands = await waitFor('the controller to record the load', async () => {
      const list = await received();
      return list.filter((name) => name === 'GET_TRIGGER').length === 2 ? list : null;
    });
    assert.deepEqual(commands.filter((name) => FILE_READS.test(name)).sort(), ['GET_CONTROLLER', 'GET_SHOW', 'GET_SYSTEM', 'GET_TRIGGER', 'GET_TRIGGER']);
    // GET_SYSTEM is the workspace's own read of the system description, sent when it is idle.
    assert.deepEqual(
      fileReads(log).map((line) => line.split(' ')[2]).sort(),
      ['GET_CONTROLLER', 'GET_SHOW', 'GET_SYSTEM', 'GET_TRIGGER', 'GET_TRIGGER'],
    );
    // The file cache now holds every file the controller sent (written as each reply came in).
    const cacheDir = join(dataHome, 'com.zelvo.controlcenter');
    const keys = await waitFor('the file cache to hold every file', async () => {
      const names = await readdir(cacheDir, { recursive: true });
      const cacheFile = names.find((name) => name.includes('cache') && name.endsWith('.json'));
      if (!cacheFile) return null;
      const cache = JSON.parse((await readFile(join(cacheDir, cacheFile), 'utf8').catch(() => '')) || '{}');
      const found = Object.keys(cache).sort();
      return found.length === 5 ? found : null;
    });
    assert.deepEqual(keys, ['controller', 'show', 'system', 'trigger1.json', 'trigger2.json']);
  });

  test('after a restart the controller opens from the file cache with no file transfer', async () => {
    await session.delete();
    session = null;
    await start();
    await waitForDevice(session, CONTROLLER.id, 'the controller to reconnect', (s) => s.connectionState === 'connected', {
      timeoutMs: 40000,
      intervalMs: 200,
    });
    await nativeLog('second opening');
    const loading = await openAndLoad(CONTROLLER.id);
    assert.ok(loading.includes('Loading device files — Checking cache (0/7)…'), JSON.stringify(loading));
    const log = since(await nativeLog('second opening loaded'), 'second opening');
    assert.match(log, new RegExp(`\\[cache\\] summary ${CONTROLLER.id}: 5 hit / 0 miss`));
    assert.doesNotMatch(log, /\[cache\] (MISS|SKIP)/);
    assert.match(log, /\[v1\] → GET_MD5S/);
    assert.deepEqual(fileReads(log), [], 'no file was read from the controller');
    const commands = await waitFor('the controller to record the opening', async () => {
      const list = await received();
      return list.includes('LIST_FILES') ? list : null;
    });
    assert.ok(commands.includes('GET_MD5S'), JSON.stringify(commands));
    assert.deepEqual(commands.filter((name) => FILE_READS.test(name)), [], `the controller's record: ${JSON.stringify(commands)}`);
  });

  test('the demo controller opens over WiFi and its Demo Device tab lights a trigger', async () => {
    await openAndLoad(DEMO);
    await session.execute("document.querySelector('[role=tab][data-tab=\"demo\"]').click();");
    await waitFor('the demo panel', () => probe("return !!document.querySelector('.demo-picture');"));
    await saveScreenshot(session, 'workspace-demo-idle.png');
    await session.execute("[...document.querySelectorAll('.demo-actions button')].find((b) => b.textContent === '▶ Trigger1').click();");
    const label = await waitFor('an output to light', () =>
      probe(
        "const p = document.querySelector('.demo-picture'); return document.querySelector('.demo-lamp.output.on') ? p.getAttribute('aria-label') : null;",
      ),
    { timeoutMs: 5000 });
    assert.match(label, /^Zelvo Brava panel — running Trigger1; firing .+$/);
    await saveScreenshot(session, 'workspace-demo-running.png');
  });
});

// Controllers in the real window, on the simulated radio: a managed legacy
// controller remembered from an earlier run reconnects by itself and shows its
// signal, an unmanaged secure one is listed as nearby and can be probed and
// adopted (its key goes to the session's keyring), the adopted one reconnects by
// itself after a restart of the application (the simulated controllers keep
// their enrollments in a state file beside their description), and the
// documentation view hands a model's page to the system browser.

import assert from 'node:assert/strict';
import { copyFile, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { env, invoke, readText, saveScreenshot, startApp, waitFor, waitForDevice } from './lib/app.mjs';

const LEGACY = { kind: 'legacy', id: 'sim-legacy-1', name: 'ZELVO-4F2A', rssi: -58 };
const SECURE = { kind: 'secure', id: 'sim-secure-1', name: 'ZELVO-5C1D', serial: 'ZV-000123', rssi: -67 };
// A secure controller nobody has put into pairing mode.
const CLOSED = { kind: 'secure', id: 'sim-secure-2', name: 'ZELVO-9E07', serial: 'ZV-000456', pairingMode: false, rssi: -74 };

// Attribute values in selectors: the ids above hold nothing that needs escaping.
const row = (list, id) => `ul[aria-label="${list}"] [data-device-id="${id}"]`;

describe('simulated controllers', () => {
  let session;
  const dir = join(env.outDir, 'devices');
  const dataHome = join(dir, 'data');
  // An opener record of its own, so the other files' records stay as they expect.
  const openerRecord = join(dir, 'opener-record.txt');
  // A copy of the shipped description, so the controllers' state file is written here.
  const description = join(dir, 'controllers.json');
  const stateFile = join(dir, 'controllers.state.json');

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    const dataDir = join(dataHome, 'com.zelvo.controlcenter');
    await mkdir(dataDir, { recursive: true });
    await writeFile(
      join(dataDir, 'managed-ble-devices.json'),
      JSON.stringify({ managedDeviceIds: [LEGACY.id], managedDeviceNames: { [LEGACY.name]: LEGACY.id } }, null, 2),
    );
    // The shipped file the README starts the application on: these tests keep it honest.
    const devices = fileURLToPath(new URL('../../resources/sim/controllers.json', import.meta.url));
    const shipped = JSON.parse(await readFile(devices, 'utf8'));
    assert.deepEqual(
      shipped.map(({ kind, id, name, rssi }) => ({ kind, id, name, rssi })),
      [LEGACY, SECURE, CLOSED].map(({ kind, id, name, rssi }) => ({ kind, id, name, rssi })),
    );
    await copyFile(devices, description);
    await writeFile(
      env.appEnv,
      [
        `ZELVO_BLE_BACKEND='sim'`,
        `ZELVO_SIM_DEVICES='${description}'`,
        `XDG_DATA_HOME='${dataHome}'`,
        `ZELVO_OPENER_RECORD='${openerRecord}'`,
      ].join('\n') + '\n',
    );
    session = await startApp();
  });

  // Buttons are found by their visible text, as a user would.
  const clickButton = async (text, within = 'body') => {
    await waitFor(`the button "${text}"`, () =>
      session.execute(
        'const b = [...document.querySelector(arguments[0]).querySelectorAll("button")].find((x) => x.textContent === arguments[1]); return !!b && !b.disabled;',
        [within, text],
      ),
    { timeoutMs: 15000 });
    await session.execute(
      '[...document.querySelector(arguments[0]).querySelectorAll("button")].find((x) => x.textContent === arguments[1]).click();',
      [within, text],
    );
  };
  const selectView = (label) =>
    session.execute(
      "[...document.querySelectorAll('.sidebar-nav-item')].find((b) => b.textContent === arguments[0]).click();",
      [label],
    );

  after(async () => {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
  });

  test('the managed legacy controller reconnects by itself', async () => {
    const snapshot = await waitFor(
      'the managed controller to connect',
      async () => {
        const answer = await invoke(session, 'get_ble_scan_snapshot', {});
        const legacy = answer.ok && answer.value.discoveredDevices.find((s) => s.deviceId === LEGACY.id);
        return legacy && legacy.connectionState === 'connected' ? answer.value : null;
      },
      { timeoutMs: 20000, intervalMs: 200 },
    );
    const status = Object.fromEntries(snapshot.discoveredDevices.map((s) => [s.deviceId, s.status]));
    assert.deepEqual(status, { [LEGACY.id]: 'managed', [SECURE.id]: 'adopt', [CLOSED.id]: 'adopt' });
  });

  test('the sidebar lists it online with its signal bars', async () => {
    await waitFor('the online row with signal bars', () =>
      session.execute(
        'const r = document.querySelector(arguments[0]); return !!(r && r.querySelector(".dm-signal"));',
        [row('Online devices', LEGACY.id)],
      ),
    { timeoutMs: 15000 });
    const title = await session.execute(
      'return document.querySelector(arguments[0]).querySelector(".dm-signal").getAttribute("title");',
      [row('Online devices', LEGACY.id)],
    );
    assert.match(title, /^Signal: .+ \(-\d+ dBm\)/);
    await saveScreenshot(session, 'devices-online');
  });

  // The page parses the native side's JSON text, so records keep their field
  // order from answer to answer and in events; the front end compares JSON texts
  // to see changes, and a shuffled order made it redo work.
  test('answers and event payloads keep the native key order', async () => {
    const SNAPSHOT_KEYS = [
      'isScanning', 'transportReady', 'scanRequestCount', 'pendingSessionCount', 'lastEvent',
      'discoveredDevices', 'deviceIdMigrations', 'pinRequiredDeviceIds',
    ];
    const SESSION_KEYS = [
      'deviceId', 'name', 'status', 'connectionState', 'serviceDiscovered', 'characteristicCount',
      'commandCharacteristicReady', 'dataCharacteristicReady', 'statusCharacteristicReady',
      'notificationsSubscribed', 'v1CommandCharacteristicReady', 'v1EventCharacteristicReady', 'pendingCommand',
      'bufferedResponseKind', 'lastResponseCommand', 'lastResponsePayload', 'lastSeenRssi', 'earlyDataPayload',
      'earlyOk', 'protocolFormat', 'isAdoptionProtocol', 'replyCount', 'endCount', 'lastEnd', 'pending',
      'lastResponseSeq', 'recentEnds',
    ];
    const outcome = await session.executeAsync(
      `const done = arguments[arguments.length - 1];
       const deviceId = arguments[0];
       const bridge = window.__ZELVO__;
       const keys = (snapshot) => ({
         snapshot: Object.keys(snapshot),
         sessions: snapshot.discoveredDevices.map((s) => Object.keys(s)),
       });
       (async () => {
         const answers = [];
         for (let i = 0; i < 5; i += 1) answers.push(keys(await bridge.invoke('get_ble_scan_snapshot', {})));
         let resolveEvent;
         const event = new Promise((resolve) => { resolveEvent = resolve; });
         const unlisten = await bridge.listen('ble://snapshot', (e) => resolveEvent(keys(e.payload)));
         await bridge.invoke('read_ble_system', { deviceId });
         const fromEvent = await event;
         await unlisten();
         done({ answers, fromEvent });
       })().catch((e) => done({ error: String(e) }));`,
      [LEGACY.id],
    );
    assert.equal(outcome.error, undefined);
    for (const got of [...outcome.answers, outcome.fromEvent]) {
      assert.deepEqual(got.snapshot, SNAPSHOT_KEYS);
      assert.ok(got.sessions.length >= 2);
      for (const keys of got.sessions) assert.deepEqual(keys, SESSION_KEYS);
    }
  });

  test('the unmanaged secure controller is listed as nearby, not managed', async () => {
    await waitFor('the nearby card', () =>
      session.execute('return !!document.querySelector(arguments[0]);', [row('Nearby devices', SECURE.id)]),
    { timeoutMs: 15000 });
    const managed = await session.execute('return !!document.querySelector(arguments[0]);', [
      row('Managed devices', SECURE.id),
    ]);
    assert.equal(managed, false);
  });

  test('the Device Manager shows four cards with their pictures, states and actions', async () => {
    await clickButton('SCAN BLUETOOTH');
    await waitFor('the scan to start', () =>
      session.execute("return document.querySelector('.dm-subtitle').textContent;").then((t) => t.startsWith('BLE scan started.')),
    );
    await waitFor('four cards', () => session.execute("return document.querySelectorAll('.dm-card').length === 4;"), {
      timeoutMs: 15000,
    });
    const cards = await session.execute(`
      return [...document.querySelectorAll('.dm-card')].map((c) => ({
        id: c.dataset.deviceId,
        alt: c.querySelector('img').alt,
        imageLoaded: c.querySelector('img').naturalWidth > 0,
        actions: c.querySelector('.dm-card-actions').textContent,
        state: c.querySelector('.dm-card-state').textContent,
      }));`);
    const byId = Object.fromEntries(cards.map((c) => [c.id, c]));
    assert.equal(byId[SECURE.id].alt, SECURE.name);
    assert.equal(byId[SECURE.id].state, 'Ready to adopt');
    assert.equal(byId[SECURE.id].actions, 'Add device');
    assert.equal(byId[LEGACY.id].state, 'Connected');
    for (const card of cards) assert.ok(card.imageLoaded, `the picture of ${card.id} loads`);
    await saveScreenshot(session, 'device-manager-four-cards.png');
  });

  test('the secure controller in pairing mode is paired through the dialog and becomes managed', async () => {
    const probe = await invoke(session, 'probe_device_auth', { peripheralId: SECURE.id });
    assert.equal(probe.ok, true, probe.error);
    assert.equal(probe.value.authModel, 3);
    assert.equal(probe.value.serial, SECURE.serial);

    await session.execute("document.querySelector(arguments[0]).querySelector('.dm-card-actions button').click();", [row('Nearby devices', SECURE.id)]);
    await waitFor('the pair dialog', () =>
      session.execute("const d = document.querySelector('[role=dialog] h2'); return d && d.textContent;").then(
        (t) => t === `Pair ${SECURE.name}`,
      ),
    { timeoutMs: 15000 });
    await saveScreenshot(session, 'device-manager-pair-dialog.png');
    await clickButton('Pair', '[role=dialog]');

    // Enrolled and connected, the device opens in its workspace; back in the list it is managed.
    await waitFor('the workspace of the paired controller', () =>
      session.execute("return !document.querySelector('.device-manager');"),
    { timeoutMs: 20000 });
    const secure = await waitForDevice(
      session,
      SECURE.id,
      'the paired controller to be managed and connected',
      (s) => s.connectionState === 'connected',
    );
    assert.equal(secure.status, 'managed');
    await selectView('Device Manager');
    await waitFor('the paired card among the managed ones', () =>
      session.execute("const c = document.querySelector(arguments[0]); return !!c && c.querySelector('.dm-badge').textContent === 'Paired';", [
        row('Managed devices', SECURE.id),
      ]),
    { timeoutMs: 15000 });
  });

  test('after a restart of the application the paired controller reconnects by itself', async () => {
    await session.delete();
    session = null;
    const kept = JSON.parse(await readFile(stateFile, 'utf8'));
    assert.equal(kept[SECURE.id].enrollmentKeys.length, 1, 'the controller keeps its enrollment');
    session = await startApp();
    const secure = await waitForDevice(
      session,
      SECURE.id,
      'the paired controller to reconnect after the restart',
      (s) => s.status === 'managed' && s.connectionState === 'connected',
    );
    assert.equal(secure.name, SECURE.name);
    await waitFor('the paired card, connected, among the managed ones', () =>
      session.execute(
        "const c = document.querySelector(arguments[0]); return !!c && c.querySelector('.dm-badge').textContent === 'Paired' && c.querySelector('.dm-card-state').textContent === 'Connected';",
        [row('Managed devices', SECURE.id)],
      ),
    { timeoutMs: 20000 });
    await saveScreenshot(session, 'device-manager-after-restart.png');
    // The other controllers are found again for the steps that follow.
    await clickButton('SCAN BLUETOOTH');
    await waitFor('the nearby card of the closed controller', () =>
      session.execute('return !!document.querySelector(arguments[0]);', [row('Nearby devices', CLOSED.id)]),
    { timeoutMs: 15000 });
  });

  test('the controller not in pairing mode keeps the dialog open', async () => {
    await session.execute("document.querySelector(arguments[0]).querySelector('.dm-card-actions button').click();", [row('Nearby devices', CLOSED.id)]);
    await waitFor('the pair dialog', () => session.execute("return !!document.querySelector('[role=dialog]');"), { timeoutMs: 15000 });
    await clickButton('Pair', '[role=dialog]');
    await waitFor('the dialog to settle', () =>
      session.execute("const b = [...document.querySelectorAll('[role=dialog] button')].find((x) => x.textContent === 'Pair'); return !!b && !b.disabled;"),
    { timeoutMs: 15000 });
    // The refusal is read in the dialog itself, not behind it.
    const said = await session.execute("return document.querySelector('[role=dialog] [role=alert]')?.textContent ?? null;");
    assert.match(said ?? '', / is not in pairing mode — hold its pairing button and try again\.$/);
    await clickButton('Cancel', '[role=dialog]');
    const managed = await session.execute('return !!document.querySelector(arguments[0]);', [row('Managed devices', CLOSED.id)]);
    assert.equal(managed, false);
  });

  test('remove takes the paired controller off the managed list', async () => {
    await session.execute(`document.querySelector('[aria-label="Remove ${SECURE.name}"]').click();`);
    await waitFor('the remove dialog', () => session.execute("return !!document.querySelector('[role=dialog] input[type=checkbox]');"));
    const gated = await session.execute(
      "return [...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent === 'Remove Device').disabled;",
    );
    assert.equal(gated, true);
    await session.execute("document.querySelector('[role=dialog] input[type=checkbox]').click();");
    await clickButton('Remove Device', '[role=dialog]');
    await waitFor('the card to leave the managed list', () =>
      session.execute('return !document.querySelector(arguments[0]);', [row('Managed devices', SECURE.id)]),
    { timeoutMs: 15000 });
    const snapshot = await invoke(session, 'get_ble_scan_snapshot', {});
    assert.equal(snapshot.value.discoveredDevices.find((s) => s.deviceId === SECURE.id)?.status ?? 'adopt', 'adopt');
  });

  test("the documentation view opens a model's page in the browser", async () => {
    await session.execute(`
      const item = [...document.querySelectorAll('.sidebar-nav-item')].find((b) => b.textContent === 'Device Guides');
      item.click();`);
    await waitFor('the documentation view', () =>
      session.execute("return document.querySelectorAll('.documentation-model').length === 5;"),
    );
    const before = (await readText(openerRecord).catch(() => '')).split('\n').filter(Boolean);
    await session.execute("document.querySelector('.documentation-model').click();");
    const opened = await waitFor('the opener to record the page', async () => {
      const lines = (await readText(openerRecord).catch(() => '')).split('\n').filter(Boolean);
      return lines.length > before.length ? lines[lines.length - 1] : null;
    });
    assert.match(opened, /^https:\/\/[^/]+\/brava$/);
  });
});

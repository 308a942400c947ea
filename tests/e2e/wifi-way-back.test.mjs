// A secure controller reached over WiFi, then the application quits and starts
// again while the controller is off its network (its kept WiFi join gone from
// the simulator's state file): the WiFi route cannot reach it, its Bluetooth
// link can. The card says so and offers "Use Bluetooth"; one click opens its
// Show Editor over Bluetooth; once it has joined its network again it is
// reached over WiFi again with the key it kept.

import assert from 'node:assert/strict';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { env, saveScreenshot, seedPairedController, startApp, startAppWithoutLanKeys, waitFor, waitForDevice } from './lib/app.mjs';
import { pairedSecureController } from './lib/fixtures.mjs';
import { pageOf } from './lib/page.mjs';

const SERIAL = 'ZV-0077B1';
const controller = pairedSecureController({
  id: 'sim-way-back',
  name: 'ZELVO-77B1',
  serial: SERIAL,
  key: '77'.repeat(32),
  rssi: -50,
  files: {
    '/system.json': { model: 'zelvo-brava-sense', serial: SERIAL, serial_number: SERIAL, firmware: '3.1.0', hw_variant: 'zelvo-brava', timezone: 'UTC' },
    '/controller.json': { id: 'controller-77b1', peripherals: { outputs: [{ id: '1', type: 'switching' }] } },
    '/show.json': { shows: [{ id: 0, name: 'Ambient', isEnabled: true, triggerType: 'manual', outputs: [] }] },
  },
});

describe('a controller on the WiFi route, started again while it is off its network', () => {
  let session;
  let page;
  let address;
  const dir = join(env.outDir, 'wifi-way-back');
  const stateFile = join(dir, 'controllers.state.json');
  const card = `.dm-card[data-device-id="${controller.id}"]`;
  const js = (script, args = []) => session.execute(script, args);
  const chip = () => js('return document.querySelector(arguments[0] + " .conn-chip")?.title ?? null;', [card]);
  const cardText = () => js('return document.querySelector(arguments[0])?.innerText ?? "";', [card]);
  const openDeviceManager = () => js("[...document.querySelectorAll('.sidebar-nav-item')].find((b) => b.textContent === 'Device Manager').click();");
  const connected = () =>
    waitForDevice(session, controller.id, 'the Bluetooth link', (s) => s.connectionState === 'connected', { timeoutMs: 40000, intervalMs: 200 });

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    await mkdir(dir, { recursive: true });
    await seedPairedController({ dataHome: join(dir, 'data'), devicesFile: join(dir, 'controllers.json'), controllers: [controller], paired: controller, key: controller.enrollmentKeys[0] });
    session = await startAppWithoutLanKeys();
    page = pageOf(session);
    await connected();
  });

  after(async () => {
    if (session) await session.delete().catch(() => {});
    await rm(env.appEnv, { force: true });
  });

  test('joins WiFi and is reached there', async () => {
    await page.openDevice(controller.id);
    await page.openTab('WiFi Settings');
    address = await page.joinSimulatedWifi();
    await page.switchToWifi(controller.id, address, 'wifi-way-back-not-connected.png');
    // The controller keeps its join and its LAN key as flash keeps them.
    const kept = JSON.parse(await readFile(stateFile, 'utf8'))[controller.id];
    assert.equal(kept.wifi?.ssid, 'Haunted-House');
    assert.match(kept.lanKey ?? '', /^[A-Za-z0-9+/]{43}=$/);
  });

  test('started again off its network, the card offers Use Bluetooth, and one click opens its Show Editor', async () => {
    assert.ok(address, 'on WiFi first');
    await session.delete();
    session = null;
    // Off its network: the join it kept is gone (its key stays).
    const state = JSON.parse(await readFile(stateFile, 'utf8'));
    delete state[controller.id].wifi;
    await writeFile(stateFile, JSON.stringify(state));
    session = await startApp();
    page = pageOf(session);
    await connected();
    await openDeviceManager();
    // The route is checked again from time to time ("Discovering…"): the card is read while it says what it found.
    const said = await waitFor('the way back on the card', () =>
      js(`const c = document.querySelector(arguments[0]);
          return c && [...c.querySelectorAll('button')].some((b) => b.textContent === 'Use Bluetooth') ? c.innerText : null;`, [card]), {
      timeoutMs: 90000,
      intervalMs: 100,
    }).catch(async (error) => {
      await saveScreenshot(session, 'wifi-way-back-no-offer.png');
      throw new Error(`${error.message}: ${await cardText()}`);
    });
    await saveScreenshot(session, 'wifi-way-back-offer.png');
    assert.match(said, new RegExp(`Can't reach ${controller.name} over WiFi`));

    // Checked again (WiFi chosen again in its menu): the words and the very button stay, in the card and the
    // sidebar, and so do the card's state line and the row's grey dot, from the moment the chip says it checks
    // until the check has failed again. A watcher in the page sees every change, so no moment of the check is
    // missed, however short.
    await js(`const c = document.querySelector(arguments[0]);
      const row = () => document.querySelector('.sidebar-device[data-device-id="' + arguments[1] + '"] .sidebar-device-state')?.textContent;
      const dot = () => document.querySelector('.sidebar-device[data-device-id="' + arguments[1] + '"] .sidebar-device-dot')?.className;
      const line = () => c.querySelector('.dm-card-state')?.textContent;
      const w = { button: [...c.querySelectorAll('button')].find((b) => b.textContent === 'Use Bluetooth'), chips: [], lost: [] };
      const before = { dot: dot(), line: line() };
      const look = () => {
        const chip = c.querySelector('.conn-chip')?.textContent ?? '';
        if (w.chips.at(-1) !== chip) w.chips.push(chip);
        if (!w.button.isConnected) w.lost.push('the button, at "' + chip + '"');
        if (!c.innerText.includes(arguments[2])) w.lost.push('the words, at "' + chip + '"');
        if (row() !== 'WiFi unreachable') w.lost.push('the sidebar row (' + row() + '), at "' + chip + '"');
        if (dot() !== before.dot) w.lost.push('the dot (' + dot() + ' for ' + before.dot + '), at "' + chip + '"');
        if (line() !== before.line) w.lost.push('the state line (' + line() + ' for ' + before.line + '), at "' + chip + '"');
      };
      w.observer = new MutationObserver(look);
      w.observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      look();
      window.__wayBackWatch = w;`, [card, controller.id, `Can't reach ${controller.name} over WiFi`]);
    await page.click('Connection type: WiFi \u25BE', card);
    await page.click('\u25CF WiFi', card);
    await saveScreenshot(session, 'wifi-way-back-recheck.png');
    const checking = /Checking|Discovering|Validating/;
    const chips = await waitFor('the check to fail again', () =>
      js('const w = window.__wayBackWatch; return w.chips.length > 2 && !new RegExp(arguments[0]).test(w.chips.at(-1)) ? w.chips : null;', [checking.source]), {
      timeoutMs: 60000,
      intervalMs: 100,
    }).catch(async (error) => {
      await saveScreenshot(session, 'wifi-way-back-recheck-stuck.png');
      throw new Error(`${error.message}: ${JSON.stringify(await js('return window.__wayBackWatch.chips;'))}`);
    });
    const lost = await js('const w = window.__wayBackWatch; w.observer.disconnect(); return w.lost;');
    assert.ok(chips.some((c) => checking.test(c)), `the chip said it checks again: ${JSON.stringify(chips)}`);
    assert.deepEqual(lost.slice(0, 3), [], `kept through the check (${JSON.stringify(chips)})`);

    // Opened on the WiFi route, its header and its WiFi Settings say the same, each with the way back;
    // the header's sentence keeps the title and the tabs where they stand.
    await page.openDevice(controller.id);
    await page.openTab('WiFi Settings');
    const told = await waitFor('the way back in WiFi Settings', () =>
      js(`const panel = document.querySelector('.ws-panel');
          const problem = document.querySelector('.ws-route-problem');
          const offer = panel && [...panel.querySelectorAll('button')].find((b) => b.textContent === 'Use Bluetooth');
          const button = problem?.querySelector('button');
          if (!offer || !button) return null;
          const sentence = document.createRange();
          sentence.selectNodeContents(problem.firstChild);
          return { panel: offer.parentElement.innerText, gap: button.getBoundingClientRect().left - sentence.getBoundingClientRect().right, tabs: document.querySelector('.ws-tab').getBoundingClientRect().top };`),
    { timeoutMs: 30000, intervalMs: 100 }).catch(async (error) => {
      await saveScreenshot(session, 'wifi-way-back-no-tab-offer.png');
      throw new Error(`${error.message}: ${await js('return document.querySelector(".workspace")?.innerText ?? "";')}`);
    });
    await saveScreenshot(session, 'wifi-way-back-tab.png');
    assert.match(told.panel, new RegExp(`^Can't reach ${controller.name} over WiFi .*Its WiFi settings can be changed over Bluetooth\\.`));
    assert.ok(told.gap >= 4, `the header's Use Bluetooth stands apart from its sentence (${told.gap} px)`);
    // Back on the tab a device opens on, so the card's way back is seen to open its Show Editor.
    await page.openTab('Show Editor');
    await openDeviceManager();

    await page.click('Use Bluetooth', card);
    await waitFor('its Show Editor', () =>
      js(`return document.querySelector('.workspace h1')?.textContent === arguments[0] && !document.querySelector('.ws-loading')
          && [...document.querySelectorAll('.ws-tab.active')].some((t) => t.textContent.trim() === 'Show Editor');`, [controller.name]),
    { timeoutMs: 60000, intervalMs: 250 }).catch(async (error) => {
      await saveScreenshot(session, 'wifi-way-back-no-editor.png');
      throw error;
    });
    // Its files come in over Bluetooth: the editor shows the controller's outputs, not a settings error.
    const workspace = () => js('return document.querySelector(".workspace")?.innerText ?? "";');
    const loaded = await waitFor('its files over Bluetooth', async () => {
      const shown = await workspace();
      return !/Can't read controller settings|has not validated/.test(shown) && /Ambient/.test(shown);
    }, { timeoutMs: 45000, intervalMs: 250 }).catch(() => false);
    await saveScreenshot(session, 'wifi-way-back-editor.png');
    const tabs = await js("return document.querySelector('.ws-tab').getBoundingClientRect().top;");
    assert.ok(Math.abs(tabs - told.tabs) <= 2, `the tabs stood at ${told.tabs} px under the WiFi problem, at ${tabs} px without it`);
    if (!loaded) {
      const stuck = await workspace();
      await page.click('Retry', '.workspace').catch(() => {});
      const retried = await waitFor('a retry', async () => /Ambient/.test(await workspace()), { timeoutMs: 30000 }).catch(() => false);
      assert.fail(`the Show Editor did not load over Bluetooth (a Retry ${retried ? 'did' : 'did not'} load it): ${stuck}`);
    }
  });

  test('once it has joined its network again, it is reached over WiFi again', async () => {
    await page.openTab('WiFi Settings');
    const rejoined = await page.joinSimulatedWifi();
    await page.switchToWifi(controller.id, rejoined, 'wifi-way-back-not-again.png');
    assert.equal(await chip(), `LAN ${rejoined}`);
  });
});

// The WiFi route with the shipped sample controllers alone: the secure sample
// controller (paired with this computer earlier) joins WiFi in WiFi Settings
// and reports the loopback address its network side listens on; the Device
// Manager switches its Connection Type to WiFi, which sets its LAN key over
// Bluetooth and checks the route; Storage uploads an MP3 over WiFi (the real
// media server, the controller's own download) and lists it; and the file is
// the controller's, the same over Bluetooth.

import assert from 'node:assert/strict';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { env, invoke, saveScreenshot, seedPairedController, startApp, waitFor, waitForDevice } from './lib/app.mjs';
import { pageOf } from './lib/page.mjs';

const KEY = '7e'.repeat(32);
const SERIAL = 'ZV-000913';
// Silent MPEG-1 Layer III frames (header only), 576 bytes each.
const silentMp3 = (frames) => Buffer.concat(Array.from({ length: frames }, () => Buffer.from([0xff, 0xfb, 0x98, 0xc0, ...Buffer.alloc(572)])));

describe('the WiFi route of the sample secure controller', () => {
  let session;
  let page;
  let address;
  const dir = join(env.outDir, 'wifi-route');
  const js = (script, args = []) => session.execute(script, args);
  const mp3 = join(dir, 'Cackle.mp3');
  const content = silentMp3(40);
  let controller;

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    await mkdir(dir, { recursive: true });
    const sample = JSON.parse(await readFile(fileURLToPath(new URL('../../resources/sim/controllers.json', import.meta.url)), 'utf8'));
    // Pairing keys live in the keyring, which outlives each file of a run and wins
    // over the older key file seeded here; another file pairs the sample's serial
    // through the dialog. A serial of this file's own keeps the seeded key the one used.
    const shipped = sample.find((entry) => entry.id === 'sim-secure-1');
    const system = { ...shipped.files['/system.json'], serial: SERIAL, serial_number: SERIAL };
    controller = { ...shipped, serial: SERIAL, files: { ...shipped.files, '/system.json': system } };
    sample.splice(sample.indexOf(shipped), 1, controller);
    const devicesFile = join(dir, 'controllers.json');
    await seedPairedController({ dataHome: join(dir, 'data'), devicesFile, controllers: sample, paired: controller, key: KEY });
    // What the controller kept from that pairing, as it keeps it across runs.
    const files = Object.fromEntries(Object.entries(controller.files).map(([path, value]) => [path, JSON.stringify(value)]));
    await writeFile(
      join(dir, 'controllers.state.json'),
      JSON.stringify({ [controller.id]: { name: controller.name, files, enrollmentKeys: [KEY], pairingMode: false } }),
    );
    await writeFile(mp3, content);
    const script = join(dir, 'dialog-script.txt');
    await writeFile(script, `${mp3}\n`);
    await writeFile(env.appEnv, `${await readFile(env.appEnv, 'utf8')}ZELVO_DIALOG_SCRIPT='${script}'\n`);
    session = await startApp();
    page = pageOf(session);
    await waitForDevice(session, controller.id, 'the controller to connect', (s) => s.connectionState === 'connected', { timeoutMs: 40000, intervalMs: 200 });
  });

  after(async () => {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
  });

  test('joins WiFi and reports a loopback address of this machine', async () => {
    await page.openDevice(controller.id);
    await page.openTab('WiFi Settings');
    address = await page.joinSimulatedWifi();
    assert.notEqual(address, '127.0.0.1', 'an address of its own, not one other programs listen on');
  });

  test('switching the Connection Type to WiFi reaches the controller there', async () => {
    await page.switchToWifi(controller.id, address, 'wifi-route-not-connected.png');
    await saveScreenshot(session, 'wifi-route-connected.png');
  });

  test('checked again, the route keeps its signal reading on the card and in the sidebar', async () => {
    // A watcher in the page sees every change, so no moment of the check is missed, however short.
    const card = `.dm-card[data-device-id="${controller.id}"]`;
    const row = `.sidebar-device[data-device-id="${controller.id}"]`;
    await waitFor('the reading on the card and the row', () =>
      session.execute('return !!document.querySelector(arguments[0] + " .dm-signal") && !!document.querySelector(arguments[1] + " .dm-signal");', [card, row]),
    { timeoutMs: 30000, intervalMs: 100 });
    await session.execute(`const w = { chips: [], lost: [] };
      const look = () => {
        const chip = document.querySelector(arguments[0] + ' .conn-chip')?.textContent ?? '';
        if (w.chips.at(-1) !== chip) w.chips.push(chip);
        if (!document.querySelector(arguments[0] + ' .dm-signal')) w.lost.push('the card, at "' + chip + '"');
        if (!document.querySelector(arguments[1] + ' .dm-signal')) w.lost.push('the row, at "' + chip + '"');
      };
      w.observer = new MutationObserver(look);
      w.observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      look();
      window.__readingWatch = w;`, [card, row]);
    await page.click('Connection type: WiFi \u25BE', card);
    await page.click('\u25CF WiFi', card);
    const checking = /Checking|Discovering|Validating/;
    const chips = await waitFor('the check to answer', () =>
      session.execute('const w = window.__readingWatch; return w.chips.length > 2 && !new RegExp(arguments[0]).test(w.chips.at(-1)) ? w.chips : null;', [checking.source]),
    { timeoutMs: 60000, intervalMs: 100 });
    const lost = await session.execute('const w = window.__readingWatch; w.observer.disconnect(); return w.lost;');
    assert.ok(chips.some((c) => checking.test(c)), `the chip said it checks again: ${JSON.stringify(chips)}`);
    assert.equal(chips.at(-1), 'Connected via WiFi');
    assert.deepEqual(lost.slice(0, 3), [], `kept through the check (${JSON.stringify(chips)})`);
  });

  test('Storage uploads an MP3 over WiFi and lists it, and the controller holds it on both routes', async () => {
    await page.openDevice(controller.id);
    await page.openTab('Storage');
    await page.click('Upload…', '.ws-panel', 40000);
    await waitFor('the upload to finish', async () => (await page.panelText())?.includes('Cackle.mp3 is on the device.'), { timeoutMs: 40000, intervalMs: 250 }).catch(
      async (error) => {
        await saveScreenshot(session, 'wifi-route-upload-failed.png');
        throw new Error(`${error.message}: ${await page.panelText()}`);
      },
    );
    await waitFor('the new file in the listing', () =>
      js('return [...document.querySelectorAll(".tp-row-name")].map((e) => e.textContent).includes("Cackle.mp3");'),
    { timeoutMs: 20000 });
    await saveScreenshot(session, 'wifi-route-uploaded.png');

    // The same controller over Bluetooth lists the file in its internal media.
    const sent = await invoke(session, 'send_ble_command', {
      deviceId: controller.id,
      commandText: 'LIST_FILES:{"storage":"internal","path":"/media"}',
    });
    assert.ok(sent.ok, sent.error);
    const session_ = sent.value.discoveredDevices.find((s) => s.deviceId === controller.id);
    const listed = JSON.parse(session_.lastResponsePayload);
    assert.deepEqual(listed.files.map((f) => [f.name, f.size]), [['Cackle.mp3', content.length]]);
    // And keeps it in flash across runs.
    const kept = await waitFor('the state file to hold the file', async () => {
      const state = JSON.parse((await readFile(join(dir, 'controllers.state.json'), 'utf8').catch(() => '')) || '{}');
      return state[controller.id]?.files?.['/media/Cackle.mp3'] ?? null;
    });
    assert.ok(Buffer.from(kept.base64, 'base64').equals(content), 'the bytes downloaded, kept as they came');
  });
});

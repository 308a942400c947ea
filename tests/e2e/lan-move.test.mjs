// A secure controller reached over WiFi moves to another address of the
// network while it is out of Bluetooth range, and nobody is signed in: its
// network side starts again at another loopback address (as a controller that
// rejoined under a new lease) and is announced there. The page finds it at the
// new address with the key it holds for it and reconnects over WiFi by itself.

import assert from 'node:assert/strict';
import { appendFile, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { env, saveScreenshot, seedPairedController, startApp, waitFor, waitForDevice } from './lib/app.mjs';
import { pageOf } from './lib/page.mjs';

const KEY = '6d'.repeat(32);
const SERIAL = 'ZV-000A11';

describe('a controller on WiFi that moves while out of Bluetooth range', () => {
  let session;
  let page;
  let address;
  let controller;
  const dir = join(env.outDir, 'lan-move');
  const devicesFile = join(dir, 'controllers.json');
  const moves = join(dir, 'lan-moves.txt');
  const js = (script, args = []) => session.execute(script, args);
  const card = () => `.dm-card[data-device-id="${controller.id}"]`;
  const chip = () => js('return document.querySelector(arguments[0] + " .conn-chip")?.title ?? null;', [card()]);
  const cardText = () => js('return document.querySelector(arguments[0])?.innerText ?? "";', [card()]);

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    await mkdir(dir, { recursive: true });
    const sample = JSON.parse(await readFile(fileURLToPath(new URL('../../resources/sim/controllers.json', import.meta.url)), 'utf8'));
    // A serial of this file's own keeps the pairing key seeded here the one used. A LAN
    // key another file left for this id in the keyring (which outlives each file) is
    // not this controller's: the first switch to WiFi pushes the held one again.
    const shipped = sample.find((entry) => entry.id === 'sim-secure-1');
    const system = { ...shipped.files['/system.json'], serial: SERIAL, serial_number: SERIAL };
    controller = { ...shipped, serial: SERIAL, files: { ...shipped.files, '/system.json': system } };
    sample.splice(sample.indexOf(shipped), 1, controller);
    await seedPairedController({ dataHome: join(dir, 'data'), devicesFile, controllers: sample, paired: controller, key: KEY });
    const files = Object.fromEntries(Object.entries(controller.files).map(([path, value]) => [path, JSON.stringify(value)]));
    await writeFile(
      join(dir, 'controllers.state.json'),
      JSON.stringify({ [controller.id]: { name: controller.name, files, enrollmentKeys: [KEY], pairingMode: false } }),
    );
    await writeFile(moves, '');
    await appendFile(env.appEnv, `ZELVO_SIM_LAN_MOVES='${moves}'\n`);
    session = await startApp();
    page = pageOf(session);
    await waitForDevice(session, controller.id, 'the controller to connect', (s) => s.connectionState === 'connected', { timeoutMs: 40000, intervalMs: 200 });
  });

  after(async () => {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
  });

  test('is set up over Bluetooth and reached over WiFi', async () => {
    await page.openDevice(controller.id);
    await page.openTab('WiFi Settings');
    address = await page.joinSimulatedWifi();
    await page.switchToWifi(controller.id, address, 'lan-move-not-connected.png');
  });

  test('out of Bluetooth range, moved to another address, it is reached there again by itself', async () => {
    assert.ok(address, 'on WiFi first');
    await writeFile(`${devicesFile}.links`, `${controller.id}\n`);
    await waitForDevice(session, controller.id, 'the Bluetooth link to drop', (s) => s.connectionState !== 'connected', { timeoutMs: 20000, intervalMs: 200 });
    await writeFile(moves, `${controller.id}\n`);
    // The next checks find the old address dead and the controller announced at a new one.
    const moved = await waitFor(
      'the WiFi route at a new address',
      async () => {
        const title = await chip();
        return title?.startsWith('LAN ') && title !== `LAN ${address}` ? title : null;
      },
      { timeoutMs: 150000, intervalMs: 500 },
    ).catch(async (error) => {
      await saveScreenshot(session, 'lan-move-not-healed.png');
      throw new Error(`${error.message}: ${await cardText()}`);
    });
    await saveScreenshot(session, 'lan-move-healed.png');
    const endpoints = JSON.parse(await js('return localStorage.getItem("zelvo_lan_endpoints");'));
    assert.equal(`LAN ${endpoints[controller.id].ip}`, moved);
    assert.equal(endpoints[controller.id].serial, SERIAL);
    // Still out of Bluetooth range: the WiFi route healed without it.
    assert.match(await readFile(`${devicesFile}.links`, 'utf8'), new RegExp(controller.id));
  });
});

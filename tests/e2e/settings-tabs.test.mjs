// The workspace's settings tabs in the real window. On a simulated secure
// controller over Bluetooth: WiFi Settings reads the status, scans and joins a
// network with its countdown, without the password reaching the application's
// output, and a join the controller fails while staying on its old network is
// not reported as joined; About shows the controller's descriptions and renames it. On the
// simulated LAN controller over WiFi: Storage uploads an MP3 (the real media
// server, the controller's real download over loopback), lists it and deletes
// it; switching to the Triggers section and back during an upload keeps that
// one upload running to its end. The LAN controller's endpoint and key are
// seeded where an earlier run of the application would have stored them, so no
// mDNS is needed.

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync } from 'node:fs';
import { appendFile, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { afterTwoFrames, env, saveScreenshot, seedPairedController, startApp, vouchedKeySerials, waitFor } from './lib/app.mjs';
import { startHelper, stopHelper } from './lib/helpers.mjs';
import { pageOf } from './lib/page.mjs';

const PASSWORD = 'boo-Secret-9431';
// Already paired with this computer: the same enrollment key on both sides.
const KEY = '6b'.repeat(32);
const CONTROLLER = {
  kind: 'secure',
  id: 'sim-secure-wifi',
  name: 'ZELVO-7A11',
  serial: 'ZV-007A11',
  authModel: 3,
  pairingMode: false,
  enrollmentSlots: 2,
  enrollmentKeys: [KEY],
  rssi: -55,
  wifi: {
    joinMs: 3000,
    // After a failed join it stays on the network it was on, and says it is connected.
    keepsOldNetwork: true,
    networks: [
      { ssid: 'Haunted-House', rssi: -58, secure: true, password: PASSWORD },
      { ssid: 'Garage', rssi: -72, secure: true, password: 'workbench' },
      { ssid: 'Guest Wing', rssi: -84, secure: false },
    ],
  },
  files: {
    '/system.json': { model: 'brava', serial: 'ZV-007A11', company: 'Zelvo', release_date: '2026-10-01' },
    '/controller.json': {
      id: 'controller-sim',
      memory: { flash: '16', extflash: '32' },
      modules: { rtc: true, lora: false },
      peripherals: {
        outputs: [
          { id: '1', type: 'relay' },
          { id: '2', type: 'relay' },
          { id: '3', type: 'pwm' },
        ],
        intputs: [{ id: 'input1' }, { id: 'input2' }],
        audio: [{ id: 'audio1', power: '65' }],
      },
    },
  },
};

// Silent MPEG-1 Layer III frames (header only), 576 bytes each.
const silentMp3 = (frames) => Buffer.concat(Array.from({ length: frames }, () => Buffer.from([0xff, 0xfb, 0x98, 0xc0, ...Buffer.alloc(572)])));


describe('WiFi Settings and About on a simulated controller over Bluetooth', () => {
  let session;
  let page;
  let stationIp;
  const dir = join(env.outDir, 'settings-ble');

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    // The shipped legacy controller's show and trigger files, with descriptions of its own.
    const shipped = JSON.parse(await readFile(fileURLToPath(new URL('../../resources/sim/controllers.json', import.meta.url)), 'utf8'));
    const base = shipped.find((entry) => entry.kind === 'secure');
    await seedPairedController({
      dataHome: join(dir, 'data'),
      devicesFile: join(dir, 'sim-devices.json'),
      controllers: [{ ...CONTROLLER, files: { ...base.files, ...CONTROLLER.files } }],
      paired: CONTROLLER,
      key: KEY,
    });
    session = await startApp();
    page = pageOf(session);
    await page.openDevice(CONTROLLER.id);
    // The workspace loads the controller's files first; the tabs come after.
    await waitFor('the loading screen', () => session.execute('return !!document.querySelector(".ws-loading");'), { timeoutMs: 20000 }).catch(() => {});
  });

  after(async () => {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
  });

  test('reads the status, scans and joins a network with the countdown', async () => {
    await page.openTab('WiFi Settings');
    // The workspace reads the status by itself while the tab is shown.
    await waitFor('the status cards', async () => (await page.panelText())?.includes('Not connected'), { timeoutMs: 30000 });
    await page.click('Refresh Status', '.ws-panel');
    await waitFor('the status read', async () => (await page.status()) === 'WiFi status updated.');

    await page.click('Scan', '.ws-panel');
    await waitFor('the scan results', async () => (await page.status()) === 'WiFi scan complete — 3 networks found.');
    const rows = await session.execute(
      'return [...document.querySelectorAll(".tp-network")].map((b) => [b.querySelector(".tp-network-name").textContent, !!b.querySelector("[aria-label=Secured]"), b.querySelector(".tp-bars").getAttribute("aria-label")]);',
    );
    assert.deepEqual(rows, [
      ['Haunted-House', true, 'Signal: 4 bars'],
      ['Garage', true, 'Signal: 2 bars'],
      ['Guest Wing', false, 'Signal: 1 bars'],
    ]);
    await afterTwoFrames(session);
    await saveScreenshot(session, 'wifi-scan.png');

    await session.execute('[...document.querySelectorAll(".tp-network")][0].click();');
    assert.equal(await session.execute('return document.querySelector("#wifi-ssid").value;'), 'Haunted-House');
    await page.type('#wifi-password', PASSWORD);
    await page.click('Connect', '.ws-panel');
    await waitFor('the countdown', async () => /^Connecting to "Haunted-House"… \(\d+s\)$/.test((await page.status()) ?? ''));
    await afterTwoFrames(session);
    await saveScreenshot(session, 'wifi-joining.png');
    // The controller's network side listens on a loopback address of its own.
    const joined = await waitFor('the join', async () => /^Connected to "Haunted-House" — IP: (127\.\d+\.\d+\.\d+)\.$/.exec((await page.status()) ?? ''), {
      timeoutMs: 30000,
    });
    stationIp = joined[1];
    await waitFor('the join result line', async () => (await page.panelText())?.includes(`Connected — ${stationIp}`));
    await afterTwoFrames(session);
    await saveScreenshot(session, 'wifi-joined.png');

    const output = (await readFile(join(env.outDir, 'app.stdout'), 'utf8').catch(() => '')) +
      (await readFile(join(env.outDir, 'app.stderr'), 'utf8').catch(() => ''));
    assert.ok(output.includes('SET_WIFI'), 'the application logged the SET_WIFI it sent');
    assert.ok(!output.includes(PASSWORD), 'the WiFi password reached the application output');
  });

  test('a join the controller fails while it stays on its old network shows no success', async () => {
    await page.openTab('WiFi Settings');
    await waitFor('the status of the joined network', async () => (await page.panelText())?.includes('Haunted-House'), { timeoutMs: 30000 });
    // Every status line the panel shows from here on.
    await session.execute(`
      window.__wifiLines = [];
      const line = document.querySelector('.ws-panel .tp-status');
      new MutationObserver(() => window.__wifiLines.push(line.textContent)).observe(line, { childList: true, characterData: true, subtree: true });`);
    await page.type('#wifi-ssid', 'Garage');
    await page.type('#wifi-password', 'not-the-password');
    await page.click('Connect', '.ws-panel');
    // The old reading took the first connected status (1.5 s in) for the join; wait well past it.
    await waitFor('the countdown to pass 19 s', async () => {
      const match = /^Connecting to "Garage"… \((\d+)s\)$/.exec((await page.status()) ?? '');
      return match && Number(match[1]) <= 19;
    }, { timeoutMs: 20000 });
    await afterTwoFrames(session);
    await saveScreenshot(session, 'wifi-join-stays.png');
    // The join ends as a failed one when its 25 s are up.
    await waitFor('the failed join', async () => (await page.status())?.startsWith('Couldn\'t connect to "Garage".'), { timeoutMs: 30000 });
    const lines = await session.execute('return window.__wifiLines;');
    assert.ok(lines.length > 0, 'the observer saw the status lines');
    assert.deepEqual(lines.filter((text) => text.startsWith('Connected to')), [], 'no join was reported');
  });

  test('About shows the controller and renames it', async () => {
    await page.openTab('About');
    await waitFor('the device information', async () => (await page.panelText())?.includes('ZV-007A11'), { timeoutMs: 30000 });
    const body = await page.panelText();
    for (const part of ['16 MB', '3 (mixed: relay, pwm)', 'audio1 (65)', 'Connected — Haunted-House', stationIp, 'Real-Time Clock (DS3231)']) {
      assert.ok(body.includes(part), `About shows ${part}`);
    }
    await afterTwoFrames(session);
    await saveScreenshot(session, 'about.png');

    await page.click('Rename', '.ws-panel');
    await page.type('input[aria-label="New name"]', '  Porch Ghoul ');
    await page.click('Save', '.ws-panel');
    await waitFor('the rename', async () => (await page.status()) === 'Device renamed to "Porch Ghoul".');
    await waitFor('the new name in the snapshot', async () => (await page.panelText())?.includes('Porch Ghoul'), { timeoutMs: 20000 });
    await afterTwoFrames(session);
    await saveScreenshot(session, 'about-renamed.png');
  });

  test('the WiFi switch leaves a network name and password being typed as they are', async () => {
    await page.openTab('WiFi Settings');
    await waitFor('the switch', async () => (await page.panelText())?.includes('WiFi On'), { timeoutMs: 30000 });
    await page.type('#wifi-ssid', 'Guest Wing');
    await page.type('#wifi-password', 'typed-not-sent');
    const fields = () => session.execute('return [document.querySelector("#wifi-ssid").value, document.querySelector("#wifi-password").value];');
    for (const [label, done] of [['WiFi On', 'WiFi disabled on'], ['WiFi Off', 'WiFi enabled on']]) {
      await page.click(label, '.ws-panel');
      await waitFor(`"${done}"`, async () => (await page.status())?.startsWith(done), { timeoutMs: 20000 });
      await afterTwoFrames(session);
      assert.deepEqual(await fields(), ['Guest Wing', 'typed-not-sent'], `after ${label}`);
    }
  });
});

describe('Storage on the simulated LAN controller over WiFi', () => {
  let session;
  let page;
  let lan;
  const dir = join(env.outDir, 'settings-lan');
  const DEVICE = 'lan-sim-1';
  const key = randomBytes(32).toString('base64');
  const mp3 = join(dir, 'Spooky Laugh (1).mp3');
  const content = silentMp3(100);
  const script = join(dir, 'dialog-script.txt');

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    await mkdir(join(dir, 'data'), { recursive: true });
    await writeFile(mp3, content);
    const program = join(env.buildDir, 'tests', 'support', 'zelvo-lan-sim');
    assert.ok(existsSync(program), `${program} is not built`);
    // Its standard input stays open: the LAN controller program ends at its end.
    const started = await startHelper(program, ['--key', key, '--serial', 'ZV-LAN001'], /"tcp":(\d+),"udp":(\d+)/, join(dir, 'lan-sim.log'), {
      keepStdinOpen: true,
    });
    lan = started.child;
    const [, tcpPort, udpPort] = started.match.map(Number);

    await writeFile(script, `${mp3}\n`);
    await writeFile(env.appEnv, [`ZELVO_DIALOG_SCRIPT='${script}'`, `XDG_DATA_HOME='${join(dir, 'data')}'`].join('\n') + '\n');
    session = await startApp();
    page = pageOf(session);

    // What an earlier run would have kept: the device, its pinned route, its endpoint, its key.
    await session.executeAsync(
      `const [device, tcpPort, udpPort, key, vouches, done] = arguments;
       localStorage.setItem('zelvo_managed_devices', JSON.stringify([{ deviceId: device, name: 'Cellar Controller' }]));
       localStorage.setItem('zelvo_connection_routes', JSON.stringify({ [device]: 'wifi' }));
       localStorage.setItem('zelvo_lan_endpoints', JSON.stringify({ [device]: { ip: '127.0.0.1', tcpPort, udpPort, serial: 'ZV-LAN001' } }));
       localStorage.setItem('zelvo_lan_key_serials', JSON.stringify(vouches));
       window.__ZELVO__.credentials.store('lan-keys', JSON.stringify({ [device]: key })).then(() => done(true), (e) => done(String(e)));`,
      [DEVICE, tcpPort, udpPort, key, vouchedKeySerials(DEVICE, key, 'ZV-LAN001')],
    );
    await session.execute('setTimeout(() => location.reload(), 50);');
    await waitFor('the page again', () => session.execute('return !!document.querySelector(".app-sidebar");'), { timeoutMs: 20000 });
  });

  after(async () => {
    if (session) await session.delete();
    await stopHelper(lan);
    await rm(env.appEnv, { force: true });
  });

  test('uploads an MP3 over WiFi, lists it and deletes it', async () => {
    await page.openDevice(DEVICE);
    await page.openTab('Storage');
    await waitFor('the usage and the empty listing', async () => {
      const body = (await page.panelText()) ?? '';
      return body.includes('free of 1.5 MB') && body.includes('No media on this device.');
    }, { timeoutMs: 40000 });
    await afterTwoFrames(session);
    await saveScreenshot(session, 'storage-empty.png');

    await page.click('Upload…', '.ws-panel');
    await waitFor('the upload to finish', async () => (await page.panelText())?.includes('Spooky Laugh (1).mp3 is on the device.'), {
      timeoutMs: 30000,
    });
    await waitFor('the new file in the listing', () =>
      session.execute('return [...document.querySelectorAll(".tp-row-name")].map((e) => e.textContent).includes("Spooky Laugh (1).mp3");'),
    );
    const size = await session.execute('return document.querySelector(".tp-row-size").textContent;');
    assert.equal(size, `${(content.length / 1024).toFixed(1)} KB`);
    await afterTwoFrames(session);
    await saveScreenshot(session, 'storage-uploaded.png');

    await page.click('Delete', '.ws-panel .tp-list');
    await waitFor('the delete', async () => (await page.panelText())?.includes('No media on this device.'), { timeoutMs: 20000 });
    assert.equal(await page.status(), 'Loaded 0 file(s) from Internal /media.');
  });

  test('keeps one upload running across a switch to Triggers and back', async () => {
    const serverStarts = async () =>
      ((await readFile(join(env.outDir, 'app.stderr'), 'utf8').catch(() => '')).match(/\[media-upload\] serving /g) ?? []).length;
    const before = await serverStarts();
    await appendFile(script, `${mp3}\n`);
    const uploadButton = () =>
      session.execute('const b = document.querySelector(".ws-panel .tp-toolbar button.primary"); return b ? { text: b.textContent, disabled: b.disabled } : null;');
    const section = (name) =>
      session.execute('[...document.querySelectorAll(".ws-panel [role=tab]")].find((t) => t.textContent === arguments[0]).click();', [name]);

    await page.click('Upload…', '.ws-panel');
    await section('Triggers');
    await waitFor('the Triggers section', () => session.execute('return !document.querySelector(".ws-panel .tp-media");'));
    await section('Media');
    const during = await waitFor('the Media section again', uploadButton);
    assert.deepEqual(during, { text: 'Uploading…', disabled: true }, 'the running upload is still shown after the switch');
    await waitFor('the upload to finish', async () => (await page.panelText())?.includes('Spooky Laugh (1).mp3 is on the device.'), {
      timeoutMs: 30000,
    });
    await waitFor('Upload… enabled again', async () => {
      const button = await uploadButton();
      return button?.text === 'Upload…' && !button.disabled;
    });
    assert.equal((await serverStarts()) - before, 1, 'one media server for the one upload');
    await waitFor('the file in the listing', () =>
      session.execute('return [...document.querySelectorAll(".tp-row-name")].map((e) => e.textContent).includes("Spooky Laugh (1).mp3");'),
    );
    await page.click('Dismiss', '.ws-panel');
  });
});

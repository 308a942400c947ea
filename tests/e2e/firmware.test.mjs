// Controller firmware in the real window, on a simulated secure controller
// over Bluetooth already paired with this computer. The firmware catalogue is a
// small server on loopback that also serves the image: the About tab finds the
// newer build, the Show Editor announces it, and "Install Update" has the
// controller download it over its own link and come back with the new version.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createServer as createPlainServer } from 'node:http';
import { createServer } from 'node:https';
import { appendFile, mkdir, rm } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { afterTwoFrames, env, invoke, saveScreenshot, seedPairedController, startApp, waitFor } from './lib/app.mjs';
import { pageOf } from './lib/page.mjs';
import { testCertificates } from './lib/tls.mjs';

const KEY = '5e'.repeat(32);
const RUNNING = '2.4.1';
const LATEST = '2.5.0';
const DEVICE = {
  kind: 'secure',
  id: 'sim-secure-ota',
  name: 'ZELVO-0TA1',
  serial: 'ZV-0000A1',
  firmware: RUNNING,
  authModel: 3,
  pairingMode: false,
  rssi: -52,
  enrollmentSlots: 2,
  enrollmentKeys: [KEY],
  files: {
    '/system.json': { serial: 'ZV-0000A1', model: 'brava' },
    '/controller.json': { id: 'controller-ota', peripherals: { outputs: [{ id: '1', type: 'relay' }] } },
    '/show.json': { shows: [{ id: 0, name: 'Ambient', isEnabled: true, triggerType: 'manual', outputs: [] }] },
  },
};
const VARIANT = 'zelvo-brava';

// An ESP32 application image as the controller reads it: 0xE9 first, the
// application description (magic 0xABCD5432) at byte 32 with the version from
// byte 48 and the project name, its hardware variant, from byte 80.
function firmwareImage(version, variant, size = 64 * 1024) {
  const image = Buffer.alloc(size);
  for (let i = 288; i < size; i += 1) image[i] = (i * 7) & 0xff;
  image[0] = 0xe9;
  image[1] = 1;
  image.writeUInt32LE(0xabcd5432, 32);
  image.write(version, 48, 31, 'latin1');
  image.write(variant, 80, 31, 'latin1');
  return image;
}
const IMAGE = firmwareImage(LATEST, VARIANT);

const listening = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));

// The catalogue over HTTPS, the image over plain HTTP: a controller downloads from this machine without TLS.
async function startCatalogue(tls) {
  const requests = [];
  const images = createPlainServer((req, res) => {
    requests.push(req.url);
    if (req.url !== `/images/brava-${LATEST}.bin`) return res.writeHead(404).end();
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': IMAGE.length });
    res.end(IMAGE);
  });
  const imagePort = await listening(images);
  const server = createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    requests.push(req.url);
    const url = new URL(req.url, 'https://127.0.0.1');
    if (url.pathname !== '/firmware/latest') return res.writeHead(404).end();
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(
      JSON.stringify({
        version: LATEST,
        url: `http://127.0.0.1:${imagePort}/images/brava-${LATEST}.bin`,
        variant: url.searchParams.get('variant'),
        sha256: createHash('sha256').update(IMAGE).digest('hex'),
        size: IMAGE.length,
        release_notes: 'Steadier WiFi joins.\nQuieter relays at start-up.',
        released_at: 1764579600,
      }),
    );
  });
  const port = await listening(server);
  return {
    requests,
    origin: `https://127.0.0.1:${port}`,
    close: () => Promise.all([server, images].map((s) => new Promise((resolve) => s.close(resolve)))),
  };
}

/** The application with `device` paired under `key` and the catalogue it asks, all kept in `dir`. */
async function startWithCatalogue(dir, device, key) {
  await rm(dir, { recursive: true, force: true });
  await mkdir(dir, { recursive: true });
  const tls = await testCertificates(dir);
  const catalogue = await startCatalogue(tls);
  await seedPairedController({ dataHome: join(dir, 'data'), devicesFile: join(dir, 'controllers.json'), controllers: [device], paired: device, key });
  // The catalogue goes after the lines the seeding wrote.
  await appendFile(env.appEnv, `ZELVO_API_ORIGIN='${catalogue.origin}'\nZELVO_API_CA_FILE='${tls.caFile}'\n`);
  return { catalogue, session: await startApp() };
}

async function stopAll(session, catalogue) {
  if (session) await session.delete();
  await rm(env.appEnv, { force: true });
  await catalogue?.close();
}

describe('controller firmware over Bluetooth', () => {
  let session;
  let page;
  let catalogue;
  const dir = join(env.outDir, 'firmware');
  const section = () => session.execute("const s = document.querySelector('.fw-section'); return s ? s.innerText : null;");
  const shootSection = async (name) => {
    await session.execute("document.querySelector('.fw-section').scrollIntoView({ block: 'center' });");
    await afterTwoFrames(session);
    await saveScreenshot(session, name);
  };

  before(async () => {
    ({ catalogue, session } = await startWithCatalogue(dir, DEVICE, KEY));
    page = pageOf(session);
    await page.openDevice(DEVICE.id);
  });

  after(() => stopAll(session, catalogue));

  test('the Show Editor announces the newer firmware and opens About', async () => {
    const notice = await waitFor(
      'the firmware notice',
      () => session.execute("const n = document.querySelector('.fw-notice'); return n ? n.innerText : null;"),
      { timeoutMs: 60000, intervalMs: 200 },
    ).catch(async (error) => {
      await saveScreenshot(session, 'firmware-notice-failed.png');
      await page.openTab('About');
      await new Promise((r) => setTimeout(r, 3000));
      const main = await session.execute("return document.querySelector('main').innerText;");
      throw new Error(`${error.message}; catalogue requests ${JSON.stringify(catalogue.requests)}; page: ${main.slice(0, 3000)}`);
    });
    assert.match(notice, new RegExp(`Version ${LATEST.replace(/\./g, '\\.')} is available — this device is running ${RUNNING.replace(/\./g, '\\.')}\\.`));
    await afterTwoFrames(session);
    await saveScreenshot(session, 'firmware-notice.png');
    await page.click('View in About', '.fw-notice');
    await waitFor('the About tab', async () => (await section()) !== null, { timeoutMs: 20000 });
  });

  test('About finds the newer build for the controller', async () => {
    await waitFor('the variant', () => session.execute("const b = [...document.querySelectorAll('.fw-section button')].find((x) => x.textContent === 'Check for Update'); return !!b && !b.disabled;"), {
      timeoutMs: 30000,
    });
    await shootSection('firmware-section.png');
    await page.click('Check for Update', '.fw-section');
    await waitFor('the update card', async () => (await section())?.includes(`Update available: v${LATEST} (current v${RUNNING})`), { timeoutMs: 15000 }).catch(async (error) => {
      await saveScreenshot(session, 'firmware-check-failed.png');
      throw new Error(`${error.message}; status ${await page.status()}; requests ${JSON.stringify(catalogue.requests)}; section ${await section()}`);
    });
    assert.ok((await section()).includes('Quieter relays at start-up.'));
    assert.equal(await page.status(), `Firmware check complete: latest is v${LATEST}`);
    assert.ok(catalogue.requests.some((r) => r.startsWith('/firmware/latest?variant=')));
    await shootSection('firmware-available.png');
  });

  test('Flash URL refuses an address that is not https', async () => {
    await page.type('.fw-url-row input', 'http://127.0.0.1:9/a.bin');
    await page.click('Flash URL', '.fw-section');
    await waitFor('the refusal', async () => (await page.status()) === 'Only https firmware URLs can be flashed.');
    await shootSection('firmware-https-only.png');
    await page.type('.fw-url-row input', '');
  });

  test('Install Update has the controller download it and come back with the new version', async () => {
    // A double click: one start goes to the controller, so none comes back refused as a second update.
    await waitFor('Install Update', async () => (await section())?.includes('Install Update'));
    await session.execute(
      "const b = [...document.querySelectorAll('.fw-section button')].find((x) => x.textContent.trim() === 'Install Update'); b.click(); b.click();",
    );
    await waitFor('the start', async () => (await page.status()) === `Starting OTA v${LATEST} on ${DEVICE.id}…`);
    await waitFor('the download', () => catalogue.requests.includes(`/images/brava-${LATEST}.bin`), { timeoutMs: 20000 }).catch(async (error) => {
      await saveScreenshot(session, 'firmware-install-failed.png');
      throw error;
    });
    await waitFor('the banner', async () => /Downloading… \d+%|Verifying…|✓ Complete — device rebooting/.test((await section()) ?? ''), {
      timeoutMs: 20000,
      intervalMs: 100,
    });
    await shootSection('firmware-progress.png');
    assert.ok(!(await page.status()).startsWith('OTA failed to start'), await page.status());
    // Away from About while the controller goes on: back there, the banner reads as it reported meanwhile.
    await page.openTab('Show Editor');
    await new Promise((resolve) => setTimeout(resolve, 4000));
    await page.openTab('About');
    await waitFor('the end of the update', async () => (await section())?.includes('✓ Complete — device rebooting'), { timeoutMs: 30000 }).catch(async (error) => {
      await saveScreenshot(session, 'firmware-end-failed.png');
      throw new Error(`${error.message}; status ${await page.status()}; section ${await section()}`);
    });
    assert.equal(catalogue.requests.filter((r) => r === `/images/brava-${LATEST}.bin`).length, 1);

    // After its reboot (a second after "complete") the controller reports the new build; Refresh reads it again.
    await new Promise((resolve) => setTimeout(resolve, 2500));
    await waitFor('the controller back', async () => {
      const answer = await invoke(session, 'get_ble_scan_snapshot', {});
      return answer.ok && answer.value.discoveredDevices.some((s) => s.deviceId === DEVICE.id && s.connectionState === 'connected');
    }, { timeoutMs: 40000, intervalMs: 300 });
    await page.click('Refresh', '.tp-header', 30000);
    await waitFor('the new version in About', async () => (await page.panelText())?.includes(`Firmware Version${LATEST}`), { timeoutMs: 40000, intervalMs: 300 }).catch(async (error) => {
      await saveScreenshot(session, 'firmware-after-reboot-failed.png');
      throw new Error(`${error.message}; status ${await page.status()}; panel ${(await page.panelText())?.slice(0, 800)}`);
    });
    await page.click('Check for Update', '.fw-section', 30000);
    // The banner keeps the update's last word, so the up-to-date line stays hidden; nothing newer is offered.
    await waitFor('the check against the new version', async () => (await page.status()) === `Firmware check complete: latest is v${LATEST}`, { timeoutMs: 15000 });
    const after = await section();
    assert.ok(after.includes('✓ Complete — device rebooting'));
    assert.ok(!after.includes('Update available') && !after.includes('Install Update'));
    await shootSection('firmware-updated.png');
  });
});

describe('controller firmware over WiFi', () => {
  const LAN_KEY = '6f'.repeat(32);
  const LAN_DEVICE = {
    ...DEVICE,
    id: 'sim-secure-ota-lan',
    name: 'ZELVO-0TA2',
    serial: 'ZV-0000A2',
    enrollmentKeys: [LAN_KEY],
    files: { ...DEVICE.files, '/system.json': { serial: 'ZV-0000A2', model: 'brava' } },
  };
  let session;
  let page;
  let catalogue;
  const dir = join(env.outDir, 'firmware-lan');
  const section = () => session.execute("const s = document.querySelector('.fw-section'); return s ? s.textContent : null;");

  before(async () => {
    ({ catalogue, session } = await startWithCatalogue(dir, LAN_DEVICE, LAN_KEY));
    page = pageOf(session);
  });

  after(() => stopAll(session, catalogue));

  test('Install Update over WiFi is accepted by the controller and followed over the LAN to its own word that it completed', async () => {
    await page.openDevice(LAN_DEVICE.id);
    await page.openTab('WiFi Settings');
    const address = await page.joinSimulatedWifi();
    await page.switchToWifi(LAN_DEVICE.id, address, 'firmware-lan-not-connected.png');
    await page.openDevice(LAN_DEVICE.id);
    await page.openTab('About');
    await page.click('Check for Update', '.fw-section', 30000);
    await waitFor('the update card', async () => (await section())?.includes(`Update available: v${LATEST} (current v${RUNNING})`), { timeoutMs: 15000 });
    await page.click('Install Update', '.fw-section');
    await waitFor('the acceptance', async () => (await page.status()) === `Update accepted by ${LAN_DEVICE.id} — downloading over its WiFi…`, { timeoutMs: 15000 }).catch(async (error) => {
      await saveScreenshot(session, 'firmware-lan-start-failed.png');
      throw new Error(`${error.message}; status ${await page.status()}; section ${await section()}`);
    });
    await session.execute("document.querySelector('.fw-section').scrollIntoView({ block: 'center' });");
    await afterTwoFrames(session);
    await saveScreenshot(session, 'firmware-lan-accepted.png');
    await waitFor('the follow to end', async () => (await section())?.includes('✓ Complete — device rebooting'), { timeoutMs: 60000, intervalMs: 300 }).catch(async (error) => {
      await saveScreenshot(session, 'firmware-lan-follow-failed.png');
      throw new Error(`${error.message}; status ${await page.status()}; section ${await section()}`);
    });
    assert.equal(catalogue.requests.filter((r) => r === `/images/brava-${LATEST}.bin`).length, 1);
    await session.execute("document.querySelector('.fw-section').scrollIntoView({ block: 'center' });");
    await afterTwoFrames(session);
    await saveScreenshot(session, 'firmware-lan-updated.png');
  });
});

// What a test does on the page as a user would: buttons found by their text,
// typing into inputs, opening a device and a workspace tab.

import { saveScreenshot, waitFor } from './app.mjs';
import { ELEMENT_KEY } from './webdriver.mjs';

/** The page helpers of one session: buttons by their text, as a user finds them. */
export function pageOf(session) {
  const text = (selector) => session.execute('const e = document.querySelector(arguments[0]); return e ? e.textContent : null;', [selector]);
  const buttonReady = (label, within) =>
    session.execute(
      'const root = document.querySelector(arguments[0]); if (!root) return false; const b = [...root.querySelectorAll("button")].find((x) => x.textContent.trim() === arguments[1]); return !!b && !b.disabled;',
      [within, label],
    );
  return {
    text,
    status: () => text('.ws-panel .tp-status'),
    async click(label, within = 'body', timeoutMs = 15000) {
      await waitFor(`the button "${label}"`, () => buttonReady(label, within), { timeoutMs });
      await session.execute(
        '[...document.querySelector(arguments[0]).querySelectorAll("button")].find((x) => x.textContent.trim() === arguments[1]).click();',
        [within, label],
      );
    },
    async type(selector, value) {
      await session.execute(
        `const input = document.querySelector(arguments[0]);
         const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
         set.call(input, arguments[1]);
         input.dispatchEvent(new Event('input', { bubbles: true }));`,
        [selector, value],
      );
    },
    async openDevice(deviceId) {
      const row = `.app-sidebar [data-device-id="${deviceId}"]`;
      await waitFor(`the sidebar row of ${deviceId}`, () => session.execute('return !!document.querySelector(arguments[0]);', [row]), {
        timeoutMs: 20000,
      });
      await session.execute('document.querySelector(arguments[0]).click();', [row]);
    },
    async openTab(label) {
      await waitFor('the workspace to load', () => session.execute('return !document.querySelector(".ws-loading") && !!document.querySelector(".ws-tab");'), {
        timeoutMs: 60000,
      }).catch(async (error) => {
        await saveScreenshot(session, `loading-${label.replace(/\W/g, '')}.png`);
        const snap = await session.executeAsync('const d = arguments[arguments.length - 1]; window.__ZELVO__.invoke("get_ble_scan_snapshot", {}).then(d, (e) => d(String(e)));');
        console.error('snapshot at the stall:', JSON.stringify(snap));
        throw error;
      });
      await waitFor(`the "${label}" tab`, () =>
        session.execute('return [...document.querySelectorAll(".ws-tab")].some((t) => t.textContent.trim() === arguments[0]);', [label]),
      { timeoutMs: 30000 });
      await session.execute('[...document.querySelectorAll(".ws-tab")].find((t) => t.textContent.trim() === arguments[0]).click();', [label]);
    },
    panelText: () => text('.ws-panel'),
    /** In the open device's WiFi Settings, joins the simulated network; answers the address the controller reports. */
    async joinSimulatedWifi() {
      await waitFor('the status cards', async () => (await text('.ws-panel'))?.includes('Not connected'), { timeoutMs: 30000 });
      await this.type('#wifi-ssid', 'Haunted-House');
      await this.type('#wifi-password', 'boo-12345');
      await this.click('Connect', '.ws-panel');
      const joined = await waitFor('the join', async () => /^Connected to "Haunted-House" — IP: (127\.\d+\.\d+\.\d+)\.$/.exec((await this.status()) ?? ''), {
        timeoutMs: 30000,
        intervalMs: 200,
      });
      return joined[1];
    },
    /** In the Device Manager, switches the device's Connection Type to WiFi and waits for the route to answer at `address`. */
    async switchToWifi(deviceId, address, screenshot) {
      const card = `.dm-card[data-device-id="${deviceId}"]`;
      await session.execute("[...document.querySelectorAll('.sidebar-nav-item')].find((b) => b.textContent === 'Device Manager').click();");
      await this.click('Connection type: BLE \u25BE', card);
      await this.click('\u25CB WiFi', card);
      const chip = () => session.execute('return document.querySelector(arguments[0] + " .conn-chip")?.title ?? null;', [card]);
      await waitFor('the WiFi route to answer', async () => (await chip()) === `LAN ${address}`, { timeoutMs: 45000, intervalMs: 250 }).catch(async (error) => {
        await saveScreenshot(session, screenshot);
        throw new Error(`${error.message}: ${await session.execute('return document.querySelector(arguments[0]).innerText;', [card])}`);
      });
    },
  };
}

/**
 * A double click `seconds` into the `length` s show on the lane of output
 * `lane`, as a user adds an event there. Two calls in a row want two spots: the
 * driver counts presses at one spot as one run of clicks.
 */
export async function doubleClickLane(session, seconds, { lane = 'output-1', length = 8 } = {}) {
  const selector = `[data-lane-id="${lane}"] [data-timeline-track]`;
  const track = await session.findElement(selector);
  const width = await session.execute('return document.querySelector(arguments[0]).getBoundingClientRect().width;', [selector]);
  const at = { type: 'pointerMove', origin: { [ELEMENT_KEY]: track }, x: Math.round((seconds / length - 0.5) * width), y: 0, duration: 0 };
  const press = [{ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }];
  await session.performActions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [at, ...press, ...press] }]);
}

/**
 * Opens the Manual Testing tab of the device once its row is online, and waits
 * for its `outputs` output rows. When they do not come, with a `screenshot`
 * name: a screenshot, and the page's text in the error.
 */
export async function openManualTesting(session, deviceId, outputs, screenshot) {
  const js = (script, args = []) => session.execute(script, args);
  const row = `ul[aria-label="Online devices"] [data-device-id="${deviceId}"]`;
  await waitFor('the controller online', () => js('return !!document.querySelector(arguments[0]);', [row]), { timeoutMs: 40000, intervalMs: 200 });
  await js('document.querySelector(arguments[0]).click();', [row]);
  await waitFor('the Manual Testing tab', () => js("const t = document.querySelector('[data-tab=\"manual-testing\"]'); if (!t) return false; t.click(); return true;"), {
    timeoutMs: 30000,
    intervalMs: 200,
  });
  await waitFor('the outputs', async () => (await js("return document.querySelectorAll('.mt-output-table tbody tr').length;")) === outputs, {
    timeoutMs: 60000,
    intervalMs: 200,
  }).catch(async (error) => {
    if (!screenshot) throw error;
    await saveScreenshot(session, screenshot);
    throw new Error(`${error.message}: ${await js("return document.querySelector('main').innerText;")}`);
  });
}

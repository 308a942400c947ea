// A paired controller with two triggers whose Show Editor holds an unsaved
// event on the second one: where the tests of a link that drops under the
// editor start from.

import { waitFor, waitForDevice } from './app.mjs';
import { pairedSecureController, switchingOutputs, triggerFile } from './fixtures.mjs';
import { doubleClickLane } from './page.mjs';

/** Two triggers, "Front door" and "Window", over two outputs; it answers slowly, so a reload lasts long enough to be seen. */
export const twoTriggerController = ({ id, key }) => ({
  ...pairedSecureController({
    id,
    name: 'ZELVO-5E02',
    serial: 'ZV-000502',
    key,
    rssi: -58,
    files: {
      '/controller.json': { id: 'controller-brava', peripherals: { outputs: switchingOutputs(2), intputs: [{ id: 'input1' }, { id: 'input2' }] } },
      '/show.json': { shows: [{ id: 0, name: 'Ambient', isEnabled: true, triggerType: 'manual', outputs: [] }] },
      '/trigger1.json': triggerFile('Front door', 2),
      '/trigger2.json': triggerFile('Window', 2),
    },
  }),
  replyLatencyMs: 400,
});

export const clipsScript = "return document.querySelectorAll('[data-lane-id=\"output-1\"] [data-timeline-clip]').length;";
export const lanesShown = "return !!document.querySelector('[data-lane-id=\"output-2\"]');";
export const DIALOG = "return document.querySelector('[role=\"dialog\"], [role=\"alertdialog\"]')?.textContent ?? null;";
export const selectedTab = "return document.querySelector('.se-tablist [aria-selected=true]')?.textContent ?? null;";
export const statusScript = "return document.querySelector('.se-status')?.textContent ?? null;";
export const clips = (session) => session.execute(clipsScript);
export const pill = (session) => session.execute("return document.querySelector('.se-pill')?.textContent ?? null;");
export const connected = (s) => s.connectionState === 'connected';

/** Once the controller is connected: its Show Editor opened on the second trigger, with one new event there that is not saved. */
export async function openSecondTriggerWithEdit(session, deviceId) {
  await waitForDevice(session, deviceId, 'the controller to connect', connected, { timeoutMs: 40000, intervalMs: 200 });
  await session.execute('document.querySelector(arguments[0]).click();', [`.sidebar-device[data-device-id="${deviceId}"]`]);
  await waitFor('the Show Editor', () => session.execute(lanesShown), { timeoutMs: 60000 });
  await waitFor('the second trigger tab', () =>
    session.execute(
      "const tab = [...document.querySelectorAll('.se-tablist [role=tab]')].find((b) => b.textContent === 'Window'); if (!tab) return false; tab.click(); return true;",
    ),
  );
  // A script can fail to run while the web view is busy: that only means not yet.
  await waitFor('the second trigger open', async () => (await session.execute(selectedTab)) === 'Window' && (await session.execute(lanesShown).catch(() => null)));

  // An event two seconds into the 8 s show.
  await doubleClickLane(session, 2);
  await waitFor('the new event', async () => (await clips(session)) === 1);
}

// The user of the soak: opens two managed controllers from the sidebar one
// after the other, over and over, until told to stop, and counts how each
// opening ended. An opening is done when the device's files were read into the
// page (the loading screen came and went and the Show Editor shows the
// controller's lanes). The page keeps a device's files once read, so an
// opening that finds them already there presses ↺ Refresh to read them again,
// as a user who wants the device's current copy does. A dropped link is
// expected during the soak: an opening that ends with the device out of range,
// an error or a stalled load counts as failed, and the next one goes on.
//
//   node open-in-turn.mjs <stop file> <result file> <id>=<name> <id>=<name>
//
// Run by bench_soak under the WebKitWebDriver it started (the ZELVO_E2E_*
// settings tests/e2e/run gives its tests). Prints "ready" once the page has its
// bridge; writes its counts as JSON to the result file when the stop file
// appears.

import { existsSync } from 'node:fs';
import { writeFile } from 'node:fs/promises';

import { startApp, waitFor } from '../../tests/e2e/lib/app.mjs';
import { pageOf } from '../../tests/e2e/lib/page.mjs';

const [stopFile, resultFile, ...pairs] = process.argv.slice(2);
const devices = pairs.map((pair) => {
  const [id, name] = pair.split('=');
  return { id, name };
});
if (!stopFile || !resultFile || devices.length !== 2 || devices.some((d) => !d.id || !d.name)) {
  console.error('usage: open-in-turn.mjs <stop file> <result file> <id>=<name> <id>=<name>');
  process.exit(2);
}

// How long one opening may take before it counts as failed: the page's own
// stall notice comes after 30 s; a user gives up about then too.
const OPENING_LIMIT_MS = 40000;
const PROBE_MS = 100;
const BLOCKED_MS = 3000;

const stopping = () => existsSync(stopFile);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

class Stopped extends Error {}

// What the user sees of the open device, in one script run.
const LOOK = `
  const name = arguments[0];
  const text = (s) => document.querySelector(s)?.textContent?.trim() ?? null;
  return {
    header: text('.ws-header h1') === name,
    state: (text('.workspace-state') ?? '').split(' · ')[0],
    loading: !!document.querySelector('.ws-loading'),
    stalled: !!document.querySelector('.ws-loading button'),
    tabs: !!document.querySelector('.ws-tab'),
    lanes: !!document.querySelector('[data-lane-id]'),
    blocked: text('.se-blocked[role="alert"] strong'),
    why: text('.se-blocked[role="alert"] p.muted'),
    status: text('.ws-panel .tp-status'),
    refresh: [...document.querySelectorAll('.se-toolbar button')].some((b) => b.textContent.trim() === '↺ Refresh' && !b.disabled),
  };`;

async function main() {
  const session = await startApp();
  const page = pageOf(session);
  console.log('ready');

  const counts = { started: 0, completed: 0, refreshed: 0, failed: 0, cutShort: 0, reasons: {}, durationsMs: [] };
  // A line per opening on the standard output, for a look at a run afterwards.
  const note = (what) => console.log(`${new Date().toISOString()} ${current.id}: ${what}`);
  const fail = (reason) => {
    note(`failed after ${Date.now() - began} ms: ${reason}`);
    counts.failed += 1;
    counts.reasons[reason] = (counts.reasons[reason] ?? 0) + 1;
  };
  const failed = (reason) => {
    fail(reason);
    return false;
  };
  // A script can fail to run while the web view is busy: for a probe that only means not yet.
  const look = (device) => session.execute(LOOK, [device.name]).catch(() => null);
  const until = async (what, holds, deadline) => {
    for (;;) {
      if (stopping()) throw new Stopped(what);
      const seen = await look(current);
      if (seen && holds(seen)) return seen;
      if (Date.now() > deadline) return null;
      await sleep(PROBE_MS);
    }
  };

  // Waits for the load of the open device to end; true once its files are in
  // the page. `sawLoading` says whether this opening showed the loading screen.
  async function settle(deadline, state) {
    for (;;) {
      const seen = await until('the load to end', (s) => s.header && (s.loading || s.tabs), deadline);
      if (!seen) return failed('no end within the limit');
      if (seen.loading) {
        state.sawLoading = true;
        state.blockedSince = undefined;
        if (seen.stalled) return failed('the load stalled');
        await sleep(PROBE_MS);
        continue;
      }
      // A device coming back is waited for, as a user would; one out of range is not.
      if (seen.state === 'connecting') {
        await sleep(PROBE_MS);
        continue;
      }
      if (seen.state !== 'connected') return failed(`the device was ${seen.state || 'not shown'}`);
      if (seen.lanes) return true;
      // The editor's notice that the controller's settings are not read can
      // show for a moment before a load begins: it counts once it stays.
      if (seen.blocked) {
        state.blockedSince ??= Date.now();
        if (Date.now() - state.blockedSince >= BLOCKED_MS) {
          note(`blocked: ${JSON.stringify(seen)}`);
          return failed(`"${seen.blocked}"${seen.why ? ` (${seen.why})` : ''} for ${BLOCKED_MS / 1000} s`);
        }
      } else {
        state.blockedSince = undefined;
      }
      // Tabs shown and connected, lanes not yet drawn: look again.
      await sleep(PROBE_MS);
    }
  }

  let current = devices[0];
  let began = Date.now();
  for (let turn = 0; !stopping(); turn += 1) {
    current = devices[turn % 2];
    counts.started += 1;
    began = Date.now();
    note('opening');
    const deadline = began + OPENING_LIMIT_MS;
    try {
      await page.openDevice(current.id);
      const state = { sawLoading: false, refreshed: false };
      let done = await settle(deadline, state);
      if (done && !state.sawLoading) {
        // The files were already in the page: read them again.
        const ready = await until('the ↺ Refresh button', (s) => s.refresh, deadline);
        if (!ready) {
          fail('no ↺ Refresh button');
          done = false;
        } else {
          await session.execute(
            "[...document.querySelectorAll('.se-toolbar button')].find((b) => b.textContent.trim() === '↺ Refresh').click();",
          );
          state.refreshed = true;
          note('the files were in the page: ↺ Refresh');
          // The refresh drops the files at once: the loading screen shows on the next render.
          const loading = await until('the loading screen', (s) => s.loading || !s.lanes, Math.min(deadline, Date.now() + 5000));
          if (!loading) {
            fail('the refresh read nothing');
            done = false;
          } else {
            state.sawLoading = true;
            done = await settle(deadline, state);
          }
        }
      }
      if (done) {
        counts.completed += 1;
        if (state.refreshed) counts.refreshed += 1;
        counts.durationsMs.push(Date.now() - began);
        note(`files read in ${Date.now() - began} ms`);
      }
    } catch (error) {
      if (error instanceof Stopped) {
        counts.started -= 1;
        counts.cutShort += 1;
        break;
      }
      // A driver command that failed or went unanswered: the application
      // ending is bench_soak's to see; a page that stops answering shows in
      // its poll figures.
      fail(error.message);
    }
    // A user looks at the device for a few seconds before opening the other.
    const pause = Date.now() + 2000 + Math.floor(Math.random() * 3000);
    while (!stopping() && Date.now() < pause) await sleep(PROBE_MS);
  }

  await writeFile(resultFile, JSON.stringify(counts) + '\n');
  await session.delete().catch(() => {});
}

main().catch(async (error) => {
  console.error(`open-in-turn: ${error.message}`);
  process.exit(1);
});

// bench_window's opening subject: starts the application under the
// WebKitWebDriver bench_window started (the ZELVO_E2E_* settings, as for
// idle-subject.mjs beside it), lets it settle on the Device Manager, then shows
// the Show Editor and the Device Manager in turn and measures what each costs
// once shown: the CPU time of every process of the application (the shell and
// its web and network processes) over the given seconds after the screen
// appears, process by process and, for the web process, thread by thread.
//
// One round, started from the Device Manager:
//   open      the device is opened from the sidebar; the Show Editor appears
//   tab       the WiFi Settings tab is chosen, then the Show Editor tab again
//             (a tab that fits the window: the workspace's scroll area loses
//             its scrollbar and gets it back with the Show Editor)
//   manager   Device Manager is chosen in the sidebar, from the Show Editor
//   manager   Device Guides is chosen in the sidebar, then Device Manager again
// Each window starts when the screen's own content is in the page; between
// windows the page is left alone for as long as the window lasts, so what one
// screen left running is not counted against the next.
//
// The result, as JSON, goes to the results file; "done" is printed.
//
//   node opening-subject.mjs <results file> <device id> [<rounds>] [<seconds>]

import { readdirSync, readFileSync } from 'node:fs';
import { writeFile } from 'node:fs/promises';

import { startApp, waitFor } from '../../tests/e2e/lib/app.mjs';
import { pageOf } from '../../tests/e2e/lib/page.mjs';

const [resultsFile, deviceId, roundsText = '3', secondsText = '10'] = process.argv.slice(2);
if (!resultsFile || !deviceId) {
  console.error('usage: opening-subject.mjs <results file> <device id> [<rounds>] [<seconds>]');
  process.exit(2);
}
const rounds = Math.max(1, Number.parseInt(roundsText, 10) || 3);
const windowMs = Math.max(1, Number.parseInt(secondsText, 10) || 10) * 1000;
// A first opening reads the device's files; on a busy machine that can take a while.
const SHOWN_LIMIT_MS = 120000;
const SETTLE_MS = 15000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// "pid (comm) state ppid …": comm may hold spaces and parentheses.
function stat(path) {
  let text;
  try {
    text = readFileSync(path, 'utf8');
  } catch {
    return null;
  }
  const close = text.lastIndexOf(')');
  const fields = text.slice(close + 2).split(' ');
  return { comm: text.slice(text.indexOf('(') + 1, close), ticks: Number(fields[11]) + Number(fields[12]) };
}

function tree(root) {
  const all = [root];
  for (let i = 0; i < all.length; i += 1) {
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${all[i]}/task`);
    } catch {
      continue;
    }
    for (const task of tasks) {
      try {
        for (const child of readFileSync(`/proc/${all[i]}/task/${task}/children`, 'utf8').split(' ')) {
          if (child.trim()) all.push(Number(child));
        }
      } catch {
        // the task ended meanwhile
      }
    }
  }
  return all;
}

// Threads named alike (a pool's workers, "llvmpipe-0" … "llvmpipe-15") count as one.
const threadGroup = (comm) => comm.replace(/[-:]?\d+$/, '-*');

// Ticks of every process of the application's tree, and of every web process's threads.
function sample(root) {
  const processes = {};
  const threads = {};
  for (const pid of tree(root)) {
    const own = stat(`/proc/${pid}/stat`);
    if (!own) continue;
    processes[`${own.comm} ${pid}`] = own.ticks;
    if (!own.comm.startsWith('WebKitWebProces')) continue;
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const task of tasks) {
      const thread = stat(`/proc/${pid}/task/${task}/stat`);
      if (thread) threads[`${thread.comm} ${task}`] = thread.ticks;
    }
  }
  return { processes, threads };
}

// What each named counter gained between two samples, keyed by name alone (the id dropped).
function gained(before, after, group = (name) => name) {
  const out = {};
  for (const [key, ticks] of Object.entries(after)) {
    const name = group(key.slice(0, key.lastIndexOf(' ')));
    const used = ticks - (before[key] ?? 0);
    if (used > 0) out[name] = (out[name] ?? 0) + used;
  }
  return out;
}

async function main() {
  const session = await startApp();
  const page = pageOf(session);
  const root = Number(readFileSync(process.env.ZELVO_E2E_APP_PIDS, 'utf8').split('\n')[0]);
  if (!root) throw new Error('the launcher recorded no process id');

  const showing = (script, what) =>
    waitFor(what, () => session.execute(script).catch(() => false), { timeoutMs: SHOWN_LIMIT_MS, intervalMs: 50 });
  const showEditorShown = () =>
    showing(
      `return !document.querySelector('.ws-loading') &&
         [...document.querySelectorAll('.ws-tab')].some((t) => t.classList.contains('active') && t.textContent.trim() === 'Show Editor') &&
         !!document.querySelector('[data-lane-id]');`,
      `the Show Editor of ${deviceId} with its lanes`,
    );
  const managerShown = () =>
    showing(
      `return [...document.querySelectorAll('h1')].some((h) => h.textContent.trim() === 'Device Manager');`,
      'the Device Manager',
    );
  const tabShown = (label) => () =>
    showing(
      `return [...document.querySelectorAll('.ws-tab')].some((t) => t.classList.contains('active') && t.textContent.trim() === '${label}');`,
      `the ${label} tab`,
    );
  const guidesShown = () =>
    showing(
      `return !![...document.querySelectorAll('.app-sidebar .sidebar-nav-item.active')].find((b) => b.textContent.trim() === 'Device Guides');`,
      'the Device Guides',
    );
  const chooseInSidebar = (label) =>
    session.execute(
      `[...document.querySelectorAll('.app-sidebar .sidebar-nav-item')].find((b) => b.textContent.trim() === arguments[0]).click();`,
      [label],
    );
  const chooseManager = () => chooseInSidebar('Device Manager');
  const chooseTab = async (label, shown) => {
    await page.openTab(label);
    await shown();
  };

  const windows = [];
  const measure = async (screen, how) => {
    const start = sample(root);
    await sleep(windowMs);
    const end = sample(root);
    windows.push({ screen, how, processes: gained(start.processes, end.processes), threads: gained(start.threads, end.threads, threadGroup) });
    console.log(`${screen} (${how}) measured`);
  };

  await managerShown();
  // The first opening reads the device's files into the cache; it is not one of those measured.
  await page.openDevice(deviceId);
  await showEditorShown();
  await chooseManager();
  await managerShown();
  await sleep(SETTLE_MS);

  for (let round = 0; round < rounds; round += 1) {
    await page.openDevice(deviceId);
    await showEditorShown();
    await measure('showEditor', 'opened from the sidebar');
    await chooseTab('WiFi Settings', tabShown('WiFi Settings'));
    await sleep(windowMs);
    await chooseTab('Show Editor', showEditorShown);
    await measure('showEditor', 'its tab chosen again');
    await chooseManager();
    await managerShown();
    await measure('deviceManager', 'chosen from the Show Editor');
    await chooseInSidebar('Device Guides');
    await guidesShown();
    await sleep(windowMs);
    await chooseInSidebar('Device Manager');
    await managerShown();
    await measure('deviceManager', 'chosen again from Device Guides');
  }
  await writeFile(resultsFile, JSON.stringify({ windowMs, windows }) + '\n');
  // The application goes with the session, so the next build measured has the machine to itself.
  await session.delete().catch(() => undefined);
  console.log('done');
  process.exit(0);
}

main().catch((error) => {
  console.error(`opening-subject: ${error.message}`);
  process.exit(1);
});

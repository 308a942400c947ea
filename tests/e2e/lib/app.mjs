// The application under test, as tests/e2e/run set it up: one WebDriver session
// per test file, driving the application's own window.

import { execFile } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { basename, join } from 'node:path';
import { promisify } from 'node:util';

import { newSession } from './webdriver.mjs';

const run = promisify(execFile);

function setting(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the tests through tests/e2e/run`);
  return value;
}

export const env = {
  get driverUrl() { return setting('ZELVO_E2E_DRIVER_URL'); },
  get launcher() { return setting('ZELVO_E2E_LAUNCHER'); },
  get outDir() { return setting('ZELVO_E2E_OUT'); },
  get appStdout() { return setting('ZELVO_E2E_APP_STDOUT'); },
  get appPids() { return setting('ZELVO_E2E_APP_PIDS'); },
  get helperPids() { return setting('ZELVO_E2E_PIDS'); },
  get buildDir() { return setting('ZELVO_E2E_BUILD'); },
  get appEnv() { return setting('ZELVO_E2E_APP_ENV'); },
  get openerRecord() { return setting('ZELVO_OPENER_RECORD'); },
  get version() { return setting('ZELVO_E2E_VERSION'); },
};

// The window shell's own demo program, which the build makes beside the tests:
// the application when the run was started with it, else the build's copy
// (null when this build has none).
export function shellDemo() {
  const app = process.env.ZELVO_E2E_APP ?? '';
  if (basename(app) === 'shell_demo') return app;
  const built = join(env.buildDir, 'tests', 'platform', 'shell', 'shell_demo');
  return existsSync(built) ? built : null;
}

export async function waitFor(what, probe, { timeoutMs = 10000, intervalMs = 50 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

// False once the process has ended (a zombie counts as ended).
export function processRunning(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^\S+ \(.*\) Z/s.test(stat);
  } catch {
    return false;
  }
}

function launchedPids() {
  try {
    return readFileSync(env.appPids, 'utf8').split('\n').filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

// Aborts when an application launched from now on ends before the session is up.
function watchLaunch() {
  const known = new Set(launchedPids());
  const controller = new AbortController();
  const timer = setInterval(() => {
    for (const pid of launchedPids()) {
      if (!known.has(pid) && !processRunning(pid)) {
        controller.abort(`the application (process ${pid}) ended while starting; see ${env.outDir}/app.stderr`);
      }
    }
  }, 100);
  return { signal: controller.signal, stop: () => clearInterval(timer) };
}

// Starts the next application on simulated controllers (the description file
// holds `controllers`) with `paired` (one controller or a list) already managed
// and the enrollment key on this machine for each, under the data home given.
export async function seedPairedController({ dataHome, devicesFile, controllers, paired, key }) {
  const managed = Array.isArray(paired) ? paired : [paired];
  for (const controller of managed) await forgetKeyringKey(controller.serial);
  const dataDir = join(dataHome, 'com.zelvo.controlcenter');
  await mkdir(dataDir, { recursive: true });
  await writeFile(
    join(dataDir, 'managed-ble-devices.json'),
    JSON.stringify(
      { managedDeviceIds: managed.map((c) => c.id), managedDeviceNames: Object.fromEntries(managed.map((c) => [c.name, c.id])) },
      null,
      2,
    ),
  );
  await writeFile(join(dataDir, 'ble-enrollment-keys.json'), JSON.stringify(Object.fromEntries(managed.map((c) => [c.serial, key])), null, 2));
  await writeFile(devicesFile, JSON.stringify(controllers, null, 2));
  await writeFile(
    env.appEnv,
    [`ZELVO_BLE_BACKEND='sim'`, `ZELVO_SIM_DEVICES='${devicesFile}'`, `XDG_DATA_HOME='${dataHome}'`].join('\n') + '\n',
  );
}

// Every file of a run shares one keyring, and the application takes a serial's
// key from the keyring before the plain file (and moves the file's copy there
// when it reads it). A key left there for the same serial by an earlier file, by
// its seed or by a real pairing, would win over the seeded one and the
// controller would refuse it; so a seed first removes the serial's entry.
async function forgetKeyringKey(serial) {
  const secrets = ['--session', '--dest', 'org.freedesktop.secrets'];
  let found;
  try {
    found = await run('gdbus', [
      'call', ...secrets, '--object-path', '/org/freedesktop/secrets',
      '--method', 'org.freedesktop.Secret.Service.SearchItems',
      `{'xdg:schema': 'com.zelvo.controlcenter.Credential', 'service': 'com.zelvo.controlcenter.enrollment-keys', 'account': '${serial}'}`,
    ]);
  } catch {
    return; // no keyring on the bus: the application has none to read either
  }
  for (const [, item] of found.stdout.matchAll(/'(\/org\/freedesktop\/secrets\/[^']+)'/g)) {
    await run('gdbus', ['call', ...secrets, '--object-path', item, '--method', 'org.freedesktop.Secret.Item.Delete']);
  }
}

// Starts the application under the driver and waits until its page has the bridge.
/**
 * What the page keeps beside a LAN key it knows to be the device's own: the
 * serial that key was vouched for, under a 32-bit tag of the key (the page's
 * own tag, FNV-1a over the key's text). A device seeded as known on WiFi
 * needs it, or its key is only a candidate until Bluetooth or the account vouches.
 */
export function vouchedKeySerials(deviceId, key, serial) {
  let hash = 0x811c9dc5;
  for (let i = 0; i < key.length; i += 1) {
    hash ^= key.charCodeAt(i);
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return { [deviceId]: { [hash.toString(16).padStart(8, '0')]: serial } };
}

export async function startApp() {
  const session = await newSession(
    env.driverUrl,
    { 'webkitgtk:browserOptions': { binary: env.launcher, args: ['--automation'] } },
    { log: (line) => console.error(`[e2e] ${line}`), watch: watchLaunch },
  );
  await session.setTimeouts({ script: 15000 });
  // While the first page is still being committed a script can fail to run
  // ("unknown error", seen under load): that only means not ready yet. A web
  // process starting on a busy two-core machine can take well over ten seconds
  // to get there.
  await waitFor(
    'the page and its bridge',
    () =>
      session
        .execute("return document.readyState === 'complete' && typeof window.__ZELVO__ === 'object';")
        .catch(() => false),
    { timeoutMs: 30000 },
  );
  return session;
}

// Calls window.__ZELVO__.<path>(...args) in the page and reports how its promise
// settled: { ok: true, value } or { ok: false, error, type }.
export function callBridge(session, path, ...args) {
  // WebDriver sends JSON: a trailing undefined would arrive as null.
  while (args.length && args[args.length - 1] === undefined) args.pop();
  return session.executeAsync(
    `const done = arguments[arguments.length - 1];
     const [path, args] = [arguments[0], arguments[1]];
     const names = path.split('.');
     let owner = window.__ZELVO__;
     for (const name of names.slice(0, -1)) owner = owner[name];
     Promise.resolve()
       .then(() => owner[names[names.length - 1]](...args))
       .then((value) => done({ ok: true, value: value === undefined ? null : value }),
             (error) => done({ ok: false, error: typeof error === 'string' ? error : String(error), type: typeof error }));`,
    [path, args],
  );
}

export const invoke = (session, name, args) => callBridge(session, 'invoke', name, args);

// Loads the page again, which reads the keyring and its stored state anew.
// Reloading inside the script itself can end the call before it answers
// ("Callback was not called before the unload event"); the mark tells the new
// page from the old one, and a probe made during the unload is a no.
export async function reloadPage(session) {
  await session.execute('window.__reloading = true; setTimeout(() => location.reload(), 50);');
  await waitFor('the page and its bridge again', () =>
    session.execute("return !window.__reloading && document.readyState === 'complete' && typeof window.__ZELVO__ === 'object';").catch(() => false),
  );
}

// The application started with no LAN keys: the keyring outlives each file of
// a run, and keys an earlier file left for these ids are not these controllers'.
export async function startAppWithoutLanKeys() {
  const session = await startApp();
  const forgot = await callBridge(session, 'credentials.delete', 'lan-keys');
  if (!forgot.ok) throw new Error(`the LAN keys could not be forgotten: ${forgot.error}`);
  await reloadPage(session);
  return session;
}

// Polls the snapshot until the device's session satisfies `holds`; answers it.
export function waitForDevice(session, deviceId, what, holds, options = { timeoutMs: 20000, intervalMs: 200 }) {
  return waitFor(
    what,
    async () => {
      const answer = await invoke(session, 'get_ble_scan_snapshot', {});
      const found = answer.ok && answer.value.discoveredDevices.find((s) => s.deviceId === deviceId);
      return found && holds(found) ? found : null;
    },
    options,
  );
}
/**
 * Marks in the application's log, so a test can read the controller commands
 * the application wrote after a mark: `mark(name)`, then `sentSince(name)`
 * gives the "[v1] → " lines written since.
 */
export function logMarks(session) {
  const mark = (name) => invoke(session, 'debug_log', { message: `[e2e] ${name}.` });
  async function linesSince(name) {
    await invoke(session, 'debug_log', { message: '[e2e] reading the log.' });
    const log = await readFile(env.appStdout, 'utf8');
    return log.slice(log.lastIndexOf(`[e2e] ${name}.`)).split('\n');
  }
  const sentSince = async (name) => (await linesSince(name)).filter((line) => line.startsWith('[v1] → '));
  // An off goes as a full request, or as a quick write beside an exchange that is running.
  const offsSince = async (name, command) =>
    (await linesSince(name)).filter(
      (line) => (line.startsWith('[v1] → ') && line.includes(` ${command} `)) || (line.startsWith('[v3-tx] ') && line.includes(` ${command}:`) && line.includes(': quick sealed')),
    );
  return { mark, sentSince, offsSince };
}

export const shellCall = (session, module, command, args) => callBridge(session, 'shell', module, command, args);

// Resolves after the page has painted twice, so a screenshot shows what it drew.
export function afterTwoFrames(session) {
  return session.executeAsync(
    'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));',
  );
}

export async function saveScreenshot(session, name) {
  await afterTwoFrames(session);
  const path = join(env.outDir, name);
  await writeFile(path, await session.screenshot());
  return path;
}

// The whole X screen, native menus included (the page screenshot shows only the page).
export async function captureScreen(name) {
  const path = join(env.outDir, name);
  await run('import', ['-window', 'root', path]);
  return path;
}

export async function topLevelWindowTitles() {
  const { stdout } = await run('xwininfo', ['-root', '-tree']);
  return [...stdout.matchAll(/^\s+0x[0-9a-f]+ "([^"]*)":/gm)].map((m) => m[1]);
}

export async function readText(path) {
  try {
    return await readFile(path, 'utf8');
  } catch (error) {
    if (error.code === 'ENOENT') return '';
    throw error;
  }
}

// The X window id of the top-level window titled `title`, or null.
export async function windowIdByTitle(title) {
  const { stdout } = await run('xwininfo', ['-root', '-tree']);
  for (const m of stdout.matchAll(/^\s+(0x[0-9a-f]+) "([^"]*)":/gm)) {
    if (m[2] === title) return m[1];
  }
  return null;
}

// The process id of the application the latest session launched.
export function appPid() {
  const pids = launchedPids();
  if (!pids.length) throw new Error('no application was launched');
  return pids[pids.length - 1];
}

// Ids of the running child processes of `pid` whose command name is `name` (the
// kernel keeps only its first 15 characters).
export function childProcesses(pid, name) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;  // ended meanwhile
    }
    // "pid (comm) state ppid …"; comm may hold spaces and parentheses.
    const close = stat.lastIndexOf(')');
    const comm = stat.slice(stat.indexOf('(') + 1, close);
    const [state, ppid] = stat.slice(close + 2).split(' ');
    if (comm === name.slice(0, 15) && Number(ppid) === pid && state !== 'Z') found.push(Number(entry));
  }
  return found;
}

// Chooses the entry at `position` (0 for the first; separators do not count) of
// the native application menu, the first menu of the bar, by keyboard. There is
// no window manager: the window sits at +0+0 and takes the keys while the pointer
// is over it. F10 opens the first menu with nothing selected; the first Down
// selects its first entry, each further one the next.
export async function chooseAppMenuEntry(position) {
  await run('xdotool', ['mousemove', '700', '400']);
  await run('xdotool', ['key', '--delay', '150', 'F10', ...Array(position + 1).fill('Down'), 'Return']);
}

export async function commandExists(name) {
  try {
    await run('sh', ['-c', `command -v ${name}`]);
    return true;
  } catch {
    return false;
  }
}

export { run as execFile };

// How the application starts and ends: with the driver, through the page's
// process commands, on its own (no automation), and when its setup fails.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { openSync, closeSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { env, execFile, readText, shellCall, shellDemo, startApp, waitFor } from './lib/app.mjs';

const TITLE = 'Zelvo Control Voduro';
const app = process.env.ZELVO_E2E_APP;
const demo = shellDemo();

// X ids of the shown top-level windows titled like the application's. (An
// automation start briefly creates a second, unshown one.)
async function appWindows() {
  const { stdout } = await execFile('xwininfo', ['-root', '-children']);
  const candidates = [...stdout.matchAll(/^\s+(0x[0-9a-f]+) "([^"]*)":.*\s(\d+)x(\d+)\+/gm)]
    .filter((m) => m[2] === TITLE && Number(m[3]) > 100)
    .map((m) => m[1]);
  const shown = [];
  for (const id of candidates) {
    try {
      const { stdout: info } = await execFile('xwininfo', ['-id', id]);
      if (/Map State: IsViewable/.test(info)) shown.push(id);
    } catch {
      // gone meanwhile
    }
  }
  return shown;
}

// The process behind the application's one shown window.
async function appPid() {
  return waitFor('the application window and its process', async () => {
    const windows = await appWindows();
    if (windows.length !== 1) return null;
    try {
      const { stdout } = await execFile('xprop', ['-id', windows[0], '_NET_WM_PID']);
      const match = stdout.match(/= (\d+)/);
      return match ? Number(match[1]) : null;
    } catch {
      return null;
    }
  });
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// The application started directly (as a user would), output to files.
function startDirect(name, extraEnv, program = app) {
  const stdout = openSync(join(env.outDir, `${name}.stdout`), 'a');
  const stderr = openSync(join(env.outDir, `${name}.stderr`), 'a');
  const child = spawn(program, [], { env: { ...process.env, ...extraEnv }, stdio: ['ignore', stdout, stderr] });
  closeSync(stdout);
  closeSync(stderr);
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, exited };
}

function portAnswers(port) {
  return new Promise((resolve) => {
    const socket = connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

async function freePort() {
  const { stdout } = await execFile('node', [
    '-e',
    "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})",
  ]);
  return Number(stdout.trim());
}

const gone = () => waitFor('the application window to go', async () => (await appWindows()).length === 0);

describe('lifecycle', () => {
  test('ending the driver session closes the window and the application', async () => {
    const session = await startApp();
    const pid = await appPid();
    await session.delete();
    await gone();
    await waitFor('the application process to end', () => !alive(pid));
  });

  test('process.exit from the page ends the application', async () => {
    const session = await startApp();
    const pid = await appPid();
    await shellCall(session, 'process', 'exit', { code: 0 }).catch(() => {});
    await gone();
    await waitFor('the application process to end', () => !alive(pid));
    await session.delete().catch(() => {});
  });

  test('process.restart from the page starts the application again', async () => {
    const session = await startApp();
    const pid = await appPid();
    try {
      await shellCall(session, 'process', 'restart').catch(() => {});
      // X reuses window ids across clients, so the new window is told apart by the
      // gap between the old one going and the new one coming.
      await waitFor('the old window to go', async () => (await appWindows()).length === 0, { intervalMs: 10 });
      // The same process, re-executed.
      assert.equal(await appPid(), pid);
    } finally {
      await session.delete().catch(() => {});
      if (alive(pid)) process.kill(pid, 'SIGTERM');
    }
    await gone();
  });

  test('a normal start never opens the remote-inspector port', async () => {
    const port = await freePort();
    const { child, exited } = startDirect('direct', { WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}` });
    try {
      await waitFor('the application window', async () => (await appWindows()).length === 1);
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.equal(await portAnswers(port), false);
    } finally {
      child.kill('SIGTERM');
      await exited;
    }
    await gone();
  });

  test('a failing setup ends the start with its error and no window', { skip: !demo && 'needs the shell demo, which this build did not make' }, async () => {
    const { exited } = startDirect('setup-failure', { ZELVO_DEMO_SETUP_FAILURE: 'setup broke on purpose' }, demo);
    assert.deepEqual(await exited, { code: 101, signal: null });
    assert.match(await readText(join(env.outDir, 'setup-failure.stderr')), /setup broke on purpose/);
    assert.deepEqual(await appWindows(), []);
  });
});

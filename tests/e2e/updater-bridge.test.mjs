// The application's updater as the window's page reaches it: against a signed
// feed on 127.0.0.1, the check offers the newer version and the installation
// replaces the scratch install the application runs from, reporting progress.

import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { env, startApp } from './lib/app.mjs';
import { startUpdateFeed } from './lib/update-feed.mjs';

describe('updater through the page bridge', () => {
  let session;
  let feed;
  let dir;

  before(async () => {
    dir = await mkdtemp(join(tmpdir(), 'zelvo-e2e-update-'));
    feed = await startUpdateFeed({ dir });
    await writeFile(env.appEnv, feed.appEnv.join('\n') + '\n');
    session = await startApp();
  });

  after(async () => {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
    if (feed) await feed.stop();
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  test('a check offers the newer version and the installation replaces the installed copy', async () => {
    const outcome = await session.executeAsync(
      `const done = arguments[arguments.length - 1];
       const events = [];
       (async () => {
         const offered = await window.__ZELVO__.updater.check();
         await window.__ZELVO__.updater.downloadAndInstall((event) => events.push(event));
         return { offered, events };
       })().then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`,
    );
    assert.ok(outcome.ok, outcome.error);
    const { offered, events } = outcome.value;
    assert.equal(offered.currentVersion, '0.1.25');
    assert.equal(offered.version, '0.1.26');
    assert.equal(offered.body, 'Faster pairing.\nFixes a crash on start.');
    assert.equal(events[0].event, 'Started');
    assert.equal(events.at(-1).event, 'Finished');
    const received = events.filter((e) => e.event === 'Progress').reduce((sum, e) => sum + e.data.chunkLength, 0);
    assert.equal(received, events[0].data.contentLength);
    const manifest = JSON.parse(await readFile(join(feed.install, 'install.json'), 'utf8'));
    assert.equal(manifest.version, '0.1.26');
  });
});

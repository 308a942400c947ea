// The Show Editor in the real window on the demo controller (WiFi, answered in
// the page): its trigger lanes, an event added by double-click, moved and
// resized with the pointer, edited in the event editor, sent to the device and
// played, with the demo panel's lamps lighting; a lightning fixture; and the
// time a drag takes on a show of 3,000 events.

import assert from 'node:assert/strict';
import { mkdir, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { env, invoke, saveScreenshot, startApp, waitFor } from './lib/app.mjs';
import { ELEMENT_KEY } from './lib/webdriver.mjs';

const DEMO = 'demo-zelvo-brava';
const LANE = '[data-lane-id="output-1"]';
const TRACK = `${LANE} [data-timeline-track]`;

const text = (session, css) =>
  session.execute('const e = document.querySelector(arguments[0]); return e ? e.textContent : null;', [css]);

/** The clips of output 1 as [start, end] seconds, read from their titles ("Output 1: 3.0s – 4.0s"). */
const clipSpans = (session) =>
  session.execute(
    `return Array.from(document.querySelectorAll(arguments[0])).map((c) => c.title.match(/([\\d.]+)s – ([\\d.]+)s/).slice(1).map(Number));`,
    [`${LANE} [data-timeline-clip]`],
  );

const clickButton = (session, label, scope = 'body') =>
  session.execute(
    `const b = Array.from(document.querySelector(arguments[0]).querySelectorAll('button')).find((x) => x.textContent.trim() === arguments[1] || x.getAttribute('aria-label') === arguments[1]);
     if (!b) return false; b.click(); return true;`,
    [scope, label],
  );

const pointer = (session, actions) =>
  session.performActions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }]);

const at = (element, x = 0, y = 0) => ({ type: 'pointerMove', origin: { [ELEMENT_KEY]: element }, x: Math.round(x), y: Math.round(y), duration: 0 });
const down = { type: 'pointerDown', button: 0 };
const up = { type: 'pointerUp', button: 0 };

async function trackWidth(session) {
  return session.execute('return document.querySelector(arguments[0]).getBoundingClientRect().width;', [TRACK]);
}

// A show of 3,000 events: eight outputs of 375 one-second events each.
function largeShow() {
  const outputs = Array.from({ length: 8 }, (_, o) => ({
    outputId: `output-${o + 1}`,
    name: `Output ${o + 1}`,
    enabled: true,
    programStart: null,
    programEnd: null,
    activationSequences: Array.from({ length: 375 }, (_, i) => ({ id: `big-${o}-${i}`, start: i * 2, duration: 1 })),
  }));
  return { shows: [{ id: 1, name: 'Big show', duration: '750000', isEnabled: true, triggerType: 'manual', outputs }] };
}

describe('Show Editor on the demo controller', () => {
  let session;
  const dir = join(env.outDir, 'showeditor');
  const script = join(dir, 'dialog-script.txt');
  const bigFile = join(dir, 'big.zvs');

  before(async () => {
    await rm(dir, { recursive: true, force: true });
    await mkdir(dir, { recursive: true });
    // The large show is saved once and opened once.
    await writeFile(script, `${bigFile}\n${bigFile}\n`);
    await writeFile(env.appEnv, `ZELVO_DIALOG_SCRIPT='${script}'\n`);
    session = await startApp();
  });

  after(async () => {
    if (session) await session.delete();
    await rm(env.appEnv, { force: true });
  });

  test('opens with the trigger tabs and one lane per output', async () => {
    await waitFor('the demo controller in the sidebar', () =>
      session.execute('return !!document.querySelector(arguments[0]);', [`ul[aria-label="Online devices"] [data-device-id="${DEMO}"]`]),
      { timeoutMs: 15000 },
    );
    await session.execute('document.querySelector(arguments[0]).click();', [`ul[aria-label="Online devices"] [data-device-id="${DEMO}"]`]);
    await waitFor('the Show Editor with the lanes of trigger1.json', () => session.execute('return !!document.querySelector(\'[data-lane-id="output-8"]\');'), {
      timeoutMs: 20000,
    });
    const tabs = await session.execute("return Array.from(document.querySelectorAll('.se-tabs [role=tab]')).map((t) => t.textContent);");
    assert.deepEqual(tabs, ['Trigger1', 'Trigger2', 'Ambient Audio']);
    const lanes = await session.execute("return Array.from(document.querySelectorAll('.se-outputs [data-lane-id]')).map((l) => l.getAttribute('data-lane-id'));");
    assert.deepEqual(lanes, ['output-1', 'output-2', 'output-3', 'output-4', 'output-5', 'output-6', 'output-7', 'output-8', 'trigger-1']);
    assert.deepEqual(await clipSpans(session), [[0.5, 1.7], [6, 6.6], [13, 15]]);
    assert.equal(await text(session, '.se-pill'), 'Saved');
    // At the default window size the footer is in view without scrolling: Send to Device, the pill, Play, Stop, Record.
    const footer = await session.execute(
      `const r = document.querySelector('.se-footer').getBoundingClientRect();
       const send = [...document.querySelectorAll('.se-footer button')].find((b) => b.textContent === 'Send to Device').getBoundingClientRect();
       return { size: [window.innerWidth, window.innerHeight], bottom: r.bottom, send: send.bottom };`,
    );
    assert.deepEqual(footer.size, [1440, 920]);
    assert.ok(footer.bottom <= 920 && footer.send <= 920, `the footer is in view (${JSON.stringify(footer)})`);
    await saveScreenshot(session, 'showeditor-open.png');
  });

  test('adds an event by double-click, moves and resizes it with the pointer', async () => {
    const track = await session.findElement(TRACK);
    const width = await trackWidth(session);
    // Offsets are from the track's centre, the 8 s point of the 16 s show.
    await pointer(session, [at(track, ((3 - 8) / 16) * width, 0), down, up, down, up]);
    await waitFor('the new event', async () => (await clipSpans(session)).length === 4);
    const [, added] = await clipSpans(session);
    assert.ok(Math.abs(added[0] - 3) < 0.05 && Math.abs(added[1] - added[0] - 1) < 0.001, `added at ${added}`);
    assert.equal(await text(session, '.se-pill'), 'Unsaved changes');

    const clip = await session.findElement(`${LANE} [data-timeline-clip]:nth-of-type(2)`);
    const oneSecond = width / 16;
    await pointer(session, [at(clip), down, { type: 'pointerMove', origin: 'pointer', x: Math.round(oneSecond), y: 0, duration: 250 }, up]);
    const [, moved] = await clipSpans(session);
    assert.ok(Math.abs(moved[0] - added[0] - 1) < 0.1, `moved from ${added} to ${moved}`);
    assert.ok(Math.abs(moved[1] - moved[0] - 1) < 0.001, 'a move keeps the duration');

    const handle = await session.findElement(`${LANE} [data-timeline-clip]:nth-of-type(2) [aria-label="Resize end for Output 1"]`);
    // Far past the next event at 6 s: the end stops there.
    await pointer(session, [at(handle), down, { type: 'pointerMove', origin: 'pointer', x: Math.round(3 * oneSecond), y: 0, duration: 250 }, up]);
    const [, resized] = await clipSpans(session);
    assert.equal(resized[0], moved[0]);
    assert.equal(resized[1], 6);
    await saveScreenshot(session, 'showeditor-edited.png');
  });

  test('the event editor refuses 0.2 s and saves a valid duration', async () => {
    const clip = await session.findElement(`${LANE} [data-timeline-clip]:nth-of-type(2)`);
    await pointer(session, [at(clip, -5, 0), down, up, down, up]);
    await waitFor('the event editor', () => text(session, '[role=dialog] h2').then((t) => t === 'Edit Output'));
    const duration = await session.findElement('[role=dialog] input[step="0.1"][min="0.25"]');
    await session.clearElement(duration);
    await session.sendKeys(duration, '0.2');
    await clickButton(session, 'Save event', '[role=dialog]');
    assert.equal(await text(session, '[role=dialog] [role=alert]'), 'Duration must be at least 0.25s.');
    await saveScreenshot(session, 'showeditor-event-editor.png');
    await session.clearElement(duration);
    await session.sendKeys(duration, '0.5');
    await clickButton(session, 'Save event', '[role=dialog]');
    await waitFor('the editor to close', async () => (await text(session, '[role=dialog]')) === null);
    const [, edited] = await clipSpans(session);
    assert.ok(Math.abs(edited[1] - edited[0] - 0.5) < 0.001, `edited to ${edited}`);
  });

  test('Send to Device writes trigger1.json; Play lights the lamps and Stop ends it', async () => {
    assert.ok(await clickButton(session, 'Send to Device', '.show-editor'));
    await waitFor('the save to end', async () => (await text(session, '.se-pill')) === 'Saved', { timeoutMs: 10000 });
    await waitFor('the status line', () => session.execute("return document.body.textContent.includes('Saved trigger1.json over WiFi.');"));

    assert.ok(await clickButton(session, '▶ Play', '.show-editor'));
    await waitFor('the Play highlight', () => session.execute("return document.querySelector('.se-transport [aria-pressed=true]') !== null;"));
    await saveScreenshot(session, 'showeditor-playing.png');
    assert.ok(await clickButton(session, 'Demo Device'));
    await waitFor('the demo panel running with a lamp lit', () =>
      session.execute("return document.querySelector('.demo-state')?.textContent === 'Running' && !!document.querySelector('.demo-lamp.output.on');"),
      { timeoutMs: 5000 },
    );
    await saveScreenshot(session, 'showeditor-demo-running.png');
    assert.ok(await clickButton(session, 'Show Editor'));
    await waitFor('the Show Editor again', () => session.execute("return !!document.querySelector('[data-lane-id=\"output-1\"]');"));
    assert.ok(await clickButton(session, '■ Stop', '.show-editor'));
    assert.ok(await clickButton(session, 'Demo Device'));
    await waitFor('the demo panel at rest', () =>
      session.execute("return document.querySelector('.demo-state')?.textContent === 'Ready' && !document.querySelector('.demo-lamp.output.on');"),
      { timeoutMs: 5000 },
    );
    assert.ok(await clickButton(session, 'Show Editor'));
  });

  test('a DMX fixture with lightning', async () => {
    await waitFor('the Show Editor', () => session.execute("return !!document.querySelector('.se-dmx');"));
    assert.ok(await clickButton(session, '▸ DMX Fixtures', '.se-dmx'));
    const address = await session.findElement('input[aria-label="DMX address"]');
    await session.sendKeys(address, '1');
    assert.ok(await clickButton(session, 'Add Fixture', '.se-dmx'));
    await waitFor('the fixture', () => session.execute("return !!document.querySelector('[data-lane-id=\"red-1\"]');"));
    assert.ok(await clickButton(session, '⚡ Generate Lightning', '.se-dmx'));
    const flashes = await session.execute("return document.querySelectorAll('[data-lane-id=\"red-1\"] [data-timeline-clip]').length;");
    assert.ok(flashes > 0, 'lightning put flashes on the red lane');
    await session.execute("document.querySelector('.se-dmx').scrollIntoView();");
    await saveScreenshot(session, 'showeditor-lightning.png');
  });

  test('a drag on a show of 3,000 events: the time each pointer move takes', async () => {
    const saved = await invoke(session, 'save_show_container_to_disk', { defaultName: 'big.zvs', contents: JSON.stringify(largeShow()) });
    assert.deepEqual(saved, { ok: true, value: bigFile });
    // A real click opens the menu, and the next click elsewhere closes it.
    const menuOpen = () => session.execute("return !!document.querySelector('.se-menu-list');");
    await session.clickElement(await session.findElement('[data-show-menu-toggle]'));
    await waitFor('the open menu', menuOpen);
    await session.clickElement(await session.findElement('.se-outputs > .se-hint'));
    await waitFor('the menu to close', async () => !(await menuOpen()));
    assert.ok(await clickButton(session, 'Open Trigger From ▾', '.show-editor'));
    await waitFor('the open menu', menuOpen);
    assert.ok(await clickButton(session, 'Local Filesystem', '.se-menu-list'));
    // The edits above are unsaved: opening a file asks before it replaces them.
    await waitFor('the discard question', () =>
      session.execute("return document.querySelector('[role=dialog] h2')?.textContent.startsWith('Discard unsaved changes to ') ?? false;"),
    );
    assert.ok(await clickButton(session, 'Discard', '[role=dialog]'));
    await waitFor('the large show', () => session.execute("return document.querySelectorAll('[data-timeline-clip]').length >= 3000;"), { timeoutMs: 15000 });
    // An opened copy is not on the device until it is sent.
    assert.equal(await text(session, '.se-pill'), 'Unsaved changes');
    await saveScreenshot(session, 'showeditor-large.png');

    // Each step: a pointer move on the window, then the time until React has
    // committed and the moved clip's layout is known, and until the next frame.
    // For reference, in the same run: the page's idle frame interval, a move of
    // another pointer (which changes nothing), and the frame after a plain
    // style change of one clip made without React, which is what the web view
    // itself costs for any change to this page.
    await session.setTimeouts({ script: 90000 });
    const timings = await session.executeAsync(
      `const done = arguments[arguments.length - 1];
       const clip = document.querySelector('[data-lane-id="output-1"] [data-timeline-clip]:nth-of-type(200)');
       const box = clip.getBoundingClientRect();
       const x0 = box.left + box.width / 2;
       const nextTask = () => new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = () => r(); c.port2.postMessage(0); });
       const nextFrame = () => new Promise((r) => requestAnimationFrame(() => r()));
       (async () => {
         clip.dispatchEvent(new PointerEvent('pointerdown', { pointerId: 41, button: 0, clientX: x0, clientY: box.top + 5, bubbles: true }));
         await nextFrame();
         const work = [], frame = [];
         for (let i = 1; i <= 30; i += 1) {
           await nextFrame();
           const t0 = performance.now();
           window.dispatchEvent(new PointerEvent('pointermove', { pointerId: 41, clientX: x0 + (i % 2 ? -0.4 : 0.4) * i, clientY: box.top + 5 }));
           await nextTask();
           document.querySelector('[data-lane-id="output-1"] [data-timeline-clip]:nth-of-type(200)').getBoundingClientRect();
           work.push(performance.now() - t0);
           await nextFrame();
           frame.push(performance.now() - t0);
         }
         window.dispatchEvent(new PointerEvent('pointerup', { pointerId: 41, clientX: x0 }));
         // For reference: the page's own frame interval, and moves of another pointer, which change nothing.
         const idle = [];
         for (let i = 0; i < 30; i += 1) { const t0 = performance.now(); await nextFrame(); idle.push(performance.now() - t0); }
         const other = [];
         for (let i = 0; i < 30; i += 1) {
           await nextFrame();
           const t0 = performance.now();
           window.dispatchEvent(new PointerEvent('pointermove', { pointerId: 42, clientX: x0 + i }));
           await nextFrame();
           other.push(performance.now() - t0);
         }
         const stats = (list) => { const s = [...list].sort((a, b) => a - b); return { median: s[Math.floor(s.length / 2)], p95: s[Math.floor(s.length * 0.95)], max: s[s.length - 1] }; };
         const plain = [];
         for (let i = 0; i < 15; i += 1) {
           await nextFrame();
           const t0 = performance.now();
           clip.style.left = (10 + (i % 5)) + '%';
           await nextFrame();
           plain.push(performance.now() - t0);
         }
         clip.style.left = '';
         done({ work: stats(work), frame: stats(frame), idleFrame: stats(idle), unrelatedMove: stats(other), plainStyleChange: stats(plain) });
       })();`,
    );
    const ms = (value) => `${value.toFixed(1)} ms`;
    const line =
      `[bench] drag on 3,000 events: the editor's work per move (React and layout) median ${ms(timings.work.median)}, p95 ${ms(timings.work.p95)} (goal: under 16 ms); ` +
      `to the next frame median ${ms(timings.frame.median)}, against ${ms(timings.plainStyleChange.median)} after a plain style change of one clip ` +
      `(ratio ${(timings.frame.median / timings.plainStyleChange.median).toFixed(2)}); idle frame ${ms(timings.idleFrame.median)}, a move of another pointer ${ms(timings.unrelatedMove.median)}`;
    console.log(line);
    await writeFile(join(env.outDir, 'showeditor-drag.json'), JSON.stringify(timings, null, 2));
    assert.ok(timings.work.median > 0);
  });
});

// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { OfferedUpdate, UpdateDownloadEvent } from '../../bridge/native';
import { deferred } from '../../testing/fakeBridge';
import {
  AppUpdateController,
  downloadingText,
  lineBreakPieces,
  releaseDateText,
  releaseNotesText,
  type Updater,
  type UpdateView,
} from './appUpdateModel';

const OFFER: OfferedUpdate = { currentVersion: '0.1.25', version: '0.2.0', date: '2027-01-05 10:30:00', body: 'Faster scans.' };

function rig(overrides: Partial<Updater> = {}) {
  const views: UpdateView[] = [];
  const updater: Updater = {
    appVersion: vi.fn(async () => '0.1.25'),
    check: vi.fn(async () => OFFER),
    downloadAndInstall: vi.fn(async () => undefined),
    restart: vi.fn(async () => undefined),
    ...overrides,
  };
  const controller = new AppUpdateController(updater, (view) => views.push(view));
  const kinds = () => views.map((v) => v.state.kind);
  return { controller, updater, views, kinds };
}

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => vi.restoreAllMocks());

describe('checking', () => {
  it('offers an update from a silent check and a manual one alike', async () => {
    for (const manual of [false, true]) {
      const { controller, kinds } = rig();
      await controller.check(manual);
      expect(controller.current.state).toEqual({ kind: 'available', update: OFFER });
      expect(kinds()[0]).toBe(manual ? 'checking' : 'idle');
    }
  });

  it('asks no server on a pre-release build; only the menu says so', async () => {
    for (const manual of [false, true]) {
      const { controller, updater } = rig({ appVersion: async () => '0.2.0-beta.1' });
      await controller.check(manual);
      expect(updater.check).not.toHaveBeenCalled();
      expect(controller.current.state).toEqual(manual ? { kind: 'prerelease', version: '0.2.0-beta.1' } : { kind: 'idle' });
    }
  });

  it('with nothing offered (the feed answered 204) is up to date from the menu and silent otherwise', async () => {
    const { controller } = rig({ check: async () => null });
    await controller.check(false);
    expect(controller.current.state.kind).toBe('idle');
    await controller.check(true);
    expect(controller.current.state.kind).toBe('uptodate');
  });

  it('shows a failure only when asked, with the updater message unchanged', async () => {
    const { controller } = rig({ check: () => Promise.reject('update endpoint must use https') });
    await controller.check(false);
    expect(controller.current.state.kind).toBe('idle');
    await controller.check(true);
    expect(controller.current.state).toEqual({ kind: 'error', message: 'update endpoint must use https' });
    expect(console.warn).toHaveBeenCalledWith('[updater] check failed:', 'update endpoint must use https');
  });

  it('ignores whichever check starts second, and a silent check closes what a manual one left open', async () => {
    const answer = deferred<OfferedUpdate | null>();
    const { controller, updater, kinds } = rig({ check: vi.fn(() => answer.promise) });
    const manual = controller.check(true);
    await vi.waitFor(() => expect(updater.check).toHaveBeenCalled());
    await controller.check(false);
    expect(updater.check).toHaveBeenCalledTimes(1);
    answer.resolve(null);
    await manual;
    expect(controller.current.state.kind).toBe('uptodate');

    // The menu during the silent check: nothing shows, and the silent outcome closes the open dialog.
    const silentAnswer = deferred<OfferedUpdate | null>();
    (updater.check as ReturnType<typeof vi.fn>).mockImplementation(() => silentAnswer.promise);
    const silent = controller.check(false);
    await vi.waitFor(() => expect(updater.check).toHaveBeenCalledTimes(2));
    await controller.check(true);
    expect(updater.check).toHaveBeenCalledTimes(2);
    expect(kinds().filter((k) => k === 'checking')).toHaveLength(1);
    silentAnswer.resolve(null);
    await silent;
    expect(controller.current.state.kind).toBe('idle');
  });

  it('hides the release notes at the start of every check', async () => {
    const { controller } = rig();
    await controller.check(true);
    controller.toggleNotes();
    expect(controller.current.notesShown).toBe(true);
    await controller.check(false);
    expect(controller.current.notesShown).toBe(false);
  });
});

describe('installing', () => {
  const installWith = async (events: UpdateDownloadEvent[]) => {
    const percents: Array<number | null> = [];
    const { controller, views } = rig({
      downloadAndInstall: async (onEvent) => {
        for (const event of events) onEvent(event);
      },
    });
    await controller.check(true);
    const from = views.length;
    await controller.install();
    for (const view of views.slice(from)) if (view.state.kind === 'downloading') percents.push(view.state.percent);
    return { controller, percents };
  };

  it('reports rounded percentages of the content length, capped at 100', async () => {
    const { controller, percents } = await installWith([
      { event: 'Started', data: { contentLength: 300 } },
      { event: 'Progress', data: { chunkLength: 100 } },
      { event: 'Progress', data: { chunkLength: 101 } },
      { event: 'Progress', data: { chunkLength: 200 } },
      { event: 'Finished' },
    ]);
    expect(percents).toEqual([null, 0, 33, 67, 100, 100]);
    expect(controller.current.state.kind).toBe('installed');
  });

  it('without a content length shows no percentage until it has finished', async () => {
    const { percents } = await installWith([
      { event: 'Started', data: {} },
      { event: 'Progress', data: { chunkLength: 4096 } },
      { event: 'Finished' },
    ]);
    expect(percents).toEqual([null, null, null, 100]);
    expect(percents.map(downloadingText).at(-2)).toBe("Downloading… Don't quit the app.");
    expect(downloadingText(100)).toBe("Downloading… 100% Don't quit the app.");
  });

  it('cannot be dismissed while downloading or once installed; a failure can, and restart is asked for', async () => {
    const download = deferred<void>();
    const { controller, updater } = rig({ downloadAndInstall: () => download.promise });
    await controller.check(true);
    const installing = controller.install();
    controller.dismiss();
    expect(controller.current.state.kind).toBe('downloading');
    download.resolve();
    await installing;
    controller.dismiss();
    expect(controller.current.state.kind).toBe('installed');
    await controller.restart();
    expect(updater.restart).toHaveBeenCalledTimes(1);

    const failing = rig({ downloadAndInstall: () => Promise.reject('signature does not match the update key') });
    await failing.controller.check(true);
    await failing.controller.install();
    expect(failing.controller.current.state).toEqual({ kind: 'error', message: 'signature does not match the update key' });
    failing.controller.dismiss();
    expect(failing.controller.current.state.kind).toBe('idle');
  });

  it('ignores a check from the menu while downloading and once installed', async () => {
    const download = deferred<void>();
    const { controller, updater } = rig({ downloadAndInstall: vi.fn(() => download.promise) });
    await controller.check(true);
    const installing = controller.install();
    await controller.check(true);
    expect(controller.current.state.kind).toBe('downloading');
    await controller.install();
    download.resolve();
    await installing;
    await controller.check(true);
    await controller.check(false);
    expect(controller.current.state.kind).toBe('installed');
    expect(updater.check).toHaveBeenCalledTimes(1);
    expect(updater.downloadAndInstall).toHaveBeenCalledTimes(1);
  });

  it('keeps the installed state when the restart fails', async () => {
    const { controller } = rig({ restart: () => Promise.reject('restart refused') });
    await controller.check(true);
    await controller.install();
    await controller.restart();
    expect(controller.current.state.kind).toBe('installed');
  });
});

describe('texts', () => {
  it.each([
    ['a sentence without an address stays whole', 'The feed could not be read.', ['The feed could not be read.']],
    [
      'an address is cut after its separators',
      'error sending request for url (https://updates.example.com/feed.json?v=2): timed out',
      ['error sending request for url (https:/', '/', 'updates.', 'example.', 'com/', 'feed.', 'json?', 'v=', '2):', ' timed out'],
    ],
    ['an address at the very end', 'see https://a.b/c', ['see https:/', '/', 'a.', 'b/', 'c']],
  ])('a message breaks at its address: %s', (_case, message, pieces) => {
    expect(lineBreakPieces(message)).toEqual(pieces);
    expect(lineBreakPieces(message).join('')).toBe(message);
  });

  it.each([
    ['2027-01-05 10:30:00', '5 January 2027'],
    ['2027-01-05T10:30:00Z', '5 January 2027'],
    ['2027-01-05', '5 January 2027'],
    ['next Tuesday', 'next Tuesday'],
    ['', ''],
  ])('release date %j reads %j', (date, text) => {
    expect(releaseDateText(date, 'en-GB')).toBe(text);
  });

  it.each([
    ['  Faster scans.\n\nFixes.  ', 'Faster scans.\n\nFixes.'],
    [' \n\t ', 'No release notes were provided for this version.'],
    [null, 'No release notes were provided for this version.'],
    [undefined, 'No release notes were provided for this version.'],
  ])('release notes %j', (body, text) => {
    expect(releaseNotesText(body)).toBe(text);
  });
});

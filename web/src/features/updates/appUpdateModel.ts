// The application update dialog's states and the steps between them, apart
// from React so that every path can be driven with a scripted updater.

import { errorText } from '../../bridge/errors';
import type { OfferedUpdate, UpdateDownloadEvent } from '../../bridge/native';

export const UPDATE_CHECK_DELAY_MS = 3000;
export const MENU_CHECK_EVENT = 'menu://check-for-updates';

export type UpdateDialogState =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'available'; update: OfferedUpdate }
  | { kind: 'downloading'; update: OfferedUpdate; percent: number | null }
  | { kind: 'installed' }
  | { kind: 'uptodate' }
  | { kind: 'prerelease'; version: string }
  | { kind: 'error'; message: string };

/** What the dialog needs of the shell. */
export interface Updater {
  appVersion(): Promise<string>;
  check(): Promise<OfferedUpdate | null>;
  downloadAndInstall(onEvent: (event: UpdateDownloadEvent) => void): Promise<void>;
  restart(): Promise<void>;
}

export interface UpdateView {
  state: UpdateDialogState;
  notesShown: boolean;
}

const IDLE: UpdateDialogState = { kind: 'idle' };

/** A running version with a pre-release suffix never asks the feed. */
export const isPrereleaseVersion = (version: string) => version.includes('-');

/**
 * Turns the download's events into a percentage: none while the size is
 * unknown, 100 once it has finished.
 */
export class DownloadProgress {
  private total = 0;
  private received = 0;

  next(event: UpdateDownloadEvent): number | null {
    switch (event.event) {
      case 'Started':
        this.total = event.data?.contentLength ?? 0;
        this.received = 0;
        return this.total > 0 ? 0 : null;
      case 'Progress':
        this.received += event.data?.chunkLength ?? 0;
        return this.total > 0 ? Math.min(100, Math.round((this.received * 100) / this.total)) : null;
      case 'Finished':
        return 100;
      default:
        return null;
    }
  }
}

export class AppUpdateController {
  private view: UpdateView = { state: IDLE, notesShown: false };
  private checking = false;
  /** The installed update waits for a restart the user put off. */
  private installedAside = false;

  constructor(
    private readonly updater: Updater,
    private readonly onChange: (view: UpdateView) => void,
  ) {}

  get current(): UpdateView {
    return this.view;
  }

  private set(changes: Partial<UpdateView>): void {
    this.view = { ...this.view, ...changes };
    this.onChange(this.view);
  }

  /** A check's outcome, unless an install has begun meanwhile. */
  private settle(changes: Partial<UpdateView>): void {
    if (canDismiss(this.view.state)) this.set(changes);
  }

  /**
   * A manual check shows every outcome; a silent one only an offered update.
   * Ignored while another check runs, and while an update downloads or waits
   * for its restart: a check then would offer "Update" again and let a second
   * install start, or take "Restart Now" away.
   */
  async check(manual: boolean): Promise<void> {
    if (this.checking || !canDismiss(this.view.state)) return;
    if (this.installedAside) {
      if (manual) this.set({ state: { kind: 'installed' }, notesShown: false });
      return;
    }
    this.checking = true;
    this.set(manual ? { state: { kind: 'checking' }, notesShown: false } : { notesShown: false });
    try {
      const version = await this.updater.appVersion();
      if (isPrereleaseVersion(version)) {
        this.settle({ state: manual ? { kind: 'prerelease', version } : IDLE });
        return;
      }
      const update = await this.updater.check();
      if (update) this.settle({ state: { kind: 'available', update } });
      else this.settle({ state: manual ? { kind: 'uptodate' } : IDLE });
    } catch (error) {
      const message = errorText(error);
      console.warn('[updater] check failed:', message);
      this.settle({ state: manual ? { kind: 'error', message } : IDLE });
    } finally {
      this.checking = false;
    }
  }

  async install(): Promise<void> {
    const { state } = this.view;
    if (state.kind !== 'available') return;
    const update = state.update;
    const progress = new DownloadProgress();
    this.set({ state: { kind: 'downloading', update, percent: null } });
    try {
      await this.updater.downloadAndInstall((event) => {
        this.set({ state: { kind: 'downloading', update, percent: progress.next(event) } });
      });
      this.set({ state: { kind: 'installed' } });
    } catch (error) {
      this.set({ state: { kind: 'error', message: errorText(error) } });
    }
  }

  /**
   * "Keep editing" at the question before the restart: the dialog goes, and a
   * later check shows "Restart Now" again instead of offering the installed
   * update once more.
   */
  setAside(): void {
    if (this.view.state.kind !== 'installed') return;
    this.installedAside = true;
    this.set({ state: IDLE });
  }

  async restart(): Promise<void> {
    try {
      await this.updater.restart();
    } catch (error) {
      // The installed state stays: the user can still restart by hand.
      console.warn('[updater] restart failed:', errorText(error));
    }
  }

  /** Closes the dialog, except while an update is downloading or waits for its restart. */
  dismiss(): void {
    const { kind } = this.view.state;
    if (kind === 'downloading' || kind === 'installed') return;
    this.set({ state: IDLE });
  }

  toggleNotes(): void {
    this.set({ notesShown: !this.view.notesShown });
  }
}

export const canDismiss = (state: UpdateDialogState) => state.kind !== 'downloading' && state.kind !== 'installed';

export const TITLES: Record<Exclude<UpdateDialogState['kind'], 'idle'>, string> = {
  checking: 'Checking for Updates…',
  available: 'Update Available',
  downloading: 'Downloading Update…',
  installed: 'Update Installed',
  uptodate: "You're Up to Date",
  prerelease: 'Beta Build',
  error: 'Update Failed',
};

/**
 * A message cut where a line may break: a web address is cut after each of its
 * separators, so a long address wraps at "/" or "." rather than inside a word.
 * Joining the pieces gives the message back.
 */
export function lineBreakPieces(text: string): string[] {
  const pieces: string[] = [];
  let rest = '';
  for (const part of text.split(/(https?:\/\/\S+)/)) {
    if (!/^https?:\/\//.test(part)) {
      rest += part;
      continue;
    }
    const cuts = part.split(/(?<=[/.?&=_-])/);
    pieces.push(rest + cuts[0]!);
    pieces.push(...cuts.slice(1));
    rest = '';
  }
  if (rest !== '' || pieces.length === 0) pieces.push(rest);
  return pieces;
}

export const NO_RELEASE_NOTES = 'No release notes were provided for this version.';

/** The release notes as shown: trimmed, or the sentence for none. */
export const releaseNotesText = (body: string | null | undefined) => body?.trim() || NO_RELEASE_NOTES;

/**
 * The release date in the reader's words ("5 January 2027"); a date and a time
 * of day separated by a space count as one timestamp, and a text that is no
 * date stays as it is.
 */
export function releaseDateText(date: string, locale?: string): string {
  const parsed = new Date(date.replace(/ (?=\d{2}:)/, 'T'));
  if (Number.isNaN(parsed.getTime())) return date;
  return parsed.toLocaleDateString(locale, { day: 'numeric', month: 'long', year: 'numeric' });
}

export const downloadingText = (percent: number | null) =>
  `${percent === null ? 'Downloading…' : `Downloading… ${percent}%`} Don't quit the app.`;

// Play and Stop on the Show Editor: what blocks them, which trigger Play runs,
// how long the Play button stays lit, and the texts around them.

import { showDurationSeconds, type TimelineShow } from '../../model';
import { routeWord } from '../../routes/connectionRoutes';
import { RELOAD_READING } from './ReloadBar';

export interface TriggerTab {
  /** The number in the file name. */
  id: number;
  name: string;
  filename: string;
  /** The device no longer has the file: the tab stays for the unsaved edits made to it. */
  gone?: boolean;
}

export const SHORTEST_PLAY_HIGHLIGHT_MS = 500;

export interface BlockInput {
  deviceId: string | null;
  sendingCommandDeviceId: string | null;
  savingShowDeviceId: string | null;
  canControl: boolean;
  hasShow: boolean;
  route: string | null;
  /** The files shown are being read again (a reload that has not given up). */
  reloading?: boolean;
}

/** Why Play, Stop and Record are not available now; null when they are. */
export function transportBlockReason(input: BlockInput): string | null {
  if (!input.deviceId) return 'No device is open.';
  // Whatever the link says meanwhile, this is what holds the transport back.
  if (input.reloading) return RELOAD_READING;
  if (input.sendingCommandDeviceId === input.deviceId) return 'A device command is already in flight.';
  if (input.savingShowDeviceId === input.deviceId) return 'Saving to the device.';
  if (input.canControl) return input.hasShow ? null : 'No show is loaded — press Refresh to read it from the device.';
  if (input.route === 'ble') return 'Not connected over Bluetooth.';
  return `The ${input.route ?? 'wifi'} route has not validated — check the connection chip in Device Manager.`;
}

export { routeWord };

/** The trigger Play runs: the tab's file number less one (trigger1.json is trigger 0); none for another id. */
export function playTriggerNumber(tab: Pick<TriggerTab, 'id'> | null | undefined): number | null {
  const id = tab?.id;
  return typeof id === 'number' && Number.isInteger(id) && id >= 1 ? id - 1 : null;
}

/** How long the Play button stays lit: the show's own length and post-delay, at least half a second. */
export function playHighlightMs(show: TimelineShow | null | undefined): number {
  const delay = typeof show?.postDelay === 'number' && show.postDelay > 0 ? show.postDelay : 0;
  return Math.max(SHORTEST_PLAY_HIGHLIGHT_MS, Math.round(showDurationSeconds(show) * 1000) + delay);
}

export const PLAYING_TOOLTIP = "Playing — the highlight follows the show's own length, not the device. Press Stop to end it.";

export const playTooltip = (file: string | null | undefined, route: string | null) =>
  `Play ${file || 'the active trigger'} over ${routeWord(route)}`;

export const stopTooltip = (route: string | null) => `Stop playback and all outputs over ${routeWord(route)}`;

/** The footer's save-state pill. */
export const NOT_READ_PILL = 'Not read from device';

/** `notRead`: the stored document is a stand-in for a file that could not be read, so nothing is saved there. */
export function savePillText(saving: boolean, unsaved: boolean, notRead = false): string {
  if (saving) return 'Saving…';
  if (unsaved) return 'Unsaved changes';
  return notRead ? NOT_READ_PILL : 'Saved';
}

export const notReadNotice = (file: string) =>
  `${file} could not be read from the device: the editor shows a blank in its place, not the device's file. ↺ Refresh reads it again.`;
export const notReadSendQuestion = (file: string) => `${file} was never read from the device. Send anyway and replace the device's file?`;
export const goneSendQuestion = (file: string) => `The device no longer has ${file}. Send anyway and write it there again?`;

/** Send to Device writes the active tab's file, else the file of the tab's place. */
export const sendFileName = (tab: Pick<TriggerTab, 'filename'> | null | undefined, activeInputTab: number) =>
  tab?.filename ?? `trigger${activeInputTab + 1}.json`;

export interface ShowStatusLike {
  running?: boolean;
  /** 0-based trigger of the running program. */
  trigger?: number | null;
  ambientPlaying?: boolean;
  triggerAudioPlaying?: boolean;
}

/** The show status badge's parts, from the device's latest status report. */
export function showStatusBadge(report: ShowStatusLike, tabs: readonly TriggerTab[]): { state: string; trigger: string | null; audio: string | null } {
  const running = report.running === true;
  let trigger: string | null = null;
  if (running && typeof report.trigger === 'number' && Number.isInteger(report.trigger)) {
    const t = report.trigger;
    trigger = tabs.find((tab) => tab.id === t + 1)?.name ?? `Trigger ${t + 1}`;
  }
  const ambient = report.ambientPlaying === true;
  const audio = report.triggerAudioPlaying === true;
  return {
    state: running ? 'Running' : 'Idle',
    trigger,
    audio: ambient && audio ? '♪ ambient + audio' : ambient ? '♪ ambient' : audio ? '♪ audio' : null,
  };
}

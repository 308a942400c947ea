// The rules an MP3 must meet before the controller is asked to fetch it, and
// the sentences for what the controller answers when a transfer or a delete
// goes wrong. The controller's limits: a 24-character name, half its internal
// storage per file, and 64 KiB of working space while it downloads.

import { isRecord } from '../../model/json';

export const MEDIA_NAME_MAX = 24;
export const MEDIA_WORKING_SPACE = 65536;
export const MEDIA_UPLOAD_LIMIT_MS = 180000;

/** Sizes inside the name and size messages: one decimal from 1 MiB, else whole kibibytes. */
export function messageSize(bytes: number): string {
  if (bytes >= 1048576) return `${(bytes / 1048576).toFixed(1)} MB`;
  return `${Math.round(bytes / 1024)} KB`;
}

const known = (value: number | null | undefined): value is number => typeof value === 'number' && Number.isFinite(value);

/** Half the internal total, rounded down; unknown without a positive total. */
export function maxMediaBytes(total: number | null | undefined): number | null {
  return known(total) && total > 0 ? Math.floor(total / 2) : null;
}

const ALLOWED_CHARACTERS = /^[A-Za-z0-9 \-_.()]*$/;

export function mediaNameProblem(
  name: string | null | undefined,
  size: number,
  free: number | null | undefined,
  total: number | null | undefined,
): string | null {
  if (!name) return 'That file has no name.';
  if (!name.toLowerCase().endsWith('.mp3')) return 'Only .mp3 files can be stored on the device.';
  if (name.startsWith('.')) return "The name can't start with a dot.";
  if (name.includes('/') || name.includes('\\')) return "The name can't contain a slash.";
  if (!ALLOWED_CHARACTERS.test(name)) {
    return 'The name can only use letters, numbers, spaces and - _ . ( ) — rename it and try again.';
  }
  if (name.length > MEDIA_NAME_MAX) {
    return `The name is ${name.length} characters; the device allows ${MEDIA_NAME_MAX} including “.mp3”. Rename it and try again.`;
  }
  if (!(size > 0)) return 'That file is empty.';
  const limit = maxMediaBytes(total);
  if (limit !== null && size > limit) {
    return `That file is ${messageSize(size)} — the device accepts at most ${messageSize(limit)} per file (half its media storage). Keep longer audio on the SD card.`;
  }
  if (known(free) && size + MEDIA_WORKING_SPACE > free) {
    return `Not enough room: the file needs ${messageSize(size + MEDIA_WORKING_SPACE)} including working space and only ${messageSize(free)} is free. Delete a track first.`;
  }
  return null;
}

const WRITE_FAILED =
  "The device couldn't write the file to its storage. Nothing was changed. Try again, and if it repeats, reboot the device.";
const OUT_OF_MEMORY = 'The device ran out of memory during the download. Reboot it from the About tab and try again.';
const BAD_CHECKSUM = "The file's checksum was missing or malformed, so the device refused the transfer. Try the upload again.";

const UPLOAD_ERRORS: Readonly<Record<string, string>> = {
  busy: 'The device is already downloading something (or installing an update). Wait for that to finish.',
  no_wifi: "The device isn't on WiFi any more. Reconnect it and try again.",
  bad_url: 'The device rejected the download address. Try the upload again.',
  bad_path:
    'The device rejected the file name. Use letters, numbers, spaces and - _ . ( ), at most 24 characters including “.mp3”.',
  sha256_required: BAD_CHECKSUM,
  bad_sha256: BAD_CHECKSUM,
  task_fail: "The device couldn't start the download — it's low on memory. Reboot it from the About tab and try again.",
  bad_storage: "The device didn't recognise the storage volume that was requested. Try the upload again.",
  no_content_length: "The device couldn't determine the file size before downloading. Try the upload again.",
  too_large: "That file is over the device's per-file limit, which is half its media storage. Keep longer audio on the SD card.",
  no_space: "There isn't enough room on the device. Delete a track and try again.",
  open_failed: WRITE_FAILED,
  write_failed: WRITE_FAILED,
  replace_failed: WRITE_FAILED,
  rename_failed: WRITE_FAILED,
  no_buffer: OUT_OF_MEMORY,
  no_memory: OUT_OF_MEMORY,
  stalled:
    'The transfer stopped part-way through — the device received nothing for 15 seconds. Check the WiFi signal and try again.',
  incomplete: 'The connection dropped before the whole file arrived. Nothing was changed. Try again.',
  bad_hash:
    'The file arrived corrupted, so the device discarded it — anything already on the device was left alone. Try again.',
};

export const FIREWALL_SENTENCE =
  "The device couldn't reach this computer. Allow Zelvo Control Voduro to accept incoming connections in your firewall settings, then try again — macOS and Windows block this the first time.";

/**
 * The sentence for a controller's download error code. `reachedServer` says
 * whether the controller connected to the media server at all (undefined:
 * not known); it tells a blocked firewall from a bad address.
 */
export function mediaUploadErrorText(code: string, reachedServer?: boolean): string {
  const trimmed = code.trim();
  const http = /^http_(\d{3})$/.exec(trimmed);
  if (http) return `The device got HTTP ${http[1]} from this computer instead of the file. Try the upload again.`;
  if (trimmed === 'http_begin') {
    return reachedServer === false ? FIREWALL_SENTENCE : "The device couldn't open the download address. Try the upload again.";
  }
  if (Object.prototype.hasOwnProperty.call(UPLOAD_ERRORS, trimmed)) return UPLOAD_ERRORS[trimmed]!;
  return `The upload failed (${trimmed || 'unknown error'}). Nothing was changed on the device.`;
}

const DELETE_ERRORS: ReadonlyArray<[readonly string[], string]> = [
  [['bad_path', 'notauthorized'], 'The device rejected that file name, so nothing was deleted. Refresh the list and try again.'],
  [
    ['delete_failed', 'internalerror'],
    "The device couldn't remove the file — it's still there. Try again, and if it repeats, reboot the device.",
  ],
  [['unknown_command', 'unsupported'], "This device's firmware doesn't support deleting media yet. A firmware update is needed."],
];

export function mediaDeleteErrorText(error: string): string {
  const lower = error.toLowerCase();
  return DELETE_ERRORS.find(([words]) => words.some((word) => lower.includes(word)))?.[1] ?? error;
}

/**
 * The controller's code in a refusal such as "download_file rejected: busy";
 * only a refusal that is a bare code counts, so a sentence keeps its words.
 */
export function rejectedCode(error: string): string | undefined {
  return /rejected:\s*([a-z0-9_]+)\s*$/i.exec(error)?.[1];
}

export interface DownloadStatus {
  state: string;
  pct: number | null;
  msg: string;
}

/** The data of a download_status reply: an object, or a text holding one; undefined when unreadable. */
export function readDownloadStatus(data: unknown): DownloadStatus | undefined {
  let value = data;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch {
      return undefined;
    }
  }
  if (!isRecord(value)) return undefined;
  const pct = typeof value.pct === 'number' && Number.isFinite(value.pct) ? Math.min(100, Math.max(0, value.pct)) : null;
  return {
    state: typeof value.state === 'string' ? value.state : '',
    pct,
    msg: typeof value.msg === 'string' ? value.msg : '',
  };
}

/** Used over total as a whole percentage, at most 100; 0 with nothing to divide. */
export function usagePercent(used: number | null | undefined, total: number | null | undefined): number {
  if (!known(used) || !known(total) || total <= 0) return 0;
  return Math.min(100, Math.round((used / total) * 100));
}

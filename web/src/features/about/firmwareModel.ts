// What the Firmware Update section decides from plain values: version order
// the progress line of an update and the words for its failures. Kept free of
// stores and the bridge so it can be checked on its own.

export { isNewerVersion } from '../../model/version';

/** The failure codes a controller reports, in the order they are looked for. */
const OTA_ERRORS: ReadonlyArray<readonly [code: string, text: string]> = [
  [
    'no_wifi',
    "Firmware updates download over WiFi, but this device isn't connected to a network. Connect it to WiFi in the WiFi Settings panel, then try again.",
  ],
  ['wrong_variant', "This firmware is built for a different hardware model and can't be installed on this device."],
  ['bad_hash', 'The downloaded file failed its integrity check — the download may be corrupted. Please try again.'],
  ['no_url', 'No firmware download link was available for this device.'],
  ['timeout', 'The device timed out downloading the update. Check its WiFi signal and try again.'],
  [
    'task_fail',
    "The device couldn't start the update — it has run out of working memory. Reboot the device, then try the update again before doing anything else with it.",
  ],
  ['busy', 'An update is already running on this device. Wait for it to finish.'],
];

/** The sentence for a failed update's message: the first known code found anywhere in it, else the generic one. */
export function otaErrorText(msg: string | null | undefined): string {
  const text = msg ? msg : 'unknown';
  for (const [code, sentence] of OTA_ERRORS) if (text.includes(code)) return sentence;
  return `The update couldn't be completed (${text}). Please try again.`;
}

/**
 * Why a Flash URL did not start, in words: the controller's refusal names a
 * result code; it downloads the image over its own WiFi, which is what a
 * controller on no network refuses for.
 */
export function flashRefusalText(error: string): string {
  const code = /result code (\w+)/i.exec(error)?.[1];
  if (code) {
    return `The controller refused to start the update (${code}). It downloads the file over its own WiFi: check that it is connected to a network (WiFi Settings) and that the URL is right, then try again.`;
  }
  const known = OTA_ERRORS.find(([name]) => error.includes(name));
  return known ? known[1] : `The update could not be started: ${error}`;
}

export interface ProgressMessage {
  text: string;
  error: boolean;
}

export const OTA_COMPLETE_TEXT = '✓ Complete — device rebooting';
export const otaCompleteRunning = (version: string) => `✓ Complete — now running v${version}`;

/** The banner line for a device's progress text; undefined when there is nothing to show. */
export function progressMessage(progress: unknown): ProgressMessage | undefined {
  if (typeof progress !== 'string' || progress.trim() === '') return undefined;
  let parsed: unknown;
  try {
    parsed = JSON.parse(progress);
  } catch {
    return { text: progress, error: false };
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return { text: progress, error: false };
  const { ota, pct, msg, version } = parsed as { ota?: unknown; pct?: unknown; msg?: unknown; version?: unknown };
  if (ota === 'progress' && typeof pct === 'number') return { text: `Downloading… ${pct}%`, error: false };
  if (ota === 'verifying') return { text: 'Verifying…', error: false };
  // Known complete once the device answered again with the new version: it has restarted already.
  if (ota === 'complete' && typeof version === 'string' && version !== '') return { text: otaCompleteRunning(version), error: false };
  if (ota === 'complete') return { text: OTA_COMPLETE_TEXT, error: false };
  if (ota === 'error') return { text: otaErrorText(typeof msg === 'string' ? msg : undefined), error: true };
  if (typeof ota === 'string' && ota !== '') return { text: ota, error: false };
  return undefined;
}

/** Release notes worth showing: anything beyond full stops and white space. */
export const hasReleaseNotes = (notes: string | null | undefined): notes is string =>
  typeof notes === 'string' && /[^.\s]/.test(notes);

export const NO_VARIANT_HINT =
  "The device hasn't reported its firmware version and hardware model yet, so there is nothing to compare against. Press Refresh above to read them.";
export const CHECK_TOOLTIP = 'Check the cloud for a newer firmware build for this hardware model';
export const WIFI_HINT_ON_NETWORK = "Downloads and installs on the device over its own WiFi connection.";
export const WIFI_HINT_OFF_NETWORK =
  "Downloads and installs on the device over its WiFi connection — connect it to a network in WiFi Settings first.";
export const HTTPS_ONLY = 'Only https firmware URLs can be flashed.';

/** Whether a "Flash URL" address may be sent: an absolute https URL and nothing else. */
export function isHttpsUrl(text: string): boolean {
  try {
    const url = new URL(text);
    return url.protocol === 'https:' && url.hostname !== '';
  } catch {
    return false;
  }
}

/** The check error banner's text for a failed catalogue lookup. */
export const checkErrorText = (variant: string, message: string) =>
  message === 'not_found' ? `No firmware published for variant ${variant}` : `Update check failed: ${message}`;

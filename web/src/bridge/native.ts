// The one object through which the page reaches the native side
// (docs/page-bridge.md). It exists only inside the application window; an
// ordinary browser has no such object, and every call then fails at once.

export interface ZelvoEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

// Answers and event payloads are parsed in the page from the native side's JSON
// text, so their objects keep the native key order from call to call (records
// in field order; integer-like keys first, as in every JavaScript object).
// Comparing JSON texts of two answers therefore only reports real changes.
export interface ZelvoBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen<T = unknown>(event: string, handler: (event: ZelvoEvent<T>) => void): Promise<() => Promise<null>>;
  app: { version(): Promise<string> };
  opener: { openUrl(url: string): Promise<null> };
  process: { restart(): Promise<null> };
  updater: {
    check(): Promise<unknown>;
    /** `onEvent` receives each progress event of this download while the call runs. */
    downloadAndInstall(onEvent?: (event: UpdateDownloadEvent) => void): Promise<unknown>;
  };
  settings: { read(): Promise<Record<string, unknown>> };
  webview: { hideTooltip(): Promise<null> };
  /** The page's answer to a close request the shell holds. */
  close: { answer(answer: CloseAnswer): Promise<null> };
  credentials: {
    store(name: string, secret: string): Promise<null>;
    read(name: string): Promise<string | null>;
    delete(name: string): Promise<null>;
  };
}

declare global {
  interface Window {
    __ZELVO__?: ZelvoBridge;
  }
}

export const PLAIN_BROWSER_ERROR =
  'This interface is running in a plain browser, so the desktop backend is unavailable. ' +
  'Start the Zelvo Control Voduro desktop application instead.';

export function nativeBridge(): ZelvoBridge | undefined {
  if (typeof window === 'undefined') return undefined;
  const bridge = window.__ZELVO__;
  return bridge && typeof bridge.invoke === 'function' ? bridge : undefined;
}

function requireBridge(): ZelvoBridge {
  const bridge = nativeBridge();
  // Rejections carry plain texts, like the native side's own (docs/page-bridge.md).
  if (!bridge) throw PLAIN_BROWSER_ERROR;
  return bridge;
}

/** Runs one native command; rejects with the native error text unchanged. */
export async function callCommand<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = requireBridge();
  return (await bridge.invoke(name, args)) as T;
}

/** Opens a URL in the system browser through the shell's opener. */
export async function openInBrowser(url: string): Promise<void> {
  await requireBridge().opener.openUrl(url);
}

/** The application version the window shell reports. */
export async function shellAppVersion(): Promise<string> {
  return requireBridge().app.version();
}

/** Ends the application and starts it again. */
export async function restartApp(): Promise<void> {
  await requireBridge().process.restart();
}

/** An update the application's updater offers (docs/page-bridge.md). */
export interface OfferedUpdate {
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
}

export type UpdateDownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

/** Asks the update feed for a newer release; null when there is none. */
export async function checkForAppUpdate(): Promise<OfferedUpdate | null> {
  const answer = await requireBridge().updater.check();
  return answer && typeof answer === 'object' ? (answer as OfferedUpdate) : null;
}

/**
 * Downloads, verifies and installs the update the last check offered,
 * handing its progress events to `onEvent` in order.
 */
export async function downloadAndInstallAppUpdate(onEvent: (event: UpdateDownloadEvent) => void): Promise<void> {
  await requireBridge().updater.downloadAndInstall(onEvent);
}

/** The run-time settings the executable gives its page ({ signInOrigin }). */
export async function shellSettings(): Promise<Record<string, unknown>> {
  return requireBridge().settings.read();
}

/**
 * Takes down the tooltip the window shows. The web view looks again at what is
 * under a resting pointer only when it moves, so a dialog opened under the
 * pointer would keep the tooltip of the control it covers. Nothing to report
 * when it fails: the tooltip then goes with the next pointer move.
 */
export function hideShellTooltip(): void {
  const bridge = nativeBridge();
  if (!bridge?.webview) return;
  void bridge.webview.hideTooltip().catch(() => undefined);
}

/**
 * The window's close button and the menu's Quit are held by the shell, which
 * asks the page through this event and closes on the page's answer, or after a
 * short limit when none comes.
 */
export const CLOSE_REQUESTED_EVENT = 'app://close-requested';
/** "close": let it go; "asking": the user is being asked (no limit then); "keep": the window stays. */
export type CloseAnswer = 'close' | 'asking' | 'keep';

export async function answerCloseRequest(answer: CloseAnswer): Promise<void> {
  await requireBridge().close.answer(answer);
}

export async function listenEvent<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const unlisten = await requireBridge().listen<T>(event, (e) => handler(e.payload));
  return () => {
    void unlisten().catch(() => undefined);
  };
}

// The page's secrets live in the desktop's credential store; these names are the
// only ones the shell lets the page use.
export const CREDENTIAL_LAN_KEYS = 'lan-keys';
export const CREDENTIAL_CLOUD_SESSION = 'cloud-session';

export async function readCredential(name: string): Promise<string | null> {
  return requireBridge().credentials.read(name);
}

export async function storeCredential(name: string, secret: string): Promise<void> {
  await requireBridge().credentials.store(name, secret);
}

export async function deleteCredential(name: string): Promise<void> {
  await requireBridge().credentials.delete(name);
}

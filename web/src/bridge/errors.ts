// How failures become the texts the screens show, and the time limit that
// callers of the Bluetooth commands put around a call.

export const UNKNOWN_BACKEND_ERROR = 'Unknown BLE backend error.';
export const DEFAULT_BLE_TIMEOUT_MS = 15000;

export function errorText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure !== null && typeof failure === 'object') {
    const message = (failure as { message?: unknown }).message;
    if (typeof message === 'string') return message;
    const text = String(failure);
    if (text !== '[object Object]') return text;
  }
  return UNKNOWN_BACKEND_ERROR;
}

export class BleTimeoutError extends Error {
  readonly label: string;
  readonly limitMs: number;

  constructor(label: string, limitMs: number) {
    super(`BLE command "${label}" timed out after ${limitMs / 1000}s`);
    this.name = 'BleTimeoutError';
    this.label = label;
    this.limitMs = limitMs;
  }
}

/**
 * The first of the pending call and a timer that fails with `timeoutError()`.
 * The call is not cancelled: when it settles after the limit its outcome is dropped.
 */
export function withTimeLimit<T>(pending: Promise<T>, limitMs: number, timeoutError: () => unknown): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(timeoutError()), limitMs);
    pending.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

export function withBleTimeout<T>(pending: Promise<T>, label: string, limitMs = DEFAULT_BLE_TIMEOUT_MS): Promise<T> {
  return withTimeLimit(pending, limitMs, () => new BleTimeoutError(label, limitMs));
}

/**
 * Whether a failure text is the HTTP client's own for a request that never got
 * an answer (no connection, a TLS failure, a connection lost before the answer),
 * as it stands or behind a command's "error: ".
 */
export const UNREACHED_SERVER_TEXT = 'Couldn\u2019t reach the update server \u2014 check the internet connection and try again.';
export const isUnreachedServer = (text: string): boolean => /^(error: )?error sending request for url \(/.test(text);

export const FIRMWARE_UPDATE_REQUIRED_PREFIX = 'FIRMWARE_UPDATE_REQUIRED:';
export const APP_UPDATE_REQUIRED_PREFIX = 'APP_UPDATE_REQUIRED:';

export function isFirmwareUpdateRequired(text: string): boolean {
  return text.startsWith(FIRMWARE_UPDATE_REQUIRED_PREFIX);
}

export function firmwareUpdateReason(text: string): string {
  return text.slice(FIRMWARE_UPDATE_REQUIRED_PREFIX.length).trim();
}

export function isAppUpdateRequired(text: string): boolean {
  return text.startsWith(APP_UPDATE_REQUIRED_PREFIX);
}

export function appUpdateReason(text: string): string {
  return text.slice(APP_UPDATE_REQUIRED_PREFIX.length).trim();
}

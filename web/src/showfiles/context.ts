// What the show-file operations work with: the show editor's state as it is
// when they read it, the loader's bookkeeping that tells the workspace what to
// read again, and their time limits.

import { refreshSnapshot } from '../app/refreshSnapshot';
import { deviceLabel, routeNow } from '../audio/deviceNow';
import { useAppStore } from '../stores/appStore';
import type { ShowEditorValue } from '../stores/ShowEditorProvider';
import { DEFAULT_SAVE_CONFIRM, type SaveConfirmLimits } from './deviceWrite';

/** The workspace loader's marks (per device unless said otherwise). */
export interface LoaderMarks {
  /** Device id → the file name a pending show read belongs to. */
  showLoadingFilenameRef: { current: Record<string, string> };
  /** Device id → file name → a trigger read was sent. */
  triggerFileLoadSentRef: { current: Record<string, Record<string, boolean>> };
  /** "<device id>:<file name>" → the last reply text filed. */
  triggerProcessedPayloadRef: { current: Record<string, string> };
}

export const emptyLoaderMarks = (): LoaderMarks => ({
  showLoadingFilenameRef: { current: {} },
  triggerFileLoadSentRef: { current: {} },
  triggerProcessedPayloadRef: { current: {} },
});

export interface ShowFileLimits {
  pollIntervalMs: number;
  libraryListPolls: number;
  libraryReadPolls: number;
  settledPolls: number;
  commandRefreshMs: readonly number[];
  saveRefreshMs: number;
  saveConfirm: SaveConfirmLimits;
}

export const DEFAULT_SHOW_FILE_LIMITS: ShowFileLimits = {
  pollIntervalMs: 250,
  libraryListPolls: 20,
  libraryReadPolls: 24,
  settledPolls: 3,
  commandRefreshMs: [400, 900, 1800],
  saveRefreshMs: 800,
  saveConfirm: DEFAULT_SAVE_CONFIRM,
};

export interface ShowFileContext {
  /** The show editor's values and setters as they are now. */
  editor(): ShowEditorValue;
  marks: LoaderMarks;
  /** The trigger tab the editor shows; null when no trigger file is open. */
  activeTab(): string | null;
  limits?: Partial<ShowFileLimits>;
}

export const limitsOf = (ctx: ShowFileContext): ShowFileLimits => ({ ...DEFAULT_SHOW_FILE_LIMITS, ...ctx.limits });

export const setStatus = (text: string) => useAppStore.getState().setScanMessage(text);


export function refreshLater(ms: number): void {
  setTimeout(() => void refreshSnapshot(), ms);
}

export { deviceLabel, routeNow };
export const onBluetooth = (deviceId: string) => routeNow(deviceId) === 'ble';

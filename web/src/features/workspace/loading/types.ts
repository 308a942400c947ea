// What the device data loaders keep between their steps. The bookkeeping lives
// for the life of the page; the show-file operations share the marks they need.

import type { LoaderMarks } from '../../../showfiles/context';

/** The Bluetooth load step shown on the loading screen. */
export interface BootstrapProgress {
  loaded: number;
  total: number;
  label: string;
}

type Holder<T> = { current: T };

export interface BleBookkeeping extends LoaderMarks {
  /** One load step in flight for the whole application. */
  bootstrapInFlightRef: Holder<boolean>;
  /** The device whose load step is in flight. */
  inFlightDeviceRef: Holder<string | null>;
  /** Device id → what named the last reply the ingest looked at ("seq 12"; "count 3" where replies carry no number). */
  ingestedReplyRef: Holder<Record<string, string>>;
  /** Devices whose next cache check skips the file cache. */
  reloadRef: Holder<Set<string>>;
  showRequestSentRef: Holder<Record<string, boolean>>;
  showDiscoverySentRef: Holder<Record<string, boolean>>;
  showDiscoverySucceededRef: Holder<Record<string, boolean>>;
  controllerRequestSentRef: Holder<Record<string, boolean>>;
  /** "<device>:<command>" → how often show.json or controller.json was asked again in this generation. */
  rerequestCountRef: Holder<Record<string, number>>;
  /** Device id → the trigger file whose reply is awaited. */
  triggerFileLoadingRef: Holder<Record<string, string>>;
  /** Devices whose first trigger tab was already selected. */
  firstSelectionRef: Holder<Set<string>>;
  /**
   * Devices whose running load was not asked for by the user (a reconnect):
   * it leaves the show file and tab the user is on, so unsaved edits of that
   * file stay in the editor while the device's files are read again.
   */
  keepSelectionRef: Holder<Set<string>>;
  /** Device id → the MD5 under which controller.json / system.json were last written to the file cache. */
  savedControllerMd5Ref: Holder<Record<string, string>>;
  savedSystemMd5Ref: Holder<Record<string, string>>;
}

export function createBleBookkeeping(): BleBookkeeping {
  return {
    showLoadingFilenameRef: { current: {} },
    triggerFileLoadSentRef: { current: {} },
    triggerProcessedPayloadRef: { current: {} },
    bootstrapInFlightRef: { current: false },
    inFlightDeviceRef: { current: null },
    ingestedReplyRef: { current: {} },
    reloadRef: { current: new Set() },
    showRequestSentRef: { current: {} },
    showDiscoverySentRef: { current: {} },
    showDiscoverySucceededRef: { current: {} },
    controllerRequestSentRef: { current: {} },
    rerequestCountRef: { current: {} },
    triggerFileLoadingRef: { current: {} },
    firstSelectionRef: { current: new Set() },
    keepSelectionRef: { current: new Set() },
    savedControllerMd5Ref: { current: {} },
    savedSystemMd5Ref: { current: {} },
  };
}

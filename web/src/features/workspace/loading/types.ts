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
  /** Devices whose next cache check skips the file cache. */
  reloadRef: Holder<Set<string>>;
  showRequestSentRef: Holder<Record<string, boolean>>;
  /** "<deviceId>:<file>" → the show payload already taken in. */
  showProcessedPayloadRef: Holder<Record<string, string>>;
  showDiscoverySentRef: Holder<Record<string, boolean>>;
  showDiscoverySucceededRef: Holder<Record<string, boolean>>;
  controllerRequestSentRef: Holder<Record<string, boolean>>;
  /** Device id → the trigger file whose reply is awaited. */
  triggerFileLoadingRef: Holder<Record<string, string>>;
  /** Device id → the session's last reply when the trigger request went out. */
  triggerPayloadAtSendRef: Holder<Record<string, string | null>>;
  /** Devices whose first trigger tab was already selected. */
  firstSelectionRef: Holder<Set<string>>;
  /** Device id → the MD5 under which controller.json / system.json were last written to the file cache. */
  savedControllerMd5Ref: Holder<Record<string, string>>;
  savedSystemMd5Ref: Holder<Record<string, string>>;
  /** Device id → the last bare trigger.json reply taken in. */
  bareTriggerPayloadRef: Holder<Record<string, string>>;
  /** Device id → the last file-list reply taken in. */
  listFilesPayloadRef: Holder<Record<string, string>>;
}

export function createBleBookkeeping(): BleBookkeeping {
  return {
    showLoadingFilenameRef: { current: {} },
    triggerFileLoadSentRef: { current: {} },
    triggerProcessedPayloadRef: { current: {} },
    bootstrapInFlightRef: { current: false },
    reloadRef: { current: new Set() },
    showRequestSentRef: { current: {} },
    showProcessedPayloadRef: { current: {} },
    showDiscoverySentRef: { current: {} },
    showDiscoverySucceededRef: { current: {} },
    controllerRequestSentRef: { current: {} },
    triggerFileLoadingRef: { current: {} },
    triggerPayloadAtSendRef: { current: {} },
    firstSelectionRef: { current: new Set() },
    savedControllerMd5Ref: { current: {} },
    savedSystemMd5Ref: { current: {} },
    bareTriggerPayloadRef: { current: {} },
    listFilesPayloadRef: { current: {} },
  };
}

// Records exchanged with the native side, with the fields the front end reads.
// Optional fields are the ones the native side may leave out.

export type ConnectionState = 'disconnected' | 'connecting' | 'connected';

export interface BleDeviceSession {
  deviceId: string;
  name?: string | null;
  status: 'adopt' | 'managed';
  connectionState: ConnectionState;
  commandCharacteristicReady: boolean;
  v1CommandCharacteristicReady: boolean;
  notificationsSubscribed: boolean;
  pendingCommand?: string | null;
  bufferedResponseKind?: string | null;
  lastResponseCommand?: string | null;
  lastResponsePayload?: string | null;
  lastSeenRssi?: number | null;
  isAdoptionProtocol: boolean;
  /** Raised by every reply the native side records: a new reply even when its text repeats. */
  replyCount?: number;
  /**
   * Raised once for every command that ends: a reply recorded, an OK or ERROR,
   * a secure result, a refusal, a time-out, a pending command cleared unanswered.
   */
  endCount?: number;
  /** How the last command ended. */
  lastEnd?: CommandEnd | null;
  /** The command awaiting its answer, with its number. */
  pending?: SentCommand | null;
  /** The device's last ends, oldest first. */
  recentEnds?: CommandEnd[];
  /** The number of the command the last reply answers. */
  lastResponseSeq?: number | null;
}

/** The number the native side gave a command when it sent it (never reused while the application runs). */
export interface SentCommand {
  seq: number;
  command: string;
}

/** Who ended a command: the device's own answer, or the reason it has none. */
export type EndCause = 'device' | 'replaced' | 'link' | 'timeout' | 'refused' | 'oversized' | 'unreadable' | 'sent' | 'removed';

export interface CommandEnd {
  /** Absent from a native side that does not number its commands. */
  seq?: number;
  command: string;
  ok: boolean;
  cause?: EndCause;
  detail: string;
}

export interface BleScanSnapshot {
  isScanning: boolean;
  transportReady: boolean;
  scanRequestCount: number;
  pendingSessionCount: number;
  lastEvent: string;
  discoveredDevices: BleDeviceSession[];
  deviceIdMigrations?: Record<string, string> | null;
  pinRequiredDeviceIds?: string[] | null;
}

/** A send's answer: the snapshot with the number its command took. */
export type SentSnapshot = BleScanSnapshot & { sent?: SentCommand };

/**
 * The snapshot poll's answer: the snapshot with the native state revision it
 * shows, or, when the poll named the revision the native state is still at,
 * only that revision.
 */
export type PolledSnapshot = (BleScanSnapshot & { revision?: number }) | { revision: number; unchanged: true };

export interface BleCommandDescriptor {
  name: string;
  category: string;
  payloadShape: string;
  chunkedResponse: boolean;
}

export interface BleCharacteristicInfo {
  name: string;
  uuid: string;
  role: string;
}

export interface BleProtocolInfo {
  serviceUuid: string;
  characteristics: BleCharacteristicInfo[];
  commands: BleCommandDescriptor[];
  statuses: string[];
  chunkedResponses: string[];
  completionMarkers: string[];
  commandFormat: string;
  pairingFlow: string[];
  sessionNotes: string[];
}

export interface TransportStatus {
  kind: string;
  label: string;
  ready: boolean;
  phase: string;
  summary: string;
}

export interface AppCapabilities {
  appName: string;
  appVersion: string;
  transports: TransportStatus[];
  nextMilestone: string;
}

export interface BleCacheEntry {
  md5: string;
  content: string;
}

export interface DeviceAuthProbe {
  authModel: string;
  serial: string;
  model: string;
}

export type V3AdoptResult =
  | { kind: 'enrolled'; slot: number; serial: string }
  | { kind: 'storeFull'; serial: string }
  | { kind: 'notPairable'; serial: string; variant: string };

export interface FirmwareLatest {
  version: string;
  url: string;
  variant: string;
  sha256: string;
  size: number;
  release_notes?: string | null;
  released_at?: string | null;
}

export interface RegisteredDevice {
  device_id: string;
  label: string | null;
  model: string | null;
  serial_number: string | null;
  firmware: string | null;
  controller_name: string | null;
  registered_at: string | null;
  updated_at: string | null;
}

export interface LanKeyResponse {
  lan_key: string;
}

export interface CloudAuthCallbackResult {
  path: string;
  query: string;
}

export interface LanDevice {
  name: string;
  serial: string | null;
  ip: string;
  addresses: string[];
  tcpPort: number;
  udpPort: number;
  hostname: string;
}

export interface LanCommandReply {
  id: string;
  status: string;
  detail?: string | null;
  data?: unknown;
}

export interface StatusPeerArg {
  deviceId: string;
  ip: string;
  keyB64: string;
}

export interface StartedUpload {
  url: string;
  sha256: string;
  size: number;
}

export interface UploadStatus {
  listening: boolean;
  connections: number;
  served: boolean;
  bytesSent: number;
  error: string | null;
}

export interface PickedMediaFile {
  path: string;
  name: string;
  size: number;
  sha256: string;
}

export interface OpenedShowFile {
  name: string;
  json: string;
}

export interface MotorStatus {
  enabled: boolean;
  speed: number;
  direction: 'forward' | 'reverse';
  fault: boolean;
  potMode: boolean;
  potMv: number;
  amps: number;
  ampLimit: number;
  faultLatched: boolean;
  debounceMs: number;
  maxTrips: number;
  tripMode: 'window' | 'count';
  windowMs: number;
}

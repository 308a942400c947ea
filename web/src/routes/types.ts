export type ConnectionRouteId = 'ble' | 'wifi' | 'direct-wifi' | 'cloud' | 'usb';

export type RouteHealth = 'connected' | 'validating' | 'error' | 'unavailable';

export interface RouteStatus {
  health: RouteHealth;
  detail: string | null;
  /** WiFi signal in dBm. */
  signal: number | null;
  /** Nothing answered on the route (its detail is then the transport's own text, which screens do not show). */
  unreachable?: true;
  /** The whole sentence the detail is the chip form of, for the tooltip and the header. */
  full?: string;
  /** On a check of a route that had failed: that failure, which stands until the check finds otherwise. */
  lastFailure?: RouteStatus;
}

export interface LanEndpoint {
  ip: string;
  tcpPort: number;
  udpPort: number;
  serial: string | null;
  /** Milliseconds since the epoch; 0 for an endpoint loaded from storage. */
  discoveredAt: number;
}

/** What one LAN operation needs: where the device is and the key that seals its traffic. */
export interface ResolvedLanEndpoint {
  ip: string;
  keyB64: string;
  tcpPort: number;
}

export type LanEndpointErrorKind = 'not-found' | 'no-key' | 'not-signed-in' | 'not-registered';

export class LanEndpointError extends Error {
  readonly kind: LanEndpointErrorKind;

  constructor(kind: LanEndpointErrorKind, message: string) {
    super(message);
    this.name = 'LanEndpointError';
    this.kind = kind;
  }
}

export const CLOUD_KEY_TIMEOUT_MESSAGE = 'Cloud did not answer in time';

export class CloudKeyTimeout extends Error {
  constructor() {
    super(CLOUD_KEY_TIMEOUT_MESSAGE);
    this.name = 'CloudKeyTimeout';
  }
}

export interface SweepResult {
  /** Entries discovery returned, the demo controller's included. */
  onNetwork: number;
  /** Who they are: a managed device's name, the demo controller's, else what the entry announces. */
  found: string[];
  promoted: string[];
  failed: Array<{ deviceId: string; detail: string }>;
  busy: boolean;
  browseError: string | null;
}

export const PROBE_INTERVAL_MS = 30000;
export const PROBE_BACKOFF_MAX_MS = 300000;
export const LANE_BUSY_BACKOFF_MS = 1500;
export const CLOUD_KEY_LIMIT_MS = 5000;
export const SWEEP_INTERVAL_MS = 60000;
export const DEFAULT_TCP_PORT = 5886;
export const DEFAULT_UDP_PORT = 5885;

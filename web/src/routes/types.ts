export type ConnectionRouteId = 'ble' | 'wifi' | 'direct-wifi' | 'cloud' | 'usb';

export type RouteHealth = 'connected' | 'validating' | 'error' | 'unavailable';

export interface RouteStatus {
  health: RouteHealth;
  detail: string | null;
  /** WiFi signal in dBm. */
  signal: number | null;
}

export interface LanEndpoint {
  ip: string;
  tcpPort: number;
  udpPort: number;
  serial: string | null;
  /** Milliseconds since the epoch; 0 for an endpoint loaded from storage. */
  discoveredAt: number;
}

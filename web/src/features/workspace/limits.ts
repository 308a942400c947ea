// The workspace's own periods. Injectable so that tests can name them; fake
// timers let tests run the real values too.
export interface WorkspaceLimits {
  /** The same loading progress for this long counts as stalled. */
  stallMs: number;
  /** The WiFi Settings tab reads the WiFi status this often. */
  wifiStatusMs: number;
}

export const WORKSPACE_LIMITS: WorkspaceLimits = { stallMs: 30000, wifiStatusMs: 5000 };

// The Device Manager's automatic connects, by device. They outlive the screen:
// a connect started there runs on when the screen is left, and returning while
// it runs must not start a second one, nor retry sooner than the spacing allows.
export interface AutoConnectMarks {
  /** Devices whose connect has not answered yet. */
  inFlight: Set<string>;
  /** When each device's last connect started (ms since 1970). */
  lastStart: Map<string, number>;
}

export const autoConnectMarks: AutoConnectMarks = { inFlight: new Set(), lastStart: new Map() };

export function resetAutoConnectMarks(): void {
  autoConnectMarks.inFlight.clear();
  autoConnectMarks.lastStart.clear();
}

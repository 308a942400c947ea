// Route validation and the network sweep are not built yet. Until they are,
// nothing is probed or promoted: every device stays on the route the stores
// load (ble, the demo controller wifi) and WiFi devices carry no status.

export interface SweepResult {
  onNetwork: number;
  promoted: string[];
  failed: Array<{ deviceId: string; detail: string }>;
  busy: boolean;
  browseError: string | null;
}

export async function networkSweep(_deviceIds: readonly string[], _options: { force?: boolean } = {}): Promise<SweepResult> {
  return { onNetwork: 0, promoted: [], failed: [], busy: false, browseError: null };
}

/** The periodic route validation; mounted once by the application frame. */
export function useRouteScheduler(): void {}

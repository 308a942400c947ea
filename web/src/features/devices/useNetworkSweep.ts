import { useState } from 'react';
import { networkSweep } from '../../routes/sweep';
import type { SweepResult } from '../../routes/types';
import { useAppStore, type ManagedDeviceEntry } from '../../stores/appStore';
import { failedText } from '../../routes/refusal';

/** The one line a forced sweep leaves in the header. */
export function sweepSummary(result: SweepResult, managed: readonly ManagedDeviceEntry[]): string {
  if (result.busy) return 'A network scan is already running.';
  if (result.browseError) return `WiFi: ${result.browseError}`;
  const nameOf = (deviceId: string) => managed.find((entry) => entry.deviceId === deviceId)?.name || deviceId;
  const parts = [`WiFi: ${result.onNetwork} device(s) on the network`];
  if (result.found.length > 0) parts.push(`found ${result.found.join(', ')}`);
  if (result.promoted.length > 0) parts.push(`${result.promoted.length} switched to WiFi`);
  for (const failure of result.failed) parts.push(`${nameOf(failure.deviceId)}: ${failure.detail}`);
  if (result.promoted.length === 0 && result.failed.length === 0) parts.push('nothing to change');
  return parts.join(' \u00B7 ');
}

export function useNetworkSweep(): { running: boolean; text: string | null; run(): Promise<void> } {
  const [running, setRunning] = useState(false);
  const [text, setText] = useState<string | null>(null);
  const run = async () => {
    setRunning(true);
    setText('Looking for devices on the network\u2026');
    try {
      const managed = useAppStore.getState().cachedManagedDevices;
      const result = await networkSweep(
        managed.map((entry) => entry.deviceId),
        { force: true },
      );
      setText(sweepSummary(result, managed));
    } catch (error) {
      setText(failedText('WiFi scan', error));
    } finally {
      setRunning(false);
    }
  };
  return { running, text, run };
}

// The latest published firmware per variant, as the Show Editor's update
// notice asks for it: one catalogue lookup per variant for the whole run, a
// failed one remembered as "nothing published" so it is not asked again.

import { cloudGetFirmwareLatest } from '../bridge/commands';
import type { FirmwareLatest } from '../bridge/types';

const answers = new Map<string, FirmwareLatest | null>();
const inFlight = new Map<string, Promise<FirmwareLatest | null>>();

export function latestFirmwareFor(variant: string): Promise<FirmwareLatest | null> {
  if (answers.has(variant)) return Promise.resolve(answers.get(variant) ?? null);
  const pending = inFlight.get(variant);
  if (pending) return pending;
  const lookup = cloudGetFirmwareLatest(variant)
    .then(
      (latest) => latest ?? null,
      (error: unknown) => {
        console.warn(`[ota] firmware lookup for ${variant} failed:`, error);
        return null;
      },
    )
    .then((latest) => {
      answers.set(variant, latest);
      inFlight.delete(variant);
      return latest;
    });
  inFlight.set(variant, lookup);
  return lookup;
}

/** Tests start from an empty cache; the application never clears it. */
export function resetFirmwareLookupsForTest(): void {
  answers.clear();
  inFlight.clear();
}

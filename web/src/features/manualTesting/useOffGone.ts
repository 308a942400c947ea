// A screen that shows a control as still on while its off is on its way
// learns when that off has gone, also when the reconciler sent it later on
// its own (an owed off, once the device could be reached).

import { useEffect, useRef } from 'react';
import { useOffLedger } from '../../routes/offLedger';

/** Calls `gone` when the device's entry of `control` leaves the ledger while its off was on its way. */
export function useOffGone(deviceId: string | null, control: string, gone: () => void): void {
  const state = useOffLedger((s) => (deviceId ? s.byDevice[deviceId]?.[control]?.state : undefined));
  const before = useRef(state);
  const latest = useRef(gone);
  latest.current = gone;
  useEffect(() => {
    const was = before.current;
    before.current = state;
    if (state === undefined && (was === 'owed' || was === 'switching-off')) latest.current();
  }, [state]);
}

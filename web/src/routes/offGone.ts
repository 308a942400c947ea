// A status that said an off was owed learns when it went, so it can say so.

import { useOffLedger } from './offLedger';

/**
 * Calls `gone` once the device's entry of `control` leaves the ledger while its
 * off is still on its way (the reconciler sent it later, once the device could
 * be reached), so a status that said the off was owed can say it went. A new
 * on of the control, or the entry already gone, ends the wait without a call.
 */
export function whenOffGone(deviceId: string, control: string, gone: () => void): () => void {
  const onItsWay = (state: ReturnType<typeof useOffLedger.getState>) => {
    const entry = state.byDevice[deviceId]?.[control];
    return entry === undefined ? 'gone' : entry.state === 'on' ? 'on-again' : 'waiting';
  };
  if (onItsWay(useOffLedger.getState()) !== 'waiting') return () => undefined;
  const stop = useOffLedger.subscribe((state) => {
    const now = onItsWay(state);
    if (now === 'waiting') return;
    stop();
    if (now === 'gone') gone();
  });
  return stop;
}

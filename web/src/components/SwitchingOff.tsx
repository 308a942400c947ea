// Beside a control the ledger still holds while its off is on its way (sent,
// or owed until the device can be reached): the control reads ON until then.

import { offOnItsWay, useOffLedger } from '../routes/offLedger';

export function SwitchingOff({ deviceId, control }: { deviceId: string | null | undefined; control: string }) {
  const shown = useOffLedger((s) => offOnItsWay(s, deviceId, control));
  return shown ? <span className="muted mt-switching-off">switching off…</span> : null;
}

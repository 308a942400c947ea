// Beside a control the ledger still holds while its off is on its way (sent,
// or owed until the device can be reached): the control reads ON until then.

export function SwitchingOff({ shown }: { shown: boolean }) {
  return shown ? <span className="muted mt-switching-off">switching off…</span> : null;
}

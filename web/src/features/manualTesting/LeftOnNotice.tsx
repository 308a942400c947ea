// What the page switched on at this controller and has not switched off yet,
// shown whatever its link: an earlier run's entries ("Left on by this
// application: output 3 (since 14:02)") with a Switch off each, the offs the
// device refused (with Switch off) and the offs still on their way. While the
// device cannot be controlled from the screen (its link down, a WiFi route
// that does not answer), the controls that read ON are listed too, each with
// its Turn OFF: the off goes by whatever route still reaches the device.

import { errorText } from '../../bridge/errors';
import { channelOf } from '../../routes/channel';
import { whenOffGone } from '../../routes/offGone';
import { ledgerOf, leftOnText, useOffLedger, type LedgerEntry } from '../../routes/offLedger';
import { isOffOwed } from '../../routes/offs';
import { statusAt } from '../../stores/appStore';

const sentence = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

function switchOff(deviceId: string, entry: LedgerEntry): void {
  const say = statusAt();
  say(`Switching off ${entry.name}...`);
  channelOf(deviceId)
    .off(entry.control)
    .then(
      () => say(`Switched off ${entry.name}.`),
      (error: unknown) => {
        if (!isOffOwed(error)) {
          say(`Switch off failed: ${errorText(error)}`);
          return;
        }
        say(`${sentence(entry.name)} is still on: its off goes as soon as the device can be reached.`);
        whenOffGone(deviceId, entry.control, () => say(`Switched off ${entry.name}.`));
      },
    );
}

const ON_ITS_WAY = new Set(['switching-off', 'owed']);

export function LeftOnNotice({ deviceId, uncontrolled = false }: { deviceId: string; uncontrolled?: boolean }) {
  const ledger = useOffLedger((s) => ledgerOf(s, deviceId));
  const entries = Object.values(ledger);
  const left = entries.filter((entry) => entry.state === 'left-on');
  const refused = entries.filter((entry) => entry.state === 'refused');
  const owed = entries.filter((entry) => ON_ITS_WAY.has(entry.state));
  const on = uncontrolled ? entries.filter((entry) => entry.state === 'on') : [];
  if (left.length + refused.length + owed.length + on.length === 0) return null;
  return (
    <div className="mt-left-on" role="status">
      {left.map((entry) => (
        <p key={entry.control} data-left-on={entry.control}>
          Left on by this application: {leftOnText(entry)}{' '}
          <button type="button" onClick={() => switchOff(deviceId, entry)}>
            Switch off
          </button>
        </p>
      ))}
      {on.map((entry) => (
        <p key={entry.control} data-still-on={entry.control}>
          {sentence(entry.name)} is ON.{' '}
          <button type="button" onClick={() => switchOff(deviceId, entry)}>
            Turn OFF
          </button>
        </p>
      ))}
      {refused.map((entry) => (
        <p key={entry.control} data-refused={entry.control}>
          {sentence(entry.name)} is still on: the device refused its off{entry.detail ? ` (${entry.detail})` : ''}.{' '}
          <button type="button" onClick={() => switchOff(deviceId, entry)}>
            Switch off
          </button>
        </p>
      ))}
      {owed.length > 0 ? (
        <p>
          Still on: {owed.map((entry) => entry.name).join(', ')} — switching off as soon as the device can be reached.
        </p>
      ) : null}
    </div>
  );
}

// What the page switched on at this controller and has not switched off yet,
// shown whatever its link: an earlier run's entries ("Left on by this
// application: output 3 (since 14:02)") with a Switch off each, and the offs
// still on their way.

import { errorText } from '../../bridge/errors';
import { channelOf } from '../../routes/channel';
import { ledgerOf, leftOnText, useOffLedger, type LedgerEntry } from '../../routes/offLedger';
import { isOffOwed } from '../../routes/offs';
import { statusAt } from '../../stores/appStore';

function switchOff(deviceId: string, entry: LedgerEntry): void {
  const say = statusAt();
  say(`Switching off ${entry.name}...`);
  channelOf(deviceId)
    .off(entry.control)
    .then(
      () => say(`Switched off ${entry.name}.`),
      (error: unknown) =>
        say(isOffOwed(error) ? `${entry.name} is still on: its off goes as soon as the device can be reached.` : `Switch off failed: ${errorText(error)}`),
    );
}

const ON_ITS_WAY = new Set(['switching-off', 'owed', 'refused']);

export function LeftOnNotice({ deviceId }: { deviceId: string }) {
  const ledger = useOffLedger((s) => ledgerOf(s, deviceId));
  const entries = Object.values(ledger);
  const left = entries.filter((entry) => entry.state === 'left-on');
  const owed = entries.filter((entry) => ON_ITS_WAY.has(entry.state));
  if (left.length === 0 && owed.length === 0) return null;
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
      {owed.length > 0 ? (
        <p>
          Still on: {owed.map((entry) => entry.name).join(', ')} — switching off as soon as the device can be reached.
        </p>
      ) : null}
    </div>
  );
}

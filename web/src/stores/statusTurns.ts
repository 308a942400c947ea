// Which job of one control may still speak. Jobs of one control end in any
// order (an on over the LAN can end after the off asked for after it), and a
// job's status must never stand in for a later job's: each job takes a turn
// when it is asked for, and only the latest turn of its control says how it ended.

const latest = new Map<string, number>();
let next = 0;

export interface StatusTurn {
  /** No later job of the same control has been asked for since. */
  isLatest(): boolean;
}

export function takeStatusTurn(deviceId: string, control: string): StatusTurn {
  const key = `${deviceId}\u0000${control}`;
  const mine = ++next;
  latest.set(key, mine);
  return { isLatest: () => latest.get(key) === mine };
}

import { SupersededError } from '../routes/replyWait';
// The motor commands of one device go out one after another. A send is known
// to have reached the device's route only once it has settled, and sends in
// flight together may reach the device in any order: a stop, a disable or the
// show's STOP_ALL that overtook a step sent before it would leave that step in
// force. Kept per device beyond any screen: the steps a panel sends as it
// closes go on after it has gone.

const tails = new Map<string, Promise<void>>();
/** Device → a count raised each time the steps still waiting are ended. */
const endings = new Map<string, number>();

/** Ends the device's motor steps still waiting (the panel's Disable): they send nothing. */
export function endMotorSteps(deviceId: string): void {
  endings.set(deviceId, (endings.get(deviceId) ?? 0) + 1);
}
const ignore = () => undefined;

function started<T>(step: () => Promise<T>): Promise<T> {
  try {
    return step();
  } catch (error) {
    return Promise.reject(error);
  }
}

/**
 * Runs `step` once every step queued before it for `deviceId` has settled
 * (answered or failed), at once when none is waiting.
 */
export function inMotorOrder<T>(deviceId: string, step: () => Promise<T>): Promise<T> {
  const before = tails.get(deviceId);
  const asked = endings.get(deviceId) ?? 0;
  // A disable asked since this step was ends it: nothing asked before the disable goes after it.
  const guarded = () => ((endings.get(deviceId) ?? 0) === asked ? step() : Promise.reject(new SupersededError()));
  const result = before ? before.then(guarded) : started(guarded);
  const tail = result.then(ignore, ignore);
  tails.set(deviceId, tail);
  void tail.then(() => {
    if (tails.get(deviceId) === tail) tails.delete(deviceId);
  });
  return result;
}

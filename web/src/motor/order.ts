// The motor commands of one device go out one after another. A send is known
// to have reached the device's route only once it has settled, and sends in
// flight together may reach the device in any order: a stop, a disable or the
// show's STOP_ALL that overtook a step sent before it would leave that step in
// force. Kept per device beyond any screen: the steps a panel sends as it
// closes go on after it has gone.

const tails = new Map<string, Promise<void>>();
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
  const result = before ? before.then(step) : started(step);
  const tail = result.then(ignore, ignore);
  tails.set(deviceId, tail);
  void tail.then(() => {
    if (tails.get(deviceId) === tail) tails.delete(deviceId);
  });
  return result;
}

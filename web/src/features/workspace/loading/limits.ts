// Time limits of the Bluetooth load. Injectable so that tests name them;
// fake timers let tests run the real values too.
export interface BootstrapLimits {
  md5Ms: number;
  /** Each snapshot poll while waiting for the MD5 reply. */
  md5PollMs: number;
  md5PollIntervalMs: number;
  /** Polling for the MD5 reply ends after this long. */
  md5PollWindowMs: number;
  cacheLoadMs: number;
  showMs: number;
  /** LIST_FILES, GET_CONTROLLER and each GET_TRIGGER. */
  requestMs: number;
  /** A show.json or controller.json request whose reply was not taken in is sent again after this long. */
  rerequestMs: number;
  /** How often it is sent again before the load ends as timed out. */
  rerequests: number;
  /** A step whose link dropped is asked again after this long, once the link can carry it. */
  linkRetryMs: number;
}

export const BOOTSTRAP_LIMITS: BootstrapLimits = {
  md5Ms: 12000,
  md5PollMs: 3000,
  md5PollIntervalMs: 200,
  md5PollWindowMs: 4000,
  cacheLoadMs: 5000,
  showMs: 25000,
  requestMs: 15000,
  rerequestMs: 20000,
  rerequests: 3,
  linkRetryMs: 1000,
};

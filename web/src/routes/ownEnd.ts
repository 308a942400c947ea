// Finding a command's own end. The native side numbers every command it sends
// and answers that number to the send; the device's recent ends each name the
// number they ended and who ended them, and the last reply names the number it
// answers. A command is ended only by an end of its own number: a word shared
// with a retry, or a count compared with an earlier count, names nothing.

import { BleTimeoutError, errorText } from '../bridge/errors';
import type { BleDeviceSession, CommandEnd } from '../bridge/types';
import { CommandRefusedError } from './refusal';

/** The link to the device dropped while the job waited: nothing of it was sent, or its end was never seen. */
export class LinkDownError extends Error {
  /** The native side's own sentence, when a rejected send told one. */
  constructor(label: string, detail = '') {
    super(`${label}: the link to the device dropped${detail ? ` (${detail})` : ''}.`);
    this.name = 'LinkDownError';
  }
}

export const isLinkDown = (error: unknown): error is LinkDownError => error instanceof LinkDownError;

/** The native side gave the command up unanswered (another command went, a limit ran out): the device may never have had it. */
export class GivenUpError extends BleTimeoutError {
  constructor(command: string, detail: string) {
    super(command, 0);
    this.name = 'GivenUpError';
    this.message = `${command} was not answered: ${detail || 'the native side gave it up'}`;
  }
}

/** The first end naming `seq` in the session (a quick write's status comes as a second end of its number). */
export function ownEnd(session: BleDeviceSession | undefined, seq: number): CommandEnd | undefined {
  return session?.recentEnds?.find((end) => end.seq === seq);
}

/**
 * True when the session can no longer show the end of `seq`: it is not
 * pending and every listed end is newer (the list keeps only the last few).
 */
export function endScrolledOut(session: BleDeviceSession | undefined, seq: number): boolean {
  const ends = session?.recentEnds;
  if (!ends || ends.length === 0 || session?.pending?.seq === seq) return false;
  return ends.every((end) => end.seq !== undefined && end.seq > seq);
}

/** What an end means for its command: undefined when it ended well, else the failure to raise. */
export function endFailure(end: CommandEnd, command: string): Error | undefined {
  switch (end.cause) {
    case undefined:
    case 'device':
    case 'sent':
      return end.ok ? undefined : new CommandRefusedError(command, end.detail);
    case 'link':
    case 'removed':
      // A dropped link, not a refusal: an off stays owed.
      return new LinkDownError(command);
    case 'replaced':
    case 'timeout':
      return new GivenUpError(command, end.detail);
    case 'refused':
    case 'oversized':
    case 'unreadable':
      return new CommandRefusedError(command, end.detail);
  }
}

/** The fixed first phrases of a rejected send, by what they mean for sending it again. */
// Each is followed by ": " and the sentence to show; the seal failures name their command after a space.
const REJECTIONS: ReadonlyArray<{ phrase: string; refused: boolean }> = [
  { phrase: 'the link is down:', refused: false },
  { phrase: 'the link is being set up:', refused: false },
  { phrase: 'not sent: no secure session:', refused: false },
  { phrase: 'timed out:', refused: false },
  { phrase: 'could not seal ', refused: false },
  { phrase: 'quick ble: could not seal ', refused: false },
  // The native side will never send it as asked: sending it again changes nothing.
  { phrase: 'refused:', refused: true },
];

/** The rejection's fixed phrase, if its text begins with one: whether it is a refusal of the command as asked. */
export function rejectionOf(error: unknown): { phrase: string; refused: boolean } | undefined {
  const text = errorText(error).toLowerCase();
  return REJECTIONS.find(({ phrase }) => text.startsWith(phrase));
}

/**
 * A rejected send read by its phrase, as the page acts on it. A send to a
 * secure controller answers only once its command ended, so its end comes as
 * the rejection itself: the device's refusal (`refused`), the reply limit
 * running out (`timed out`, which `timedOut` turns into the caller's own
 * give-up), the link dropping (`the link is down`). Any other failure is
 * handed back as it came.
 */
export function sendRejection(error: unknown, command: string, timedOut: (detail: string) => Error): unknown {
  const rejection = rejectionOf(error);
  if (!rejection) return error;
  const detail = errorText(error).slice(rejection.phrase.length).trim();
  switch (rejection.phrase) {
    case 'refused:':
      return new CommandRefusedError(command, detail);
    case 'timed out:':
      return timedOut(detail);
    case 'the link is down:':
      return new LinkDownError(command, detail);
    default:
      return error;
  }
}

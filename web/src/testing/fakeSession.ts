// The native session rules the fakes share (docs/page-bridge.md, "Commands
// sent to a controller"): every command takes a number of its own from one
// sequence that is never reused; each end names that number and who ended it;
// a new command on a legacy controller ends the one still pending as
// `replaced` before it is written, so nothing that arrives afterwards is taken
// for the old one; a dropped link ends the pending command as `link` at once;
// and the counts belong to the device, so they never go back.

import type { BleDeviceSession } from '../bridge/types';

export type EndCause = 'device' | 'replaced' | 'link' | 'timeout' | 'refused' | 'oversized' | 'unreadable' | 'sent' | 'removed';

export interface NumberedEnd {
  seq: number;
  command: string;
  ok: boolean;
  cause: EndCause;
  detail: string;
}

export interface Sent {
  seq: number;
  command: string;
}

/** The session keys the native side adds for numbered commands. */
export interface SessionNumbers {
  pendingCommand: string | null;
  pending: Sent | null;
  replyCount: number;
  endCount: number;
  lastEnd: NumberedEnd | null;
  recentEnds: NumberedEnd[];
  lastResponseSeq: number | null;
  lastResponseCommand?: string;
  lastResponsePayload?: string;
}

// One sequence for every fake device of the page's run, as the application has one.
let lastSeq = 0;

const RECENT_ENDS = 16;

export class SessionBook {
  private pendingSent: Sent | null = null;
  private replies = 0;
  private ends: NumberedEnd[] = [];
  private endTotal = 0;
  private reply: { seq: number; command: string; payload: string } | null = null;
  private readonly words = new Map<number, string>();

  /** A command is about to be written: it takes its number, and whatever was pending is given up. */
  announce(command: string, expectsEnd = true): Sent {
    const sent = { seq: ++lastSeq, command };
    this.words.set(sent.seq, command);
    if (this.pendingSent) {
      const old = this.pendingSent;
      this.end(old.seq, false, 'replaced', `${old.command} was given up unanswered: ${command} was sent before it ended`);
    }
    // A new command clears the last reply.
    this.reply = null;
    if (expectsEnd) this.pendingSent = sent;
    return sent;
  }

  /** Ends command `seq` (a second end of one number is kept too, as a quick write's status is). */
  end(seq: number, ok: boolean, cause: EndCause, detail = ok ? 'OK' : 'ERROR'): void {
    if (this.pendingSent?.seq === seq) this.pendingSent = null;
    const command = this.words.get(seq) ?? '';
    this.ends.push({ seq, command, ok, cause, detail });
    if (this.ends.length > RECENT_ENDS) this.ends.shift();
    this.endTotal += 1;
  }

  /** The device's reply to `seq`, which also ends it. */
  replied(seq: number, command: string, payload: string): void {
    this.reply = { seq, command, payload };
    this.replies += 1;
    this.end(seq, true, 'device');
  }

  /** The link went: the pending command ends as `link`, not as a refusal. */
  linkLost(): void {
    if (this.pendingSent) this.end(this.pendingSent.seq, false, 'link', 'the link dropped before it ended');
  }

  isPending(seq: number): boolean {
    return this.pendingSent?.seq === seq;
  }

  get pending(): Sent | null {
    return this.pendingSent;
  }

  fields(): SessionNumbers {
    return {
      pendingCommand: this.pendingSent?.command ?? null,
      pending: this.pendingSent,
      replyCount: this.replies,
      endCount: this.endTotal,
      lastEnd: this.ends.at(-1) ?? null,
      recentEnds: [...this.ends],
      lastResponseSeq: this.reply?.seq ?? null,
      ...(this.reply ? { lastResponseCommand: this.reply.command, lastResponsePayload: this.reply.payload } : {}),
    };
  }

  /** A write nothing answers (a quick write): numbered, beside whatever is pending, ended when handed over. */
  quick(command: string): Sent {
    const sent = { seq: ++lastSeq, command };
    this.words.set(sent.seq, command);
    this.end(sent.seq, true, 'sent', 'handed over');
    return sent;
  }
}

/** The session record with the numbered keys beside the page's own. */
export function withNumbers(session: BleDeviceSession, numbers: SessionNumbers): BleDeviceSession {
  return { ...session, ...numbers } as BleDeviceSession;
}

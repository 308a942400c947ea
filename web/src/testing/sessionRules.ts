// Runs the table of session rules (tests/contract/session-rules.json) on a
// backend: the page's fake controller or the real native side. A row is a
// script of steps; its conditions are read from fresh snapshots of the one
// device, and in every row the device's counts must never go back.

import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { BleDeviceSession, BleScanSnapshot } from '../bridge/types';
import type { NumberedEnd, Sent } from './fakeSession';

export interface Condition {
  ended?: string;
  ok?: boolean;
  cause?: string;
  /** Every end of that number matches (no second end of another kind). */
  only?: boolean;
  replyTo?: string;
  notReplyTo?: string;
  json?: boolean;
  pending?: string | null;
  link?: 'connected' | 'not connected';
  /** The cause of the device's last end (for a command whose send was rejected, so answered no number). */
  lastEnd?: string;
  /** The word of the pending command (for a send that has not answered its number yet). */
  pendingWord?: string;
}

export interface Step {
  send?: string;
  quick?: string;
  as?: string;
  /** The send must be rejected (and so takes no number); on `await`, its rejection is awaited. */
  rejected?: boolean;
  /** The send goes on while the next steps run (a secure send answers only once it has ended). */
  background?: boolean;
  /** Waits for the background send of that alias to answer. */
  await?: string;
  device?: Record<string, unknown>;
  scan?: boolean;
  reconnect?: boolean;
  wait?: number;
  until?: Condition;
  within?: number;
  /** Checked on the snapshot that met `until`. */
  same?: Condition;
  expect?: Condition;
}

export interface Row {
  rule: string;
  /** The controller the row runs on (the legacy one unless it says). */
  controller?: 'legacy' | 'secure';
  /** Work the native half waits for: an expected failure there until it lands. */
  needs?: string;
  /**
   * Limits of the native device service for this row, by name in ms (the
   * fake has no such timing). A row whose point is a race against one of
   * them widens it, so a loaded machine cannot tip the race the other way.
   */
  limits?: Record<string, number>;
  steps: Step[];
}

export interface RuleDevice {
  kind: 'legacy' | 'secure';
  id: string;
  [member: string]: unknown;
}

export interface RuleTable {
  /** One simulated controller of each kind. */
  devices: Record<'legacy' | 'secure', RuleDevice>;
  fakeAnswers: Record<string, { payload?: string; ok?: boolean }>;
  rows: Row[];
}

export function loadRuleTable(): RuleTable {
  // Vitest runs in web/; the table sits with the other contracts of the tree.
  return JSON.parse(readFileSync(join(process.cwd(), '..', 'tests', 'contract', 'session-rules.json'), 'utf8')) as RuleTable;
}

export interface RuleBackend {
  readonly deviceId: string;
  /** A send's answer: the snapshot, with `sent` where the side numbers its commands. */
  send(text: string): Promise<unknown>;
  quick(text: string): Promise<unknown>;
  snapshot(): Promise<BleScanSnapshot>;
  device(knobs: Record<string, unknown>): Promise<void>;
  scan(): Promise<void>;
  reconnect(): Promise<void>;
}

type Numbered = BleDeviceSession & { recentEnds?: NumberedEnd[]; pending?: Sent | null; lastResponseSeq?: number | null };

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/** The controller a row runs on. */
export function rowDevice(table: RuleTable, row: Row): RuleDevice {
  return table.devices[row.controller ?? 'legacy'];
}

export async function runRow(backend: RuleBackend, row: Row): Promise<void> {
  const seqs = new Map<string, number | undefined>();
  const background = new Map<string, Promise<{ ok: true } | { ok: false; error: unknown }>>();
  const highest = { endCount: -1, replyCount: -1 };
  let last: Numbered | undefined;

  const read = async (): Promise<Numbered | undefined> => {
    const snap = await backend.snapshot();
    const own = snap.discoveredDevices.find((s) => s.deviceId === backend.deviceId) as Numbered | undefined;
    for (const key of ['endCount', 'replyCount'] as const) {
      const value = own?.[key];
      if (typeof value !== 'number') continue;
      if (value < highest[key]) throw new Error(`${key} went back from ${highest[key]} to ${value}`);
      highest[key] = value;
    }
    last = own;
    return own;
  };

  class NotYet extends Error {}
  const seqOf = (alias: string): number => {
    if (!seqs.has(alias) && background.has(alias)) throw new NotYet(`the send "${alias}" has not answered yet`);
    const seq = seqs.get(alias);
    if (seq === undefined) throw new Error(`the send "${alias}" answered no number`);
    return seq;
  };

  // Why the condition does not hold on `s`, or null.
  const unmet = (c: Condition, s: Numbered | undefined): string | null => {
    try {
      return unmetOn(c, s);
    } catch (error) {
      if (error instanceof NotYet) return error.message;
      throw error;
    }
  };
  const unmetOn = (c: Condition, s: Numbered | undefined): string | null => {
    if (c.link === 'connected' && s?.connectionState !== 'connected') return `link is ${s?.connectionState ?? 'not listed'}`;
    if (c.link === 'not connected' && s?.connectionState === 'connected') return 'link is still connected';
    if (c.ended !== undefined) {
      const seq = seqOf(c.ended);
      const ends = (s?.recentEnds ?? []).filter((e) => e.seq === seq);
      const matches = (e: Pick<NumberedEnd, 'ok'> & { cause?: string }) => (c.ok === undefined || e.ok === c.ok) && (c.cause === undefined || e.cause === c.cause);
      if (!ends.some(matches)) return `no end of "${c.ended}" (#${seq}) with ${JSON.stringify({ ok: c.ok, cause: c.cause })}; ends: ${JSON.stringify(s?.recentEnds ?? null)}`;
      if (c.only && !ends.every(matches)) return `"${c.ended}" also ended otherwise: ${JSON.stringify(ends)}`;
    }
    if (c.replyTo !== undefined) {
      const seq = seqOf(c.replyTo);
      if (s?.lastResponseSeq !== seq) return `the last reply answers #${String(s?.lastResponseSeq)}, not "${c.replyTo}" (#${seq})`;
      if (c.json) {
        try {
          JSON.parse(s.lastResponsePayload ?? '');
        } catch {
          return `the reply to "${c.replyTo}" is not whole JSON: ${String(s.lastResponsePayload)}`;
        }
      }
    }
    if (c.notReplyTo !== undefined && s?.lastResponseSeq === seqOf(c.notReplyTo)) return `a reply was filed as "${c.notReplyTo}"'s`;
    if (c.pendingWord !== undefined && s?.pending?.command !== c.pendingWord) return `pending is ${JSON.stringify(s?.pending ?? null)}, not a ${c.pendingWord}`;
    if (c.lastEnd !== undefined && s?.lastEnd?.cause !== c.lastEnd) return `the last end is ${JSON.stringify(s?.lastEnd ?? null)}, not one by ${c.lastEnd}`;
    if (c.pending !== undefined) {
      const want = c.pending === null ? null : seqOf(c.pending);
      const have = s?.pending?.seq ?? null;
      if (have !== want) return `pending is ${JSON.stringify(s?.pending ?? null)}, not ${want === null ? 'nothing' : `#${want}`}`;
    }
    return null;
  };

  for (const [index, step] of row.steps.entries()) {
    const at = `step ${index + 1} ${JSON.stringify(step)}`;
    if (step.send !== undefined && step.background) {
      const alias = step.as ?? `background ${index + 1}`;
      background.set(
        alias,
        backend.send(step.send).then(
          (answer) => {
            const sent = (answer as { sent?: Sent } | null)?.sent;
            seqs.set(alias, typeof sent?.seq === 'number' ? sent.seq : undefined);
            return { ok: true as const };
          },
          (error: unknown) => ({ ok: false as const, error }),
        ),
      );
    } else if (step.await !== undefined) {
      const settled = background.get(step.await);
      if (!settled) throw new Error(`${at}: no background send "${step.await}"`);
      const outcome = await settled;
      if (outcome.ok && step.rejected) throw new Error(`${at}: was answered`);
      if (!outcome.ok && !step.rejected) throw new Error(`${at}: rejected: ${String(outcome.error)}`);
    } else if (step.send !== undefined || step.quick !== undefined) {
      let answer: unknown;
      try {
        answer = step.send !== undefined ? await backend.send(step.send) : await backend.quick(step.quick!);
      } catch (error) {
        if (step.rejected) continue;
        throw new Error(`${at}: rejected: ${String(error)}`);
      }
      if (step.rejected) throw new Error(`${at}: was sent`);
      const sent = step.send !== undefined ? (answer as { sent?: Sent } | null)?.sent : (answer as Sent | null);
      if (step.as) seqs.set(step.as, typeof sent?.seq === 'number' ? sent.seq : undefined);
    } else if (step.device) {
      await backend.device(step.device);
    } else if (step.scan) {
      await backend.scan();
    } else if (step.reconnect) {
      await backend.reconnect();
    } else if (step.wait !== undefined) {
      await sleep(step.wait);
    } else if (step.until) {
      const until = Date.now() + (step.within ?? 3000);
      let why = unmet(step.until, await read());
      while (why !== null && Date.now() < until) {
        await sleep(25);
        why = unmet(step.until, await read());
      }
      if (why !== null) throw new Error(`${at}: ${why}`);
      if (step.same) {
        const also = unmet(step.same, last);
        if (also !== null) throw new Error(`${at}, on the same snapshot: ${also}`);
      }
    } else if (step.expect) {
      const why = unmet(step.expect, await read());
      if (why !== null) throw new Error(`${at}: ${why}`);
    }
  }
}

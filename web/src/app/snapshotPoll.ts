import { pollBleScanSnapshot } from '../bridge/commands';
import type { BleScanSnapshot, PolledSnapshot } from '../bridge/types';
import { useAppStore } from '../stores/appStore';

/** The native revision of what the previous poll left in the store. */
export interface PollMark {
  revision: number;
  stored: BleScanSnapshot;
}

function isUnchanged(answer: PolledSnapshot): answer is { revision: number; unchanged: true } {
  return 'unchanged' in answer && answer.unchanged === true;
}

/**
 * One snapshot poll. It names the revision of the snapshot it stored last time
 * only while the store still holds that very object: once anything else has
 * stored a snapshot, it asks for the whole one again, so after every poll the
 * store shows the native state as the poll found it. An answer that only says
 * nothing moved stores nothing and re-renders nothing. Answers the mark for
 * the next poll; a snapshot without a revision leaves none. `mayStore` is
 * asked once, when the answer is in; when it says no (a newer poll's answer
 * is already in) nothing is stored.
 */
export async function pollSnapshotOnce(mark: PollMark | null, mayStore: () => boolean = () => true): Promise<PollMark | null> {
  const held = mark !== null && useAppStore.getState().scanSnapshot === mark.stored ? mark.revision : 0;
  const answer = await pollBleScanSnapshot(held);
  if (!mayStore()) return null;
  if (isUnchanged(answer)) {
    if (held !== 0 && answer.revision === held) return mark;
    console.error(`[ble] snapshot poll: told revision ${answer.revision} is unchanged while holding ${held}`);
    return null;
  }
  const { revision, ...snapshot } = answer;
  useAppStore.getState().setScanSnapshot(snapshot);
  if (typeof revision !== 'number' || revision <= 0) return null;
  return { revision, stored: useAppStore.getState().scanSnapshot };
}

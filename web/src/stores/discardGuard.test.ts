// @vitest-environment node
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { confirmDiscard, useDiscardGuard } from './discardGuard';

beforeEach(() => useDiscardGuard.setState({ unsavedTrigger: null, pending: null }));

describe('asking before unsaved edits are replaced', () => {
  it('runs the action at once when nothing is unsaved', () => {
    const action = vi.fn();
    confirmDiscard(action);
    expect(action).toHaveBeenCalledTimes(1);
    expect(useDiscardGuard.getState().pending).toBeNull();
  });

  it.each([
    ['Discard runs the action once', 'discard', 1],
    ['Keep editing drops it', 'keepEditing', 0],
  ] as const)('%s', (_case, answer, runs) => {
    useDiscardGuard.getState().setUnsavedTrigger('Porch');
    const action = vi.fn();
    confirmDiscard(action);
    expect(action).not.toHaveBeenCalled();
    expect(useDiscardGuard.getState().pending?.trigger).toBe('Porch');
    useDiscardGuard.getState()[answer]();
    useDiscardGuard.getState().discard();
    expect(action).toHaveBeenCalledTimes(runs);
    expect(useDiscardGuard.getState().pending).toBeNull();
  });

  it('goes, running the action, once the edits it names are saved; the editor going away runs nothing', () => {
    const guard = useDiscardGuard.getState();
    guard.setUnsavedTrigger('Porch');
    const open = vi.fn();
    confirmDiscard(open);
    guard.setUnsavedTrigger('Porch');
    expect(open).not.toHaveBeenCalled();
    guard.setUnsavedTrigger(null);
    expect(open).toHaveBeenCalledTimes(1);
    expect(useDiscardGuard.getState().pending).toBeNull();

    guard.setUnsavedTrigger('Porch');
    const other = vi.fn();
    confirmDiscard(other);
    guard.forget();
    expect(other).not.toHaveBeenCalled();
    expect(useDiscardGuard.getState()).toMatchObject({ pending: null, unsavedTrigger: null });
  });

  it('asks about the latest request only when a second comes while the question is open', () => {
    useDiscardGuard.getState().setUnsavedTrigger('Porch');
    const first = vi.fn();
    const second = vi.fn();
    confirmDiscard(first);
    confirmDiscard(second);
    useDiscardGuard.getState().discard();
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
  });
});

import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { DiscardPrompt } from '../components/DiscardPrompt';
import { useDiscardGuard } from '../stores/discardGuard';
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import { channelOf } from '../routes/channel';
import { useRouteStore } from '../stores/routeStore';
import { FakeLink } from '../testing/channelKit';
import { onCloseRequested } from './closeGuard';

let bridge: FakeBridge;
let uninstall: () => void;
beforeEach(() => {
  ({ bridge, uninstall } = installFakeBridge());
  useDiscardGuard.setState({ unsavedTrigger: null, pending: null });
  render(<DiscardPrompt />);
});
afterEach(() => {
  cleanup();
  uninstall();
});

const settle = () => act(async () => undefined);
const answer = async (name: 'Keep editing' | 'Discard') => {
  fireEvent.click(within(screen.getByRole('dialog', { name: 'Discard unsaved changes to Window?' })).getByRole('button', { name }));
  await settle();
};

describe('closing the window', () => {
  it('closes at once when nothing is unsaved', async () => {
    act(() => onCloseRequested());
    await settle();
    expect(bridge.closeAnswers).toEqual(['close']);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('with unsaved edits asks first: "Keep editing" keeps the window, Discard closes it', async () => {
    act(() => useDiscardGuard.getState().setUnsavedTrigger('Window'));
    act(() => onCloseRequested());
    await settle();
    // The shell waits for the user from here on, without its limit.
    expect(bridge.closeAnswers).toEqual(['asking']);
    await answer('Keep editing');
    expect(bridge.closeAnswers).toEqual(['asking', 'keep']);

    act(() => onCloseRequested());
    await answer('Discard');
    expect(bridge.closeAnswers).toEqual(['asking', 'keep', 'asking', 'close']);
  });

  it('a request that takes the question over, or edits saved meanwhile, still answer the shell', async () => {
    act(() => useDiscardGuard.getState().setUnsavedTrigger('Window'));
    act(() => onCloseRequested());
    act(() => useDiscardGuard.getState().confirmDiscard(() => undefined));
    await settle();
    expect(bridge.closeAnswers).toEqual(['asking', 'keep']);

    act(() => onCloseRequested());
    act(() => useDiscardGuard.getState().setUnsavedTrigger(null));
    await settle();
    expect(bridge.closeAnswers).toEqual(['asking', 'keep', 'asking', 'close']);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('switches off what the page switched on before it answers "close", even after the question', async () => {
    const link = new FakeLink(bridge);
    link.add('dev', 'legacy');
    useRouteStore.getState().setRoute('dev', 'ble');
    await act(() => channelOf('dev').quick('output:1', 'OUTPUT_ON:1', { on: true }));
    // What reached the controller by the time the shell was told to close.
    let atClose: string[] = [];
    const push = bridge.closeAnswers.push.bind(bridge.closeAnswers);
    bridge.closeAnswers.push = (...answers: string[]) => {
      if (answers.includes('close')) atClose = [...link.record];
      return push(...answers);
    };
    act(() => useDiscardGuard.getState().setUnsavedTrigger('Window'));
    act(() => onCloseRequested());
    await answer('Discard');
    await settle();
    expect(bridge.closeAnswers.slice(-2)).toEqual(['asking', 'close']);
    expect(atClose).toEqual(['dev ble-quick OUTPUT_ON:1', 'dev ble-quick OUTPUT_OFF:1']);
  });
});


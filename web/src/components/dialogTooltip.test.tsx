import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import { Dialog } from './Dialog';
import { Modal } from './Modal';
import { useHideTooltipOnActivate } from './useHideTooltipOnOpen';

describe('a dialog opening under a resting pointer', () => {
  let bridge: FakeBridge;
  let uninstall: () => void;
  beforeEach(() => {
    ({ bridge, uninstall } = installFakeBridge());
  });
  afterEach(() => {
    cleanup();
    uninstall();
  });

  const openDialog = (title: string) => <Dialog eyebrow="Unsaved changes" title={title} onClose={() => undefined} />;
  const openModal = (title: string) => <Modal title={title}>body</Modal>;
  const forms = [
    { name: 'Dialog', open: openDialog },
    { name: 'Modal', open: openModal },
  ];

  it.each(forms)('$name asks the window to take down its tooltip once per opening', async ({ open }) => {
    const view = render(open('Discard unsaved changes to Trigger 1?'));
    await act(async () => undefined);
    expect(bridge.tooltipsHidden).toBe(1);

    // A new render of the same open dialog is not a new opening.
    view.rerender(open('Discard unsaved changes to Trigger 2?'));
    await act(async () => undefined);
    expect(bridge.tooltipsHidden).toBe(1);

    view.unmount();
    render(open('Discard unsaved changes to Trigger 1?'));
    await act(async () => undefined);
    expect(bridge.tooltipsHidden).toBe(2);
  });

  it('opens all the same when the window refuses or there is no window', async () => {
    bridge.api.webview.hideTooltip = () => Promise.reject('shell command webview.hide_tooltip is not allowed');
    render(openDialog('Discard unsaved changes to Trigger 1?'));
    await act(async () => undefined);
    uninstall();
    render(openModal('Plain browser'));
    await act(async () => undefined);
    expect(document.querySelectorAll('[role="dialog"]')).toHaveLength(2);
  });
});

describe('a control activated under a resting pointer', () => {
  let bridge: FakeBridge;
  let uninstall: () => void;
  beforeEach(() => {
    ({ bridge, uninstall } = installFakeBridge());
  });
  afterEach(() => {
    cleanup();
    uninstall();
  });

  function Tabs() {
    useHideTooltipOnActivate();
    return (
      <button type="button" title="Open the Storage tab">
        Storage
      </button>
    );
  }

  it('takes down the window’s tooltip on every activation, and listens no more once gone', async () => {
    const view = render(<Tabs />);
    fireEvent.click(screen.getByRole('button', { name: 'Storage' }));
    fireEvent.click(screen.getByRole('button', { name: 'Storage' }));
    await act(async () => undefined);
    expect(bridge.tooltipsHidden).toBe(2);
    view.unmount();
    fireEvent.click(document.body);
    await act(async () => undefined);
    expect(bridge.tooltipsHidden).toBe(2);
  });
});
